#include "spamtests/spamward_cfg.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "message/context.h"
#include "message/event_text.h"
#include "message/format.h"
#include "message/log.h"
#include "message/log_levels.h"
#include "message/mailserver.h"
#include "message/process.h"
#include "message/state/actions.h"
#include "message/strings.h"
#include "platform/clock.h"
#include "platform/textfile.h"
#include "spamtests/test_run.h"

namespace {

constexpr LogKind kCfgLine = kLogSpam | kSortLine;
constexpr LogKind kCfgNotice = kLogSpam | kSortNotice;
constexpr LogKind kCfgError = kLogSpam | kSortLine2;

constexpr std::size_t kConfigLineMax = 1023;
constexpr std::size_t kCopyToArgumentMax = 256;
constexpr std::size_t kWarnArgumentMax = 800;
constexpr std::size_t kSubjectArgumentMax = 64;
constexpr std::size_t kMaxWhitelistSlots = kMaxWhitelistEntries + 1;
constexpr std::size_t kMaxIpBypassSlots = kMaxIpBypassEntries + 1;

std::atomic<TableAllocationHook> g_allocationFail{nullptr};

constexpr std::string_view kWhitelistWords[] = {"from",   "ip",   "anywhere", "to",   "todomain", "habeas",
                                                "revdns", "helo", "subject",  "auth", "local"};

// The words that make a line naming no defined test an ignored action line.
constexpr std::string_view kActionWords[] = {"ignore", "log",     "beep",  "copyfile", "copyto", "warn",
                                             "footer", "header",  "subject", "attach", "mailbox", "alert",
                                             "routeto", "hold", "bounceonlyifyoumust", "delete_recipient",
                                             "delete"};

std::string Cut(std::string_view text, std::size_t max) { return std::string(text.substr(0, max)); }


// The first "####" becomes month and day; up to four more "#" directly after
// it become the digits of the year, one each.
std::string ExpandLogDate(std::string path) {
    std::size_t at = path.find("####");
    if (at == std::string::npos) return path;
    platform::LocalTime now = platform::NowLocal();
    std::string date = Format("%02d%02d", now.month % 100, now.day % 100);
    std::string year = Format("%04d", now.year % 10000);
    std::size_t end = at + 4;
    for (std::size_t k = 0; k < 4 && end < path.size() && path[end] == '#'; ++k, ++end) date.push_back(year[k]);
    path.replace(at, end - at, date);
    return path;
}

bool IsOn(const std::string& value) { return EqualsNoCase(value, "ON"); }

void SetLogFile(const std::string& value) {
    std::string path = ExpandLogDate(ConfiguredPath(value));
    if (path.size() > kSpamLogPathMax) path.resize(kSpamLogPathMax);
    LogSettings().spamLogPath.Set(path);
    LogIfNewSpamLog(kCfgLine, LOG_DEBUG, "Setting Spamward log file to %s.", path.c_str());
}

void SetLogLevel(const std::string& value) {
    for (const LogLevelWord& l : kLogLevelWords) {
        if (EqualsNoCase(value, l.word)) {
            Ctx().log.spamLevel = l.level;
            LogMessage(kCfgLine, LOG_DEBUG, "Log Level set to %s", l.word);
            return;
        }
    }
    Ctx().log.spamLevel = LOG_HIGH;
    LogIfNewSpamLog(kCfgLine, LOG_WARNING, "Warning: Log Level in CFG file invalid; setting to high level.");
}

void AddWhitelistEntry(std::string_view line, const std::vector<std::string>& words) {
    auto& list = Ctx().testRun.whitelist;
    const std::string typeWord = words.size() > 1 ? words[1] : std::string();
    WhitelistEntry entry;
    entry.type = WhitelistTypeCode(typeWord);
    // A line with the keyword alone adds an entry that matches nothing.
    if (entry.type == kWhitelistNone && !typeWord.empty()) {
        LogMessage(kCfgLine, LOG_WARNING, "Invalid WHITELIST type: %s", typeWord.c_str());
        return;
    }
    entry.typeWord = Cut(typeWord, kWhitelistTypeWordMax);
    entry.value = TakePrintable(RestAfterWords(line, 2), kWhitelistValueMax);
    LogMessage(kCfgLine, LOG_DEBUG, "CFG: Whitelisting %s %s.", entry.typeWord.c_str(), entry.value.c_str());
    if (list.size() + 1 >= kMaxWhitelistSlots) {
        LogMessage(kCfgLine, LOG_WARNING, "WARNING: Max whitelists hit.  Some whitelists will not be processed!");
        return;
    }
    list.push_back(std::move(entry));
}

void AddIpBypass(const std::vector<std::string>& words) {
    auto& list = Ctx().hops.IPBYPASS;
    const std::string value = Cut(words.size() > 1 ? words[1] : std::string(), kIpBypassEntryMax);
    LogMessage(kCfgLine, LOG_DEBUG, "CFG: Bypassing IP %s.", value.c_str());
    if (list.size() + 1 >= kMaxIpBypassSlots) {
        LogMessage(kCfgLine, LOG_DEBUG, "Maximum number of IPBYPASS lines reached");
        return;
    }
    list.push_back(value);
}

// XINHEADER and XOUTHEADER: one header line each; a line that would not fit
// whole is refused, so no header is ever cut in the middle.
void AddHeaderLine(std::string& target, const char* keyword, std::string_view line) {
    std::string text(RestAfterWords(line, 1));
    ChompLine(text);
    if (text.find(':') == std::string::npos) {
        LogMessage(kCfgLine, LOG_WARNING, "Invalid %s: %s", keyword, text.c_str());
        return;
    }
    if (target.size() + text.size() + 2 > kHeaderTextMax) {
        LogMessage(kCfgLine, LOG_WARNING, "%s text is full; line refused: %s", keyword, text.c_str());
        return;
    }
    target += text;
    target += "\r\n";
}

void TurnOnEventLog() {
    LogSettings().EVENTLOG = 1;
    EnsureEventSource();
    AllocEventText();
}

// Applies a keyword line; false when word 1 is no keyword.
bool ApplyKeyword(std::string_view line, const std::vector<std::string>& words) {
    auto& c = Ctx();
    auto& s = c.spam;
    const std::string& key = words[0];
    const std::size_t n = words.size();
    const std::string value = n > 1 ? words[1] : std::string();
    const bool two = n == 2;

    if (EqualsNoCase(key, "LOGFILE")) {
        if (two) SetLogFile(value);
    } else if (EqualsNoCase(key, "LOGLEVEL")) {
        if (two) SetLogLevel(value);
    } else if (EqualsNoCase(key, "HOP")) {
        if (two) {
            int hop = ReadSignedInt(value);
            c.hops.HOP = c.hops.HOPHIGH = hop == INT32_MAX ? hop : hop + 1;
            LogMessage(kCfgLine, LOG_DEBUG, "CFG: Set hop to %d.", hop);
        }
    } else if (EqualsNoCase(key, "COPYFILEACTIONWITHHEADERS")) {
        if (n >= 2 && IsOn(value)) {
            s.COPYFILEACTIONWITHHEADERS = 1;
            LogMessage(kCfgLine, LOG_DEBUG, "COPYFILEACTIONWITHHEADERS turned ON");
        }
    } else if (EqualsNoCase(key, "HOPHIGH")) {
        if (two) {
            int hop = ReadSignedInt(value);
            c.hops.HOPHIGH = hop == INT32_MAX ? hop : hop + 1;
            LogMessage(kCfgLine, LOG_DEBUG, "CFG: Set hophigh to %d", hop);
        }
    } else if (EqualsNoCase(key, "DNS")) {
        if (two) {
            std::string server = Cut(value, kDnsServerMax);
            s.DnsServer = server;
            MailServer().DnsServer.Set(server);
            LogMessage(kCfgLine, LOG_DEBUG, "DNS: Set DNS server to %s", server.c_str());
        }
    } else if (EqualsNoCase(key, "ACTIONSONCOPYALL")) {
        if (two && IsOn(value)) {
            s.ACTIONSONCOPYALL = 1;
            LogMessage(kCfgLine, LOG_DEBUG, "ACTIONSONCOPYALL: Set to ON");
        }
    } else if (EqualsNoCase(key, "STOPPROCESSINGONFIRSTDELETE")) {
        if (two && IsOn(value)) {
            s.STOPPROCESSINGONFIRSTDELETE = 1;
            LogMessage(kCfgLine, LOG_DEBUG, "STOPPROCESSINGONFIRSTDELETE: Set to ON");
        }
    } else if (EqualsNoCase(key, "NOACTIONSONCOPYALLWHENWHITELISTED")) {
        if (two && IsOn(value)) {
            s.NOACTIONSONCOPYALLWHENWHITELISTED = 1;
            LogMessage(kCfgLine, LOG_DEBUG, "NOACTIONSONCOPYALLWHENWHITELISTED: Set to ON");
        }
    } else if (EqualsNoCase(key, "LOG_OK")) {
        if (two && EqualsNoCase(value, "none")) {
            c.log.spamLogOk = 0;
            LogMessage(kCfgLine, LOG_DEBUG, "CFG: Setting LOG_OK level to %s", value.c_str());
        }
    } else if (EqualsNoCase(key, "IPBYPASS")) {
        AddIpBypass(words);
    } else if (EqualsNoCase(key, "MINWEIGHTZERO")) {
        if (two && IsOn(value)) {
            s.MINWEIGHTZERO = 1;
            LogMessage(kCfgLine, LOG_DEBUG, "CFG: Setting MINWEIGHTZERO to ON");
        }
    } else if (EqualsNoCase(key, "OUTBOUNDSCANNINGSPAM") || EqualsNoCase(key, "INBOUNDSCANNINGSPAM")) {
        const bool outbound = EqualsNoCase(key, "OUTBOUNDSCANNINGSPAM");
        const int bit = outbound ? 1 : 2;
        const char* name = outbound ? "OUTBOUNDSCANNINGSPAM" : "INBOUNDSCANNINGSPAM";
        if (two && IsOn(value)) {
            s.scanDirections |= bit;
            LogMessage(kCfgLine, LOG_DEBUG, "CFG: Setting %s to ON", name);
        } else if (two && EqualsNoCase(value, "OFF")) {
            s.scanDirections &= ~bit;
            LogMessage(kCfgLine, LOG_DEBUG, "CFG: Setting %s to OFF", name);
        }
    } else if (EqualsNoCase(key, "WHITELIST")) {
        AddWhitelistEntry(line, words);
    } else if (EqualsNoCase(key, "XSENDER") || EqualsNoCase(key, "XSPOOLNAME") || EqualsNoCase(key, "XWHITELIST")) {
        if (two && IsOn(value)) {
            const int bit = EqualsNoCase(key, "XSENDER") ? 1 : EqualsNoCase(key, "XSPOOLNAME") ? 2 : 4;
            s.addedHeaders |= bit;
            LogMessage(kCfgLine, LOG_DEBUG, "CFG: Setting %s to ON", ToUpperAscii(key).c_str());
        }
    } else if (EqualsNoCase(key, "XINHEADER")) {
        AddHeaderLine(s.XINHEADER, "XINHEADER", line);
    } else if (EqualsNoCase(key, "XOUTHEADER")) {
        AddHeaderLine(s.XOUTHEADER, "XOUTHEADER", line);
    } else if (EqualsNoCase(key, "SMDOMAINFWD")) {
        if (two && EqualsNoCase(value, "INCOMING")) c.mailServer.SMDOMAINFWD = 1;
    } else if (StartsWithNoCase(key, "SWITCHRECIP")) {
        if (two && IsOn(value)) s.SWITCHRECIP = 1;
    } else if (EqualsNoCase(key, "AUTOWHITELIST")) {
        if (two && IsOn(value)) {
            c.mailServer.AUTOWHITELIST = 1;
            LogMessage(kCfgLine, LOG_DEBUG, "Setting AUTOWHITELIST to ON");
        }
    } else if (EqualsNoCase(key, "DAISYCHAIN")) {
        if (two) {
            std::string text = Cut(value, kDaisyChainMax);
            SpamWardProcess().DAISYCHAIN.Set(text);
            LogMessage(kCfgLine, LOG_DEBUG, "Setting daisychain to %s.", text.c_str());
        }
    } else if (EqualsNoCase(key, "LOOSENSPAMHEADERS")) {
        if (two && IsOn(value)) SpamWardProcess().LOOSENSPAMHEADERS = 1;
    } else if (EqualsNoCase(key, "DECODE")) {
        if (two && EqualsNoCase(value, "OFF")) s.DECODE = 0;
    } else if (EqualsNoCase(key, "SPAMID")) {
        // Accepted for older files; it changes nothing.
    } else if (EqualsNoCase(key, "DOSENDERACTIONS")) {
        if (two && IsOn(value)) {
            s.DOSENDERACTIONS = 1;
            LogMessage(kCfgLine, LOG_DEBUG, "DOSENDERACTIONS ON");
        }
    } else if (EqualsNoCase(key, "PREWHITELIST")) {
        if (two && IsOn(value)) s.PREWHITELIST = 1;
    } else if (EqualsNoCase(key, "WHITELISTEVERYONE")) {
        if (two) {
            s.WHITELISTEVERYONE = Cut(value, kWhitelistValueMax);
            LogMessage(kCfgLine, LOG_DEBUG, "CFG: Whitelist files whitelist every sender with %s",
                       s.WHITELISTEVERYONE.c_str());
        }
    } else if (EqualsNoCase(key, "HIDETESTS")) {
        if (n >= 2) {
            std::string text(RestAfterWords(line, 1));
            ChompLine(text);
            s.HIDETESTS = Cut(text, kHideTestsMax);
        }
    } else if (EqualsNoCase(key, "DOMAINWHITELISTS")) {
        if (two && IsOn(value)) s.DOMAINWHITELISTS = 1;
    } else if (EqualsNoCase(key, "EVENTLOG")) {
        if (two && IsOn(value)) TurnOnEventLog();
    } else {
        return false;
    }
    return true;
}

// The index of the first defined test named word (without regard to case), or -1.
int FindTest(std::string_view name) {
    const auto& tests = Ctx().testRun.table.tests;
    for (std::size_t i = 0; i < tests.size(); ++i)
        if (EqualsNoCase(tests[i].name, name)) return static_cast<int>(i);
    return -1;
}

void ApplyGlobalAction(int index, std::string_view line, const std::vector<std::string>& words) {
    auto& table = Ctx().testRun.table;
    TestAction& action = table.globalActions[static_cast<std::size_t>(index)];
    const std::string word = words.size() > 1 ? words[1] : std::string();
    action.code = ParseActionWord(word);
    if (action.code == LOG && !EqualsNoCase(word, "LOG"))
        LogMessage(kCfgLine, LOG_WARNING, "%s", std::string(line).c_str());

    const std::string_view rest = RestAfterWords(line, 2);
    const bool hasRest = !rest.empty();
    std::string& arg = action.argument;
    switch (action.code) {
        case BEEP:
            arg = words.size() > 2 ? words[2] : std::string();
            break;
        case POPUP:
            arg.clear();
            break;
        case COPYTO:
        case MAILBOX:
        case ROUTETO:
            if (hasRest) arg = TakePrintable(rest, kCopyToArgumentMax);
            break;
        case WARN:
            arg = hasRest ? TakePrintable(rest, kWarnArgumentMax) : "X-RBL-Warning: %TESTNAME%: %WARNING%";
            break;
        case FOOTER:
        case HEADER:
            arg = hasRest ? TakePrintable(rest, kWarnArgumentMax) : "[X-RBL-Warning: %TESTNAME%: %WARNING%]";
            break;
        case SUBJECT:
            arg = hasRest ? TakePrintable(rest, kSubjectArgumentMax) : "SPAM: ";
            break;
        case COPYFILE: {
            std::string folder = TakePrintable(rest, kWarnArgumentMax);
            if (folder.empty()) {
                // An empty folder would copy into the process's working folder.
                arg.clear();
                LogMessage(kCfgLine, LOG_WARNING, "COPYFILE action for test [%s] names no folder; nothing is copied",
                           table.tests[static_cast<std::size_t>(index)].name.c_str());
                break;
            }
            std::string native = platform::ToNativePath(folder);
            if (!platform::IsAbsolutePath(native)) folder = InstallDirectory() + "\\" + folder;
            if (folder.back() != '\\') folder.push_back('\\');
            arg = Cut(folder, kActionArgumentMax);
            break;
        }
        case HOLD:
            arg = Cut(ExpandDateMacro(TakePrintable(rest, kActionArgumentMax)), kActionArgumentMax);
            break;
        case DELETE_RECIPIENT:
            action.code = IGNORE;
            LogMessage(kCfgLine, LOG_DEBUG,
                       "ERROR ** DELETE_RECIPIENT action for test [%s] in global.CFG is not allowed. This is per "
                       "user/domain setting. The action is set to IGNORE ",
                       table.tests[static_cast<std::size_t>(index)].name.c_str());
            break;
        default:
            break;
    }
}

// The text between the first and the last double quote of the line.
bool QuotedText(std::string_view line, std::string& text, std::string_view& after) {
    std::size_t first = line.find('"');
    if (first == std::string_view::npos) return false;
    std::size_t last = line.rfind('"');
    text = last > first ? std::string(line.substr(first + 1, last - first - 1)) : std::string();
    if (text.size() > kTestQuotedArgumentMax + 1) text.resize(kTestQuotedArgumentMax);
    after = line.substr(last + 1);
    return true;
}

// Two integers as sscanf("%d %d") reads them; a missing one stays 0.
void ReadTwoIntegers(std::string_view text, int& a, int& b) {
    a = b = 0;
    std::vector<std::string> words = SplitWords(text, 2);
    auto isNumber = [](const std::string& w) {
        std::size_t i = (w[0] == '+' || w[0] == '-') ? 1 : 0;
        return i < w.size() && w[i] >= '0' && w[i] <= '9';
    };
    if (words.empty() || !isNumber(words[0])) return;
    a = ReadSignedInt(words[0]);
    if (words.size() > 1 && isNumber(words[1])) b = ReadSignedInt(words[1]);
}

bool DefineTest(std::string_view line, const std::vector<std::string>& words) {
    auto& table = Ctx().testRun.table;
    auto word = [&](std::size_t i) { return i < words.size() ? words[i] : std::string(); };
    TestDefinition t;
    t.name = Cut(word(0), kTestNameMax);
    t.type = Cut(word(1), kTestTypeMax);
    const bool external = EqualsNoCase(word(1), "external") || EqualsNoCase(word(1), "externalplus");
    const bool bitmask = EqualsNoCase(word(1), "bitmask");
    if (external) {
        std::string_view after;
        if (QuotedText(line, t.argument, after)) {
            ReadTwoIntegers(after, t.weight, t.antiweight);
            LogMessage(kCfgLine, LOG_DEBUG, "External test weighting set to %d (antiweight %d)", t.weight,
                       t.antiweight);
        }
        t.code = Cut(word(2), kTestCodeMax);
    } else if (bitmask) {
        std::string_view after;
        if (QuotedText(line, t.argument, after))
            LogMessage(kCfgLine, LOG_DEBUG, "Bitmask command line is %s", t.argument.c_str());
        t.code = Cut(word(2), kTestCodeMax);
        t.weight = words.size() > 4 ? ReadSignedInt(words[4]) : 0;
        t.antiweight = words.size() > 5 ? ReadSignedInt(words[5]) : 0;
        if (ReadSignedInt(t.code) != 0)
            LogMessage(kCfgLine, LOG_DEBUG, "Bitmask test %s weighting set to %d (antiweight %d)", t.name.c_str(),
                       t.weight, t.antiweight);
        else
            LogMessage(kCfgLine, LOG_DEBUG, "Bitmask master test %s defined", t.name.c_str());
    } else {
        t.argument = Cut(word(2), kTestWordArgumentMax);
        t.code = Cut(word(3), kTestCodeMax);
        t.weight = ReadSignedInt(word(4));
        t.antiweight = ReadSignedInt(word(5));
    }
    table.tests.push_back(std::move(t));
    table.recipientActions.emplace_back();
    table.globalActions.emplace_back();
    table.count = static_cast<int>(table.tests.size());
    if (table.count >= table.capacity) {
        const int old = table.capacity;
        if (!GrowTestTable()) return false;
        LogMessage(kCfgLine, LOG_DEBUG, "Maximum number of tests (%d) reached; reallocating to %d", old,
                   table.capacity);
    }
    return true;
}

// Applies a line; false when the test table could not be grown.
bool ApplyLine(std::string_view line) {
    std::vector<std::string> words = SplitWords(line);
    if (words.empty()) return true;
    if (ApplyKeyword(line, words)) return true;
    int index = FindTest(words[0]);
    if (index >= 0) {
        ApplyGlobalAction(index, line, words);
        return true;
    }
    if (words.size() > 1 && ActionWordIndex(words[1]) != 0) return true;
    return DefineTest(line, words);
}

void TableFailed() {
    auto& c = Ctx();
    c.testRun.tableFailed = 1;
    c.worker.installed &= ~kSpamWard;
    FreeTestTable();
    LogMessage(kCfgError, LOG_ERROR, "ERROR: No memory for the test table; spam tests skipped for this message");
}

}  // namespace

