/*
 * Turns the lines of global.CFG into one GlobalCfgValues, then moves that into the message's state
 * and the process-wide settings. While a file is read, the row handlers write to the values and to
 * the logging state, so what they gathered can be kept by a cache and stored again for a later
 * message. A line that matches no row of kGlobalCfgRows goes to TestLine, which defines a test or
 * sets the global action of one defined higher up, so the order of lines in the file matters. The
 * lists of the test table grow together and share one index. If the table cannot grow it is
 * emptied, the read stops, and the store clears the kSpamWard bit.
 */
#include "spamtests/spamward_cfg.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "base/format.h"
#include "message/config_cache.h"
#include "message/config_file.h"
#include "message/event_text.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/process_wide.h"
#include "message/state/action_codes.h"
#include "message/strings.h"
#include "platform/clock.h"
#include "platform/textfile.h"
#include "spamtests/filter_files.h"
#include "spamtests/spam_run.h"
#include "spamtests/final_tests.h"
#include "spamtests/test_config.h"

namespace {

constexpr LogKind kCfgLine = kLogSpam | kSortLine;
constexpr LogKind kCfgNotice = kLogSpam | kSortNotice;
constexpr LogKind kCfgError = kLogSpam | kSortLine2;

constexpr std::size_t kCopyToArgumentMax = 256;
constexpr std::size_t kWarnArgumentMax = 800;
constexpr std::size_t kSubjectArgumentMax = 64;
// One more than the entries kept, because AddWhitelistEntry compares size() + 1 with it;
// kMaxIpBypassSlots works the same way.
constexpr std::size_t kMaxWhitelistSlots = kMaxWhitelistEntries + 1;
constexpr std::size_t kMaxIpBypassSlots = kMaxIpBypassEntries + 1;

// Read by GrowTestTable on each call. It is atomic because it may be set on one thread while
// another grows a table.
std::atomic<TableAllocationHook> g_allocationFail{nullptr};

// The place in this list is the type code: WhitelistTypeCode returns the index plus 1, so "from"
// is 1, "ip" is 2 and "local" is 11. Moving or inserting a word changes the codes of those after
// it.
constexpr std::string_view kWhitelistWords[] = {"from",   "ip",   "anywhere", "to",   "todomain", "habeas",
                                                "revdns", "helo", "subject",  "auth", "local"};

// The words that make a line naming no defined test an ignored action line.
constexpr std::string_view kActionWords[] = {"ignore", "log",     "beep",  "copyfile", "copyto", "warn",
                                             "footer", "header",  "subject", "attach", "mailbox", "alert",
                                             "routeto", "hold", "bounceonlyifyoumust", "delete_recipient",
                                             "delete"};

// What the rows fill: the values read so far, and the log settings the
// spam-test log is written with, which a LOGLEVEL or LOG_OK line changes
// for the lines after it.
struct GlobalCfgRead {
    // Held by value: ReadSpamWardConfig starts from an empty set, while ParseSpamWardConfigLine
    // moves the caller's values in and back out.
    GlobalCfgValues values;
    LoggingState& log;
};
using C = GlobalCfgRead;

// Writes the path twice, as the other log rows do: c.log holds for the rest of this read, and
// values.process is what the store applies once the read's own settings are gone. Setting just one
// would lose the change either for the later lines or for the messages.
void SetLogFile(C& c, const ConfigLine& l) {
    std::string path = ConfiguredLogPath(l.Word(1), true);
    // The limit applies to the path ConfiguredLogPath returned, not to the word in the file.
    if (path.size() > kSpamLogPathMax) path.resize(kSpamLogPathMax);
    c.log.reading.spamLogPath = path;
    c.values.process.spamLogPath = path;
    LogIfNewSpamLog(kCfgLine, LOG_DEBUG, "Setting Spamward log file to %s.", path.c_str());
}

void SetLogLevel(C& c, const ConfigLine& l) {
    if (const LogLevelWord* level = FindLogLevel(kLogLevelWords, l.Word(1))) {
        // Set before the message below is logged, so that message already falls under the new
        // level.
        c.log.spamLevel = level->level;
        c.values.process.spamLevel = level->level;
        LogMessage(kCfgLine, LOG_DEBUG, "Log Level set to %s", level->word);
        return;
    }
    c.log.spamLevel = LOG_HIGH;
    c.values.process.spamLevel = LOG_HIGH;
    ConfigWarning(ConfigLogWriter::kSpamLogIfNew, kCfgLine, LOG_WARNING,
                  "Warning: Log Level in CFG file invalid; setting to high level.");
}

// Checks the type word, builds the entry and appends it last, so a refused line leaves the list as
// it was. An unknown type drops the whole line.
void AddWhitelistEntry(C& c, const ConfigLine& l) {
    auto& list = c.values.whitelist;
    const std::string typeWord = l.Word(1);
    WhitelistEntry entry;
    entry.type = WhitelistTypeCode(typeWord);
    // A line with the keyword alone adds an entry that matches nothing.
    if (entry.type == kWhitelistNone && !typeWord.empty()) {
        ConfigWarning(ConfigLogWriter::kLog, kCfgLine, LOG_WARNING, "Invalid WHITELIST type: %s", typeWord.c_str());
        return;
    }
    entry.typeWord = Cut(typeWord, kWhitelistTypeWordMax);
    // Takes everything after the type word, so a value may contain spaces: "WHITELIST subject
    // weekly report" gives "weekly report".
    entry.value = TakePrintable(RestAfterWords(l.text, 2), kWhitelistValueMax);
    LogMessage(kCfgLine, LOG_DEBUG, "CFG: Whitelisting %s %s.", entry.typeWord.c_str(), entry.value.c_str());
    // With the 199 entries the WHITELIST row names, 199 + 1 >= 200 and the line is refused. The
    // message above is logged before this check, so it does not prove that the entry was kept.
    if (list.size() + 1 >= kMaxWhitelistSlots) {
        ConfigWarning(ConfigLogWriter::kLog, kCfgLine, LOG_WARNING,
                      "WARNING: Max whitelists hit.  Some whitelists will not be processed!");
        return;
    }
    list.push_back(std::move(entry));
}

void AddIpBypass(C& c, const ConfigLine& l) {
    auto& list = c.values.IPBYPASS;
    const std::string value = Cut(l.Word(1), kIpBypassEntryMax);
    LogMessage(kCfgLine, LOG_DEBUG, "CFG: Bypassing IP %s.", value.c_str());
    // Same rule as for the whitelist: with 99 addresses held, 99 + 1 >= 100 and the line is
    // refused, after its message was logged.
    if (list.size() + 1 >= kMaxIpBypassSlots) {
        ConfigWarning(ConfigLogWriter::kLog, kCfgLine, LOG_DEBUG, "Maximum number of IPBYPASS lines reached");
        return;
    }
    list.push_back(value);
}

// XINHEADER and XOUTHEADER: one header line each; a line that would not fit
// whole is refused, so no header is ever cut in the middle.
void AddHeaderLine(std::string& target, const char* keyword, std::string_view line) {
    // The header is the rest of the line as written, not single words, so the spaces inside it
    // survive.
    std::string text(RestAfterWords(line, 1));
    ChompLine(text);
    if (text.find(':') == std::string::npos) {
        ConfigWarning(ConfigLogWriter::kLog, kCfgLine, LOG_WARNING, "Invalid %s: %s", keyword, text.c_str());
        return;
    }
    // The 2 is the line end appended below. With the 4096 bytes the row names and 4000 in use, a
    // text of 94 characters still fits (4096), one of 95 is refused.
    if (target.size() + text.size() + 2 > kHeaderTextMax) {
        ConfigWarning(ConfigLogWriter::kLog, kCfgLine, LOG_WARNING, "%s text is full; line refused: %s", keyword,
                      text.c_str());
        return;
    }
    target += text;
    target += "\r\n";
}

// The file's later lines join the message's event text at once; the
// process-wide switch and the event source are left to the store.
void TurnOnEventLog(C& c) {
    c.log.reading.eventLog = true;
    c.values.process.EVENTLOG = true;
    // Gives the later lines a text to be logged into; ReadSpamWardConfig takes it back out with
    // TakeBegunEventText and hands it to the store.
    AllocEventText();
}

// The index of the first defined test named word (without regard to case), or -1.
int FindTest(C& c, std::string_view name) {
    // Searches just the tests read so far, which is why an action line finds its test only when
    // the definition stands above it.
    const auto& tests = c.values.table.tests;
    for (std::size_t i = 0; i < tests.size(); ++i)
        if (EqualsNoCase(tests[i].name, name)) return static_cast<int>(i);
    return -1;
}

// Fills globalActions[index], the partner of tests[index], so index must come from a successful
// FindTest. A second action line for the same test overwrites the code of the first, and the
// argument too where the case below sets one.
void ApplyGlobalAction(C& c, int index, const ConfigLine& l) {
    auto& table = c.values.table;
    TestAction& action = table.globalActions[static_cast<std::size_t>(index)];
    const std::string word = l.Word(1);
    const std::string_view line = l.text;
    const std::vector<std::string>& words = l.words;
    action.code = ParseActionWord(word);
    // ParseActionWord answers LOG for a word it does not know and warns about "the following
    // line"; this prints that line. A real LOG action is told apart by its word.
    if (action.code == LOG && !EqualsNoCase(word, "LOG"))
        LogMessage(kCfgLine, LOG_WARNING, "%s", std::string(line).c_str());

    // Skips the test name and the action word: for "MYTEST SUBJECT [bulk] mail" the rest is
    // "[bulk] mail".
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
            // Without further text the argument stays as it was; there is no default to fall back
            // on, unlike in the cases below.
            if (hasRest) arg = TakePrintable(rest, kCopyToArgumentMax);
            break;
        case WARN:
            // The %...% names are stored as they stand and are not replaced while the file is
            // read.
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
            // The native form serves only to test whether the path is absolute; the stored folder
            // is built from the text as written. "copies" becomes InstallDirectory() followed by
            // "\copies\".
            std::string native = platform::ToNativePath(folder);
            if (!platform::IsAbsolutePath(native)) folder = InstallDirectory() + "\\" + folder;
            // back() needs a non-empty string, which the early break above ensures.
            if (folder.back() != '\\') folder.push_back('\\');
            arg = Cut(folder, kActionArgumentMax);
            break;
        }
        case HOLD:
            // Cut a second time because expanding the date macro may lengthen the text beyond the
            // limit.
            arg = Cut(ExpandDateMacro(TakePrintable(rest, kActionArgumentMax)), kActionArgumentMax);
            break;
        case DELETE_RECIPIENT:
            // Replaces the code already stored above, so a global line cannot remove a recipient;
            // the message below tells the administrator that it belongs in a user or domain
            // setting.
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
    // The first and the last quote bound the text, so quotes inside a command are kept: "a.exe "x"
    // y" between outer quotes gives a.exe "x" y.
    std::size_t first = line.find('"');
    if (first == std::string_view::npos) return false;
    std::size_t last = line.rfind('"');
    // With a single quote on the line, first equals last: the text is empty, the function still
    // returns true, and after begins behind that quote.
    text = last > first ? std::string(line.substr(first + 1, last - first - 1)) : std::string();
    if (text.size() > kTestQuotedArgumentMax + 1) text.resize(kTestQuotedArgumentMax);
    // last + 1 is at most the line's length, so a quote at the very end gives an empty view and
    // not an exception.
    after = line.substr(last + 1);
    return true;
}

