#pragma once
// The resolver: one object asks one question of one DNS server over UDP
// port 53 and holds the parsed reply. No cache, no retries, no TCP; the
// caller sends the query, polls (or calls WaitForAnswer), reads the fields
// and deletes the object. An object belongs to the one thread that made it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

inline constexpr std::uint16_t kDnsPort = 53;
// Slots for the records of all three sections together.
inline constexpr std::size_t kDnsMaxRecords = 32;
// Every text of a record is cut to this many characters.
inline constexpr std::size_t kDnsTextMax = 255;
inline constexpr std::size_t kDnsReceiveSize = 8192;
// The query flags word with recursion desired, which every caller asks for.
inline constexpr int kDnsRecursionDesired = 0x0100;

struct DnsRecord {
    std::string text;   // first text of the record data
    std::string text2;  // second text of the record data
    std::array<std::uint32_t, 5> numbers{};
    std::uint16_t recordClass = 0;
    std::string typeName;  // "" for a type not in the table
    std::int32_t type = 0;
    std::uint32_t ttl = 0;
    std::string owner;  // each label followed by "."; "(root)" for the root
};

// The seven types the client knows: 1 A, 2 NS, 5 CNAME, 6 SOA, 12 PTR, 15 MX,
// 16 TXT. A name is found without regard to case; 0 / "" when absent.
int DnsTypeFromName(std::string_view name);
std::string DnsNameFromType(int type);
// "%d.%d.%d.%d", most significant byte first.
std::string FormatIpv4(std::uint32_t address);

class DnsClient {
public:
    DnsClient() = default;
    ~DnsClient() = default;
    DnsClient(const DnsClient&) = delete;
    DnsClient& operator=(const DnsClient&) = delete;

    // Sends the question; 1 when sent, 0 with errorText set and no socket open.
    int StartQuery(std::string_view serverText, std::string_view name, std::string_view typeName);
    // 1 once a reply from the server has been received and parsed.
    int PollAnswer();
    // Waits on the socket until answered or `seconds` have passed (then
    // timedOut is 1); does nothing when the query was not sent or seconds is 0.
    void WaitForAnswer(int seconds);
    // The same with the wait in milliseconds; with 0 or less it looks once.
    void WaitForAnswerMs(int milliseconds);
    // Waits up to timeoutMs until a datagram can be read by any of the clients
    // whose query is out and unanswered; false when none can.
    static bool WaitForAnyDatagram(const std::vector<DnsClient*>& clients, int timeoutMs);
    // Parses a reply datagram into the fields below, reading only within
    // `length` bytes.
    void ParseAnswer(const std::uint8_t* reply, std::size_t length);

    int answered = 0;
    int received = 0;
    std::string errorText;
    std::string server;     // lower case, without a final "."
    std::string queryName;  // without a final "."
    std::string answerQuestionName;
    // Records in reply order: answers first, then authority and additional
    // records. Only the first recordCount slots are filled, which can be
    // fewer than the counts say (a reply cut short, or one without a
    // question): read min(answerCount, recordCount) answers.
    std::array<DnsRecord, kDnsMaxRecords> records;
    int qr = 0, opcode = 0, aa = 0, tc = 0, rd = 0, ra = 0, z = 0, rcode = 0;
    int replyId = 0;
    // Before StartQuery the query's flags word (set by the caller); after a
    // reply the reply's flags word.
    int requestFlags = 0;
    int questionCount = 0, answerCount = 0, authorityCount = 0, additionalCount = 0;
    int recordTotal = 0;
    int success = 0;
    int timedOut = 0;
    std::uint32_t serverAddress = 0;
    int queryType = 0;
    std::uint16_t questionType = 0, questionClass = 0;
    std::size_t receivedLength = 0;
    std::int64_t startTick = 0;  // when the caller's wait began (platform::TickMs)
    int recordCount = 0;
    std::uint16_t queryId = 0;

private:
    int ParseResourceRecord(const std::uint8_t* reply, std::size_t length, int position);
    bool ParseRecordData(const std::uint8_t* reply, std::size_t end, std::size_t position, int rdLength,
                         DnsRecord& record);

    platform::UdpSocket socket_;
    bool querySent_ = false;
    bool failed_ = false;  // the socket reported an error: no answer can come
    std::string query_;
    std::vector<std::uint8_t> receiveBuffer_;
};

// Big-endian reads that advance *position; false (nothing read) when the
// value would pass `length`.
bool ReadUint16(const std::uint8_t* data, std::size_t length, std::size_t* position, std::uint16_t* value);
bool ReadUint32(const std::uint8_t* data, std::size_t length, std::size_t* position, std::uint32_t* value);
// The name at *position in record data: labels each followed by "." (at most
// 20 of them in the text), "<root>" for the root; *position moves past the
// name. False for a name that runs past `length`, a bad label byte, a
// compression pointer that does not lead back, or a name over 255 bytes.
bool ReadDomainName(const std::uint8_t* reply, std::size_t length, std::size_t* position, std::string* text);
// The character strings from `position` up to `length`, each in double
// quotes, one blank between two; at most 20 strings, and none that starts at
// or past byte 512. False when a string runs past `length`.
bool ReadTxtStrings(const std::uint8_t* reply, std::size_t length, std::size_t position, std::string* text);