SpamWardProcessSettings& SpamWardProcess() {
    static SpamWardProcessSettings* settings = new SpamWardProcessSettings();
    return *settings;
}

void SetTableAllocationFailHook(TableAllocationHook hook) { g_allocationFail = hook; }

bool GrowTestTable() {
    auto& table = Ctx().testRun.table;
    const int capacity = table.capacity + kTestTableStep;
    TableAllocationHook hook = g_allocationFail.load();
    if (hook && hook(capacity)) return false;
    try {
        const auto size = static_cast<std::size_t>(capacity);
        table.tests.reserve(size);
        table.recipientActions.reserve(size);
        table.globalActions.reserve(size);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    table.capacity = capacity;
    return true;
}

void FreeTestTable() {
    Ctx().testRun.table = TestTable{};
}

int WhitelistTypeCode(std::string_view word) {
    for (std::size_t i = 0; i < std::size(kWhitelistWords); ++i)
        if (EqualsNoCase(word, kWhitelistWords[i])) return static_cast<int>(i) + 1;
    return 0;
}

int ActionWordIndex(std::string_view word) {
    for (std::size_t i = 0; i < std::size(kActionWords); ++i)
        if (EqualsNoCase(word, kActionWords[i])) return static_cast<int>(i) + 1;
    return 0;
}

int ParseActionWord(std::string_view word) {
    int code = FindActionCode(word);
    if (code >= 0) return code;
    LogMessage(kCfgNotice, LOG_WARNING,
               "Warning: misconfiguration in following line in configuration file ('%s' is not an ACTION). May be "
               "a duplicate test definition?",
               std::string(word).c_str());
    return LOG;
}

void ParseSpamWardConfigLine(std::string_view line) {
    if (Ctx().testRun.tableFailed) return;
    if (!ApplyLine(line)) TableFailed();
}

std::string MessageDnsServer() {
    const std::string& own = Ctx().spam.DnsServer;
    return own.empty() ? MailServer().DnsServer.Get() : own;
}

std::string DaisyChainValue() { return SpamWardProcess().DAISYCHAIN.Get(); }

int LoadSpamWardConfig() {
    auto& c = Ctx();
    // Whitelisting by the mail server's lists unfires this message's tests.
    SetClearTriggeredTestsHook(&ClearTriggeredTests);

    platform::TextReader reader;
    if (!reader.Open(ProductPath("global.CFG"))) {
        c.worker.installed &= ~kSpamWard;
        return 0;
    }
    bool allocated;
    {
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        allocated = GrowTestTable();
    }
    if (!allocated) {
        TableFailed();
        return 0;
    }
    while (auto raw = reader.ReadLine(kConfigLineMax)) {
        std::string line = *raw;
        if (NormalizeConfigLine(line).empty()) continue;
        ParseSpamWardConfigLine(line);
        if (c.testRun.tableFailed) return 0;
    }
    c.spam.LOOSENSPAMHEADERS = SpamWardProcess().LOOSENSPAMHEADERS.load();
    return 1;
}