// Two integers as sscanf("%d %d") reads them; a missing one stays 0.
void ReadTwoIntegers(std::string_view text, int& a, int& b) {
    a = b = 0;
    std::vector<std::string> words = SplitWords(text, 2);
    // Accepts an optional sign followed by at least one digit at the start: "-3" and "+5" pass,
    // "-" and "x5" do not.
    auto isNumber = [](const std::string& w) {
        std::size_t i = (w[0] == '+' || w[0] == '-') ? 1 : 0;
        return i < w.size() && w[i] >= '0' && w[i] <= '9';
    };
    // Stops at the first word that is no number, as sscanf does: "10 x" gives 10 and 0, "x 5"
    // gives 0 and 0.
    if (words.empty() || !isNumber(words[0])) return;
    a = ReadSignedInt(words[0]);
    if (words.size() > 1 && isNumber(words[1])) b = ReadSignedInt(words[1]);
}

// A weight word that is no whole number reads as its leading digits.
void CheckWeight(const TestDefinition& t, const std::string& word, int used) {
    // A missing weight is no mistake, so short definitions pass without a report.
    if (word.empty() || IsWholeNumber(word, NumberForm::kSigned)) return;
    ConfigMistake("Weight %s of test %s is no whole number; %d used", word.c_str(), t.name.c_str(), used);
}

