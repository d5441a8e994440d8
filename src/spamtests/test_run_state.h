#pragma once
// The message's spam tests: global.CFG as read for this message (the test
// table, its whitelist entries and settings), the Received-hop fields and the
// results of the test run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "message/state/country_result.h"

// Caps of the test fields; longer texts are cut.
inline constexpr std::size_t kTestNameMax = 63;
inline constexpr std::size_t kTestTypeMax = 15;
inline constexpr std::size_t kTestWordArgumentMax = 128;
inline constexpr std::size_t kTestQuotedArgumentMax = 254;
inline constexpr std::size_t kTestCodeMax = 63;
inline constexpr std::size_t kResultTextMax = 255;
inline constexpr std::size_t kActionArgumentMax = 1000;
// The test table grows by this many records.
inline constexpr int kTestTableStep = 500;

// One test of global.CFG, in the order of its line.
struct TestDefinition {
    std::string name;      // compared without regard to case everywhere
    std::string type;      // the type word as written
    std::string argument;  // third word, or the quoted command of external, externalplus and bitmask
    std::string code;
    std::string resultText;  // what a fired test leaves for %WARNING%
    int triggered = 0;
    int weight = 0;      // added to the total when the test fired
    int antiweight = 0;  // added when it did not
    int cachedExitCode = 0;
    // This test ran its program or took the exit code of an earlier test
    // with the same command; cachedExitCode alone cannot say so, as 0 is an
    // exit code too.
    bool programRun = false;
    // The line of global.CFG that defined the test, for the warnings about
    // the files it names.
    int definedAt = 0;
    std::string definition;
};

// The action of one test at one level.
struct TestAction {
    int code = 0;  // an ActionCode
    std::string argument;
};

// The message's tests. tests, recipientActions and globalActions have one
// record per defined test; capacity is the number of records allocated.
struct TestTable {
    std::vector<TestDefinition> tests;
    std::vector<TestAction> recipientActions;  // set per recipient from the action files
    std::vector<TestAction> globalActions;     // set from global.CFG
    int count = 0;
    int capacity = 0;
};

// WhitelistEntry::type, in the order of their words.
enum WhitelistType : int {
    kWhitelistNone = 0,
    kWhitelistFrom = 1,
    kWhitelistIp = 2,
    kWhitelistAnywhere = 3,
    kWhitelistTo = 4,
    kWhitelistToDomain = 5,
    kWhitelistHabeas = 6,
    kWhitelistRevdns = 7,
    kWhitelistHelo = 8,
    kWhitelistSubject = 9,
    kWhitelistAuth = 10,
    kWhitelistLocal = 11,
};
inline constexpr std::size_t kWhitelistValueMax = 64;
inline constexpr std::size_t kWhitelistTypeWordMax = 1023;
// At most this many WHITELIST lines are in force for a message.
inline constexpr std::size_t kMaxWhitelistEntries = 199;

struct WhitelistEntry {
    int type = kWhitelistNone;
    std::string typeWord;
    std::string value;
};

inline constexpr std::size_t kMessageTextSize = 32768;
inline constexpr std::size_t kCountryChainMax = 10;
inline constexpr std::size_t kCountryChainTextMax = 127;
inline constexpr std::size_t kRawSubjectMax = 512;
inline constexpr std::size_t kWhitelistReasonMax = 1027;
// The room of the two decoding appendices of the message text.
inline constexpr std::size_t kBase64AppendixMax = 16383;
inline constexpr std::size_t kDeHtmlAppendixMax = 16383;
inline constexpr char kDecodeSeparator = '\x04';

// Results of the message's spam-test run.
struct TestRunState {
    int totalWeight = 0;
    int whitelisted = 0;
    std::string whitelistReason;
    int whitelistBypassed = 0;  // a bypasswhitelist test fired

    TestTable table;
    // The table could not be allocated or grown: the message is not tested.
    int tableFailed = 0;
    std::vector<WhitelistEntry> whitelist;  // WHITELIST lines in force, in file order

    // Header and body lines as the tests see them, each followed by CR LF.
    std::string messageText;
    std::size_t bodyStart = 0;  // where the body begins in messageText
    std::string rawSubject;     // the Subject: line's text, for the SUBJECT action

    // The decoding step of the filter files, once per message while DECODE is
    // on, leaves two appendices behind the message text, kept for the later
    // stages (supertests, template variables): at decodeSeparator the byte
    // 0x04, then the first base64 text part decoded (up to
    // kBase64AppendixMax bytes), then from deHtmlStart the body with its
    // first appendix and without HTML tags (up to kDeHtmlAppendixMax bytes).
    // Both positions are npos while the message is not decoded.
    int decoded = 0;
    std::size_t decodeSeparator = std::string::npos;
    std::size_t deHtmlStart = std::string::npos;
    // A filter rule with the command STOPALLTESTS matched: no later filter test runs.
    int STOPALLTESTS = 0;
    // The COUNTRY and COUNTRIES values the filter files logged last.
    std::string filterCountryLogged;
    std::string filterCountriesLogged;

