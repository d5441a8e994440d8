#pragma once
// The message's envelope as the mail server wrote it, and the recipients it names.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "message/state/country_result.h"

// At most this many recipients are kept; later ones are counted but not kept.
inline constexpr int kMaxRecipients = 99;
// Longest MAIL FROM, recipient address or AUTH user that is taken over.
inline constexpr std::size_t kMaxAddressLength = 129;
// Bytes of the data file read as its header block.
inline constexpr std::size_t kHeaderBlockSize = 30000;
inline constexpr std::size_t kMaxFromHeaderLength = 255;
inline constexpr std::size_t kMaxSubjectLength = 255;
inline constexpr std::size_t kMaxMessageIdLength = 127;
inline constexpr std::size_t kMaxReceivedIdLength = 63;
inline constexpr std::size_t kMaxRemoteIpLength = 15;
// Longest HELO name kept; a longer one is cut.
inline constexpr std::size_t kMaxHeloLength = 510;

// The attachment-name list: row k names the scan-folder file numbered k.
inline constexpr std::size_t kMaxAttachmentNames = 100;
inline constexpr std::size_t kAttachmentNameMax = 134;

// EnvelopeInfo::flags and RecipientEntry::flags.
enum EnvelopeFlag : int {
    kEnvIncoming = 1,     // at least one recipient is local
    kEnvLocalSender = 2,  // the sender's domain is local
};
enum RecipientFlag : int { kRecipLocal = 1 };

struct RecipientEntry {
    std::string address;       // as in the envelope, without "<fwd>"
    std::string localAddress;  // the domain replaced by the name the mail server lists (aliases resolved)
    int domainOffset = 0;      // position just after the first "@" of address
    int localDomainOffset = 0;
    int flags = 0;
};

struct EnvelopeInfo {
    int flags = 0;
    std::string auth;
    std::string localHost;
    std::string mailFrom;  // "<>" for the null sender
    std::string remoteHost;
    std::string senderHost;  // domain of MAIL FROM, "localhost" or "Unknown"
    std::string recipHost;
    std::string subject;
    std::string decodedSubject;
    std::string messageIdHeader;
    std::string helo;
    int recipCount = 0;  // recipients kept, 0 to kMaxRecipients
    int rcptLines = 0;
    int tokenCount = 0;  // comma-separated entries of the recipient line, with or without "@"
    std::vector<RecipientEntry> recipients;  // recipCount entries in envelope order
    int cmdspace = 0;
    // The envelope file while AlterRecip edits it; empty when not loaded.
    std::optional<std::string> queue;

    // From the data file's head.
    std::string headerText;     // the first kHeaderBlockSize bytes of the data file
    std::size_t bodyStart = 0;  // position in headerText where the body begins
    std::uint64_t dataFileSize = 0;
    std::string fromHeaderAddress;
    std::string receivedId;
    std::string remoteip;            // the connecting IP as text
    std::uint32_t remoteIpNum = 0;  // first octet most significant
    // The connecting IP's reverse DNS name, "(Private IP)", "(timeout)",
    // "[No Reverse DNS]", or empty while no look-up was made.
    std::string remotedns;
    // The connecting IP's country, set at hop HOP.
    CountryResult remoteCountry;
    // Row k names the scan-folder file numbered k.
    std::array<std::string, kMaxAttachmentNames> attachmentNames;
};