// Reads one of three layouts, chosen by the type word. External and bitmask tests have the code as
// third word and a quoted command; other tests have an argument, a code and two weights as words 3
// to 6. Returns false only when the table could not grow; a doubtful type or weight is reported
// and the test is still added.
bool DefineTest(C& c, const ConfigLine& l) {
    auto& table = c.values.table;
    const std::string_view line = l.text;
    const std::vector<std::string>& words = l.words;
    auto word = [&](std::size_t i) { return l.Word(i); };
    TestDefinition t;
    t.name = Cut(word(0), kTestNameMax);
    t.type = Cut(word(1), kTestTypeMax);
    const bool external = EqualsNoCase(word(1), "external") || EqualsNoCase(word(1), "externalplus");
    const bool bitmask = EqualsNoCase(word(1), "bitmask");
    if (external) {
        std::string_view after;
        if (QuotedText(line, t.argument, after)) {
            // Read from behind the last quote and not by word number, because a command with
            // spaces would shift the words.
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
        // Bitmask weights are the fifth and sixth words of the line. Each is 0 when the line is
        // too short to have it.
        t.weight = words.size() > 4 ? ReadSignedInt(words[4]) : 0;
        t.antiweight = words.size() > 5 ? ReadSignedInt(words[5]) : 0;
        // Only the wording of the log line depends on this; the test is stored the same way in
        // both cases.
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
        CheckWeight(t, word(4), t.weight);
        CheckWeight(t, word(5), t.antiweight);
    }
    // A test that can never fire still enters the table, so the action lines below it find its
    // name and are not taken for definitions.
    if (t.type.empty())
        ConfigMistake("Test %s has no type word; it never fires", t.name.c_str());
    else if (!IsTestTypeWord(t.type))
        ConfigMistake("Unknown test type %s: test %s never fires", t.type.c_str(), t.name.c_str());
    t.definedAt = ConfigLineNumber();
    t.definition = std::string(line);
    // t is moved from here, so nothing below may read it. The two lists that follow get an empty
    // record each, which keeps tests[i], recipientActions[i] and globalActions[i] about the same
    // test.
    table.tests.push_back(std::move(t));
    table.recipientActions.emplace_back();
    table.globalActions.emplace_back();
    table.count = static_cast<int>(table.tests.size());
    // Grows as soon as the table is full rather than when the next test arrives, so there is room
    // for one more test after each success. With a capacity of 500, the 500th test makes it 1000.
    if (table.count >= table.capacity) {
        const int old = table.capacity;
        if (!GrowTestTable(table)) return false;
        LogMessage(kCfgLine, LOG_DEBUG, "Maximum number of tests (%d) reached; reallocating to %d", old,
                   table.capacity);
    }
    return true;
}

// Sets the flag that kGlobalCfg.stopped looks at, so the lines after this one are not read. The
// tests gathered so far are dropped too: the message goes untested rather than being judged by
// part of the tests.
void TableFailed(C& c) {
    c.values.tableFailed = true;
    FreeTestTable(c.values.table);
    LogMessage(kCfgError, LOG_ERROR, "ERROR: No memory for the test table; spam tests skipped for this message");
}

// A line whose first word is no keyword: a global action for a test defined
// above, an action line for no such test (ignored), or a test definition.
void TestLine(C& c, const ConfigLine& l) {
    // Looked up first, so a second line that begins with a defined test's name is taken as an
    // action, even if it was meant as another definition.
    const int index = FindTest(c, l.Keyword());
    if (index >= 0) {
        ApplyGlobalAction(c, index, l);
        return;
    }
    // Without this check "NOSUCH DELETE" would define a test named NOSUCH of type DELETE.
    if (l.words.size() > 1 && ActionWordIndex(l.words[1]) != 0) {
        ConfigMistake("No test named %s is defined above this line; the action is ignored", l.Keyword().c_str());
        return;
    }
    if (!DefineTest(c, l)) TableFailed(c);
}

using K = ConfigKind;
using W = ConfigWords;

// The switches of the message that log a line when turned on.
void SpamSwitch(int& field, const ConfigLine& l, const char* logged) {
    // A line that is not ON leaves the field alone, so it does not undo an earlier ON.
    if (!IsOn(l)) return;
    field = 1;
    // Reads the first character, so callers must pass a string and never null; an empty one turns
    // the switch on without a log line.
    if (*logged) LogMessage(kCfgLine, LOG_DEBUG, "%s", logged);
}

void ScanDirection(C& c, const ConfigLine& l, int bit, const char* name) {
    auto& s = c.values.spam;
    // Both settings act here, so the last line for a direction wins. Each touches its own bit:
    // with both bits set (3), switching off bit 0 leaves 2.
    if (IsOn(l)) {
        s.scanDirections |= bit;
        LogMessage(kCfgLine, LOG_DEBUG, "CFG: Setting %s to ON", name);
    } else {
        s.scanDirections &= ~bit;
        LogMessage(kCfgLine, LOG_DEBUG, "CFG: Setting %s to OFF", name);
    }
}

void AddedHeader(C& c, const ConfigLine& l, int bit) {
    // Bits are only added, so the rows can appear in any order: XSENDER and XWHITELIST together
    // give 1 | 4 = 5.
    c.values.spam.addedHeaders |= bit;
    LogMessage(kCfgLine, LOG_DEBUG, "CFG: Setting %s to ON", ToUpperAscii(l.Keyword()).c_str());
}

// A hop number beyond this names no hop a message carries.
constexpr std::int64_t kMaxHop = 1000;

// Checked in this order; the first row whose keyword matches decides.
// Unless a row says otherwise a line has exactly two words. A line whose
// first word no row knows is a test line (TestLine).
constexpr ConfigRow<C> kGlobalCfgRows[] = {
    {"LOGFILE", K::kPath, SetLogFile, "path; #### gives month and day, up to four more # the year", "none",
     "the spam-test log path (process-wide)", "The spam-test log.", W::kTwo},
    {"LOGLEVEL", K::kOwn, SetLogLevel, "NONE, ERROR, WARNING, LOW, MID, MEDIUM, HIGH or DEBUG", "LOW",
     "the spam-test log level of the message", "How much the spam-test log is told; any other word gives HIGH.",
     W::kTwo},
    {"HOP", K::kInteger,
     [](C& c, const ConfigLine& l) {
         // The row limits the number to 0 through kMaxHop, so neither the cast nor the + 1 can
         // overflow.
         const int hop = static_cast<int>(l.number);
         // Sets the upper limit as well, so a HOPHIGH line has to stand below HOP. "HOP 1" then
         // "HOPHIGH 3" gives 2 and 4; in the other order HOP overwrites it and both are 2.
         c.values.HOP = c.values.HOPHIGH = hop + 1;
         LogMessage(kCfgLine, LOG_DEBUG, "CFG: Set hop to %d.", hop);
     },
     "hop number", "0", "the connecting hop and the highest hop examined (both n + 1)",
     "Which Received hop is the connecting one.", W::kTwo, 0, kMaxHop},
    {"COPYFILEACTIONWITHHEADERS", K::kSwitch,
     [](C& c, const ConfigLine& l) {
         if (!IsOn(l)) return;
         c.values.spam.COPYFILEACTIONWITHHEADERS = 1;
         LogMessage(kCfgLine, LOG_DEBUG, "COPYFILEACTIONWITHHEADERS turned ON");
     },
     "ON OFF", "OFF", "COPYFILEACTIONWITHHEADERS of the message",
     "COPYFILE copies are made by the final actions, with the added headers; further words are allowed.", W::kValue},
    {"HOPHIGH", K::kInteger,
     [](C& c, const ConfigLine& l) {
         const int hop = static_cast<int>(l.number);
         c.values.HOPHIGH = hop + 1;
         LogMessage(kCfgLine, LOG_DEBUG, "CFG: Set hophigh to %d", hop);
     },
     "hop number", "as HOP", "the highest hop examined (n + 1)", "The last Received hop examined.", W::kTwo, 0,
     kMaxHop},
    {"DNS", K::kText,
     [](C& c, const ConfigLine& l) {
         const std::string server = Cut(l.Word(1), kDnsServerMax);
         // Kept twice: spam.DnsServer goes into this message's settings, process.DnsServer into
         // the mail server's shared value.
         c.values.spam.DnsServer = server;
         c.values.process.DnsServer = server;
         LogMessage(kCfgLine, LOG_DEBUG, "DNS: Set DNS server to %s", server.c_str());
     },
     "server address", "the mail server's", "the DNS server (process-wide)", "The DNS server of the tests.", W::kTwo, 0,
     static_cast<std::int64_t>(kDnsServerMax)},
    {"ACTIONSONCOPYALL", K::kSwitch,
     [](C& c, const ConfigLine& l) { SpamSwitch(c.values.spam.ACTIONSONCOPYALL, l, "ACTIONSONCOPYALL: Set to ON"); },
     "ON OFF", "OFF", "ACTIONSONCOPYALL of the message", "Actions are taken for the copy-all account recipient too.",
     W::kTwo},
    {"STOPPROCESSINGONFIRSTDELETE", K::kSwitch,
     [](C& c, const ConfigLine& l) {
         SpamSwitch(c.values.spam.STOPPROCESSINGONFIRSTDELETE, l, "STOPPROCESSINGONFIRSTDELETE: Set to ON");
     },
     "ON OFF", "OFF", "STOPPROCESSINGONFIRSTDELETE of the message",
     "The recipient loop stops once a recipient's actions delete the message.", W::kTwo},
    {"NOACTIONSONCOPYALLWHENWHITELISTED", K::kSwitch,
     [](C& c, const ConfigLine& l) {
         SpamSwitch(c.values.spam.NOACTIONSONCOPYALLWHENWHITELISTED, l, "NOACTIONSONCOPYALLWHENWHITELISTED: Set to ON");
     },
     "ON OFF", "OFF", "NOACTIONSONCOPYALLWHENWHITELISTED of the message",
     "With ACTIONSONCOPYALL, a whitelisted message loses its added header block.", W::kTwo},
    {"LOG_OK", K::kSwitch,
     [](C& c, const ConfigLine& l) {
         // ON says what every read starts from.
         if (!EqualsNoCase(l.Word(1), "NONE")) return;
         // Holds for the rest of the read; spamLogOkOff makes the store set it again for the
         // message.
         c.log.spamLogOk = 0;
         c.values.process.spamLogOkOff = true;
         LogMessage(kCfgLine, LOG_DEBUG, "CFG: Setting LOG_OK level to %s", l.Word(1).c_str());
     },
     "NONE ON", "ON", "the message's Message OK lines", "No \"Message OK\" lines in the spam-test log.", W::kTwo},
    {"IPBYPASS", K::kList, AddIpBypass, "IP address or range, up to 18 characters", "none",
     "the IPBYPASS list (99 entries)", "Hops from these addresses are passed over; further words are ignored."},
    {"MINWEIGHTZERO", K::kSwitch,
     [](C& c, const ConfigLine& l) { SpamSwitch(c.values.spam.MINWEIGHTZERO, l, "CFG: Setting MINWEIGHTZERO to ON"); },
     "ON OFF", "OFF", "MINWEIGHTZERO of the message", "A negative total weight counts as 0.", W::kTwo},
    {"OUTBOUNDSCANNINGSPAM", K::kSwitch,
     [](C& c, const ConfigLine& l) { ScanDirection(c, l, kScanOutgoing, "OUTBOUNDSCANNINGSPAM"); }, "ON OFF", "ON",
     "scan direction bit 0 of the message", "Messages without a local recipient are tested.", W::kTwo},
    {"INBOUNDSCANNINGSPAM", K::kSwitch,
     [](C& c, const ConfigLine& l) { ScanDirection(c, l, kScanIncoming, "INBOUNDSCANNINGSPAM"); }, "ON OFF", "ON",
     "scan direction bit 1 of the message", "Messages with a local recipient are tested.", W::kTwo},
    {"WHITELIST", K::kList, AddWhitelistEntry, "type word, then a value of up to 64 characters", "none",
     "the message's whitelist (199 entries)", "Whitelists a message that matches the entry."},
    {"XSENDER", K::kSwitch, [](C& c, const ConfigLine& l) { AddedHeader(c, l, kAddXSender); }, "ON", "OFF",
     "added-header bit 0", "The sender header is added.", W::kTwo},
    {"XSPOOLNAME", K::kSwitch, [](C& c, const ConfigLine& l) { AddedHeader(c, l, kAddXSpoolname); }, "ON", "OFF",
     "added-header bit 1", "The spool-name header is added.", W::kTwo},
    {"XWHITELIST", K::kSwitch, [](C& c, const ConfigLine& l) { AddedHeader(c, l, 4); }, "ON", "OFF",
     "added-header bit 2", "The whitelist-reason header is added.", W::kTwo},
    {"XINHEADER", K::kOwn,
     [](C& c, const ConfigLine& l) { AddHeaderLine(c.values.spam.XINHEADER, "XINHEADER", l.text); },
     "a header line (with a colon) to the end of the line", "none", "the incoming header text (4096 bytes)",
     "A header added to messages with a local recipient."},
    {"XOUTHEADER", K::kOwn,
     [](C& c, const ConfigLine& l) { AddHeaderLine(c.values.spam.XOUTHEADER, "XOUTHEADER", l.text); },
     "a header line (with a colon) to the end of the line", "none", "the outgoing header text (4096 bytes)",
     "A header added to messages without a local recipient."},
    {"SMDOMAINFWD", K::kSwitch, [](C& c, const ConfigLine&) { c.values.SMDOMAINFWD = true; }, "INCOMING", "off",
     "SMDOMAINFWD of the message", "Recipients of forwarded domains count as local.", W::kTwo},
    {"SWITCHRECIP", K::kSwitch,
     [](C& c, const ConfigLine& l) {
         if (IsOn(l)) c.values.spam.SWITCHRECIP = 1;
     },
     "ON OFF", "OFF", "SWITCHRECIP of the message",
     "A recipient's action file is chosen by the envelope address; any keyword that begins so counts.", W::kTwo, 0, 0,
     true},
    {"AUTOWHITELIST", K::kSwitch,
     [](C& c, const ConfigLine& l) {
         if (!IsOn(l)) return;
         c.values.AUTOWHITELIST = true;
         LogMessage(kCfgLine, LOG_DEBUG, "Setting AUTOWHITELIST to ON");
     },
     "ON OFF", "OFF", "AUTOWHITELIST of the message",
     "The mail server's address-book and trusted-sender whitelists are checked.", W::kTwo},
    {"DAISYCHAIN", K::kText,
     [](C& c, const ConfigLine& l) {
         const std::string text = Cut(l.Word(1), kDaisyChainMax);
         c.values.process.DAISYCHAIN = text;
         LogMessage(kCfgLine, LOG_DEBUG, "Setting daisychain to %s.", text.c_str());
     },
     "text", "none", "the DAISYCHAIN text (process-wide)", "Shown in the diagnostics report only.", W::kTwo, 0,
     static_cast<std::int64_t>(kDaisyChainMax)},
    {"LOOSENSPAMHEADERS", K::kSwitch, [](C& c, const ConfigLine&) { c.values.process.LOOSENSPAMHEADERS = true; }, "ON",
     "OFF", "LOOSENSPAMHEADERS (process-wide, stays on)", "The last Message-ID form check is skipped.", W::kTwo},
    {"DECODE", K::kSwitch,
     [](C& c, const ConfigLine& l) {
         // The reverse of the other switches: decoding is on from the start, so only a line that
         // is not ON changes anything.
         if (!IsOn(l)) c.values.spam.DECODE = 0;
     },
     "OFF ON", "ON", "DECODE of the message", "OFF: the filter files see the message without decoding.", W::kTwo},
    {"SPAMID", K::kOwn, [](C&, const ConfigLine&) {}, "anything", "", "nothing", "Accepted for older files."},
    {"DOSENDERACTIONS", K::kSwitch,
     [](C& c, const ConfigLine& l) { SpamSwitch(c.values.spam.DOSENDERACTIONS, l, "DOSENDERACTIONS ON"); }, "ON OFF",
     "OFF", "DOSENDERACTIONS of the message", "The sender's action file is applied after the recipients'.", W::kTwo},
    {"PREWHITELIST", K::kSwitch, [](C& c, const ConfigLine& l) { SpamSwitch(c.values.spam.PREWHITELIST, l, ""); },
     "ON OFF", "OFF", "PREWHITELIST of the message",
     "WHITELIST entries of types from, ip and auth are checked before the tests run.", W::kTwo},
    {"WHITELISTEVERYONE", K::kText,
     [](C& c, const ConfigLine& l) {
         auto& s = c.values.spam;
         s.WHITELISTEVERYONE = Cut(l.Word(1), kWhitelistValueMax);
         LogMessage(kCfgLine, LOG_DEBUG, "CFG: Whitelist files whitelist every sender with %s",
                    s.WHITELISTEVERYONE.c_str());
     },
     "text", "everyone.invalid", "WHITELISTEVERYONE of the message",
     "A whitelist-file entry of this text whitelists every sender.", W::kTwo, 0,
     static_cast<std::int64_t>(kWhitelistValueMax)},
    {"HIDETESTS", K::kText,
     [](C& c, const ConfigLine& l) {
         std::string text(RestAfterWords(l.text, 1));
         ChompLine(text);
         // Replaces the list of an earlier HIDETESTS line, whereas XINHEADER and XOUTHEADER lines
         // add up.
         c.values.spam.HIDETESTS = Cut(text, kHideTestsMax);
     },
     "test names to the end of the line", "none", "HIDETESTS of the message",
     "Fired tests named here are left out of %TESTSFAILED%.", W::kValue},
    {"DOMAINWHITELISTS", K::kSwitch,
     [](C& c, const ConfigLine& l) { SpamSwitch(c.values.spam.DOMAINWHITELISTS, l, ""); }, "ON OFF", "OFF",
     "DOMAINWHITELISTS of the message", "Each recipient domain's whitelist.txt is checked.", W::kTwo},
    {"EVENTLOG", K::kSwitch, [](C& c, const ConfigLine&) { TurnOnEventLog(c); }, "ON", "OFF",
     "EVENTLOG (process-wide, stays on)", "Every message is reported to the event log.", W::kTwo},
};

// Joins the rows to the two hooks this file needs: otherLine receives lines whose first word no
// row knows, and stopped ends the read once the test table has failed.
constexpr ConfigFile<C> kGlobalCfg{.name = "global.CFG",
                                   .rows = kGlobalCfgRows,
                                   .kind = kCfgLine,
                                   .otherLine = TestLine,
                                   .stopped = [](const C& c) { return c.values.tableFailed; }};

}  // namespace