    std::vector<CountryResult> countryChain;  // hops with a new country, newest first
    std::string countryChainText;
    int blklstWeight = 0;

    // The SpfResult of the message's one evaluation; 0 until an spf test ran it.
    int spfResult = 0;
    // An envfrom check found an A record carrying the connecting IP.
    int connectingIpSeen = 0;
};

// The bits of SpamTestSettings::scanDirections: the directions the spam tests run for.
inline constexpr int kScanOutgoing = 1;
inline constexpr int kScanIncoming = 2;

// The global.CFG settings of the message; the reader starts from these values.
// XSENDER / XSPOOLNAME bits of the added-header switches, a word that
// global.CFG and Virus.CFG both set (SpamTestSettings::addedHeaders).
enum AddedHeaderBit : int { kAddXSender = 1, kAddXSpoolname = 2 };

struct SpamTestSettings {
    int COPYFILEACTIONWITHHEADERS = 0;
    int ACTIONSONCOPYALL = 0;
    int NOACTIONSONCOPYALLWHENWHITELISTED = 0;
    int STOPPROCESSINGONFIRSTDELETE = 0;
    int scanDirections = kScanOutgoing | kScanIncoming;
    int addedHeaders = 0;    // bit 0 XSENDER, bit 1 XSPOOLNAME, bit 2 XWHITELIST
    std::string XINHEADER;   // header lines, each ending in CR LF
    std::string XOUTHEADER;
    int SWITCHRECIP = 0;
    std::string HIDETESTS;
    // The message's own copies of the values that are process-wide in the
    // file's terms: another message's read never changes them.
    int MINWEIGHTZERO = 0;
    int DOSENDERACTIONS = 0;
    int PREWHITELIST = 0;
    int DOMAINWHITELISTS = 0;
    int DECODE = 1;
    int LOOSENSPAMHEADERS = 0;
    // The whitelist-file entry that whitelists every sender (WHITELISTEVERYONE).
    std::string WHITELISTEVERYONE = "everyone.invalid";
    std::string DnsServer;  // empty: the mail server's
};
inline constexpr std::size_t kHeaderTextMax = 4095;
// Header lines are read whole; this much of one is kept, and the rest of a
// longer line is skipped, never taken for a header of its own.
inline constexpr std::size_t kHeaderLineMax = 4095;
inline constexpr std::size_t kUnfoldedHeaderMax = 8189;
inline constexpr std::size_t kHideTestsMax = 2048;

// HeaderCode bits.
enum HeaderCodeBit : std::uint32_t {
    kHcForeignHop = 0x00000001u,
    kHcDateSeen = 0x00000002u,
    kHcToSeen = 0x00000004u,
    kHcFromSeen = 0x00000008u,
    kHcCcSeen = 0x00000010u,
    kHcSpamRouting = 0x20000100u,
    kHcMessageIdForm = 0x40000200u,
    kHcToNoBlank = 0x40000400u,
    kHcDateYear = 0x40000800u,
    kHcFromGlued = 0x40001000u,
    kHcBulkMailer = 0x40002000u,
    kHcPaddedSubject = 0x40004000u,
    kHcHeloPlaceholder = 0x80000020u,
    kHcBogusHeader = 0x80000040u,
    kHcIdNoBrackets = 0x80008000u,
    kHcIdNoAt = 0x80010000u,
    kHcIdEmptyDomain = 0x80020000u,
    kHcIdBadDomain = 0x80040000u,
    kHcIdBadChars = 0x80080000u,
    kHcDateUnreadable = 0x80100000u,
    kHcNoDate = 0x80200000u,
    kHcDateBadZone = 0x80400000u,
    kHcToEmptyAddress = 0x80800000u,
    kHcZoneMismatch = 0x82000000u,
    kHcNoTo = 0x84000000u,
    kHcNoFrom = 0x88000000u,
};

inline constexpr std::size_t kIpBypassEntryMax = 18;
inline constexpr std::size_t kMaxIpBypassEntries = 99;

// The message's Received-hop fields.
struct HopState {
    int revdnsTimedOut = 0;  // the reverse look-up at hop HOP timed out twice
    std::string hopIpText;   // address of the current Received line
    std::string lastIp4rIp;  // address of the last hop the ip4r tests ran for
    std::array<int, 4> hopOctets{};  // the four numbers of hopIpText
    int hopNumber = 0;  // hops counted so far, from 1
    int HOP = 1;        // the hop whose sender is the connecting host, from 1
    int HOPHIGH = 1;    // the last hop checked, from 1
    std::uint32_t HeaderCode = 0;
    std::vector<std::string> IPBYPASS;  // entries in force, in file order
};
