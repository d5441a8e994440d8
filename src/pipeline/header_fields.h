#pragma once
// The fields the pipeline takes from the header block of the data file: the
// From address, Received id, Message-ID, Subject, the body start and the
// remote IP of the first Received line.
#include <cstdint>
#include <string>
#include <string_view>

struct EnvelopeInfo;
struct MessageCore;

// Reads the header block of the data file into core.env.
void ReadMessageHeaders(MessageCore& core);
// Sets env.remoteip and env.remoteIpNum from the first Received line.
void GetRemoteIpFromHeaders(EnvelopeInfo& env);

// "a.b.c.d" with each number taken modulo 256, first octet most significant.
std::uint32_t IpToNumber(std::string_view dottedIp);

// Called from ReadMessageHeaders with the data path once the virus module is in.
using HeaderEndCheck = void (*)(MessageCore& core, const std::string& dataPath);
void SetHeaderEndCheck(HeaderEndCheck check);