// The object is created on first use, which C++ makes thread-safe, and is never deleted, so code
// that runs during process exit can still use it.
SpamWardProcessSettings& SpamWardProcess() {
    static SpamWardProcessSettings* settings = new SpamWardProcessSettings();
    return *settings;
}

void SetTableAllocationFailHook(TableAllocationHook hook) { g_allocationFail = hook; }

// Adds kTestTableStep to the capacity for both the first allocation and later growth. On failure
// the tests already in the table and its capacity field are unchanged; the caller decides whether
// to drop them.
bool GrowTestTable(TestTable& table) {
    const int capacity = table.capacity + kTestTableStep;
    TableAllocationHook hook = g_allocationFail.load();
    // The hook gets the capacity asked for and makes the call fail by returning true, before any
    // memory is reserved.
    if (hook && hook(capacity)) return false;
    try {
        const auto size = static_cast<std::size_t>(capacity);
        // Reserving all lists up front means the appends in DefineTest need no new list memory
        // until capacity is reached.
        table.tests.reserve(size);
        table.recipientActions.reserve(size);
        table.globalActions.reserve(size);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    // Written only after every reserve succeeded. If a later one throws, an earlier list merely
    // has spare room, and the field still tells what all of them can hold.
    table.capacity = capacity;
    return true;
}

void FreeTestTable(TestTable& table) {
    // Assigning a new table resets the count and capacity along with the lists, so the next
    // GrowTestTable starts from the beginning.
    table = TestTable{};
}

int WhitelistTypeCode(std::string_view word) {
    for (std::size_t i = 0; i < std::size(kWhitelistWords); ++i)
        if (EqualsNoCase(word, kWhitelistWords[i])) return static_cast<int>(i) + 1;
    return 0;
}

// The number is a place in kActionWords ("ignore" is 1, "delete" is 17), not an ActionCode.
// TestLine only asks whether it is 0; use ParseActionWord to get a code.
int ActionWordIndex(std::string_view word) {
    for (std::size_t i = 0; i < std::size(kActionWords); ++i)
        if (EqualsNoCase(word, kActionWords[i])) return static_cast<int>(i) + 1;
    return 0;
}

// Codes start at 0, so only a negative result means an unknown word. A repeated definition such as
// "MYTEST filter x.txt" ends up here with "filter" as its action word, hence the hint about
// duplicates in the warning.
int ParseActionWord(std::string_view word) {
    int code = FindActionCode(word);
    if (code >= 0) return code;
    ConfigWarning(ConfigLogWriter::kLog, kCfgNotice, LOG_WARNING,
                  "Warning: misconfiguration in following line in configuration file ('%s' is not an ACTION). May be "
                  "a duplicate test definition?",
                  std::string(word).c_str());
    return LOG;
}

ConfigTable GlobalCfgTable() { return TableOf(kGlobalCfg); }

void CheckTestFiles(const TestTable& table) {
    for (const TestDefinition& t : table.tests) {
        if (EqualsNoCase(t.type, "filter")) {
            CheckFilterFile(t);
            continue;
        }
        // The types listed here only have their file opened, not read. Other types, external among
        // them, are passed over without a check.
        if (!EqualsNoCase(t.type, "ipfile") && !EqualsNoCase(t.type, "fromfile") &&
            !EqualsNoCase(t.type, "spamdomains"))
            continue;
        const std::string path = ConfiguredPath(t.argument);
        platform::TextReader file;
        // An empty path is reported without trying to open it.
        if (path.empty() || !file.Open(path))
            ReportTestFile(t, LOG_WARNING,
                           Format("Could not load %s file %s.", ToLowerAscii(t.type).c_str(), t.argument.c_str()),
                           path);
    }
}

// Wraps one line in the same set-up as a whole read. The caller's values are moved into r and are
// not usable until they are moved back.
void ParseSpamWardConfigLine(GlobalCfgValues& values, LoggingState& log, std::string_view line) {
    if (values.tableFailed) return;
    ConfigReadLog readLog(log);
    GlobalCfgRead r{std::move(values), log};
    ApplyConfigLine(kGlobalCfg, r, line);
    values = std::move(r.values);
    // Has to follow the move above, which would otherwise overwrite the text. It is replaced only
    // when this line began one, so a text from an earlier call stays.
    if (auto text = readLog.TakeBegunEventText()) values.process.eventText = std::move(text);
}

std::string DaisyChainValue() { return SpamWardProcess().DAISYCHAIN.Get(); }

GlobalCfgValues ReadSpamWardConfig(const std::string& path, LoggingState& log) {
    // Created before anything can change the log settings, because it puts them back when it goes
    // out of scope, on the early returns as well.
    ConfigReadLog readLog(log);
    GlobalCfgRead r{{}, log};
    platform::TextReader reader;
    // read stays false here, which is how the store learns that there is no file. std::move is
    // needed in these returns because r.values is a member, and a plain return would copy it.
    if (!reader.Open(path)) return std::move(r.values);
    r.values.read = true;
    bool allocated;
    {
        // The lock covers the first allocation only; the block ends before a failure is logged or
        // a line is read.
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        allocated = GrowTestTable(r.values.table);
    }
    if (!allocated) {
        TableFailed(r);
        return std::move(r.values);
    }
    ReadConfigLines(kGlobalCfg, r, reader, path);
    // Taken while readLog still exists, and before the values are moved out to the caller.
    r.values.process.eventText = readLog.TakeBegunEventText();
    return std::move(r.values);
}

namespace {

// What the file set beyond the message, each value on its own.
void StoreProcessValues(GlobalCfgProcess&& p, LoggingState& log) {
    // An empty optional means the file had no such line, and the value in force stays. Removing a
    // line from the file therefore does not reset a process-wide value until the process restarts
    // or something else sets it.
    if (p.spamLogPath) LogSettings().spamLogPath.Set(*p.spamLogPath);
    // The level that held during the read was put back when the read ended, so it is set again
    // here for the message.
    if (p.spamLevel) log.spamLevel = *p.spamLevel;
    if (p.spamLogOkOff) log.spamLogOk = 0;
    if (p.DnsServer) MailServer().DnsServer.Set(*p.DnsServer);
    if (p.DAISYCHAIN) SpamWardProcess().DAISYCHAIN.Set(*p.DAISYCHAIN);
    if (p.LOOSENSPAMHEADERS) SpamWardProcess().LOOSENSPAMHEADERS = 1;
    if (p.EVENTLOG) {
        LogSettings().EVENTLOG = 1;
        EnsureEventSource();
        // Must be asked before AllocEventText, after which a text may exist in either case.
        const bool hadText = log.eventText != nullptr;
        AllocEventText();
        // The lines logged during the read are added only to a text begun just now. The pointer is
        // tested again in case none could be had.
        if (!hadText && log.eventText && p.eventText) log.eventText->append(*p.eventText);
    }
}

}  // namespace

// Moves each part of v to its owner and returns 1 only when the spam tests can run. For a file
// that could not be opened it changes nothing but the component bit.
int StoreSpamWardConfig(GlobalCfgValues&& v, const SpamRun& s) {
    if (!v.read) {
        s.core.worker.installed &= ~kSpamWard;
        return 0;
    }
    // Done before the table is looked at, so the log, DNS and event settings of a file take effect
    // even when its test table failed.
    StoreProcessValues(std::move(v.process), s.core.log);
    s.spam = std::move(v.spam);
    s.run.whitelist = std::move(v.whitelist);
    s.hops.IPBYPASS = std::move(v.IPBYPASS);
    // Without a HOP line the message keeps the hop it already had; the same goes for HOPHIGH.
    if (v.HOP) s.hops.HOP = *v.HOP;
    if (v.HOPHIGH) s.hops.HOPHIGH = *v.HOPHIGH;
    if (v.SMDOMAINFWD) s.core.mailServer.SMDOMAINFWD = 1;
    if (v.AUTOWHITELIST) s.core.mailServer.AUTOWHITELIST = 1;
    s.run.table = std::move(v.table);
    // The table moved in above is the emptied one, so no half-filled list of tests is left in the
    // run.
    if (v.tableFailed) {
        s.run.tableFailed = 1;
        s.core.worker.installed &= ~kSpamWard;
        return 0;
    }
    // Has to come after both earlier steps: StoreProcessValues may have just turned the switch on,
    // and the assignment to s.spam replaced the whole structure. The process-wide value wins, so
    // once a file has turned it on, later messages have it too.
    s.spam.LOOSENSPAMHEADERS = SpamWardProcess().LOOSENSPAMHEADERS.load();
    return 1;
}

// Values the predicate accepts can be stored for later messages without another read. Whatever a
// row is to leave behind must therefore be in GlobalCfgValues; a change made only to the logging
// state would be missing whenever kept values are used.
int LoadSpamWardConfig(const SpamRun& run) {
    // With EVENTLOG ON the lines after it begin the message's own event text,
    // so such a file is read for each message; so is one whose test table
    // could not be had, which the next message may have.
    static ConfigValuesCache<GlobalCfgValues>* cache = new ConfigValuesCache<GlobalCfgValues>(
        [](const GlobalCfgValues& v) { return !v.process.EVENTLOG && !v.tableFailed; });
    LoggingState& log = run.core.log;
    return StoreSpamWardConfig(
        cache->Get(ProductPath("global.CFG"), [&log](const std::string& p) { return ReadSpamWardConfig(p, log); }),
        run);
}
