/*
 * Locates the mail server's configuration through a registry value, copies selected tag values
 * into the process-wide MailServer() settings, and answers whether a domain is local or forwarded.
 * ReadMailConfigPath has to run before the domain look-ups and the XML check, because it stores
 * the paths and the list dialect they read. LoadInfoFromXML calls it first, then fills the
 * settings and derives the spool folders. Look-ups go through a cached domain list that carries
 * its own answers, so a changed file brings fresh answers with it. The inner readers return 1 for
 * success, while LoadMailServerInfo and its caller return 0 for it.
 */
#include "message/mailserver.h"

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "message/config_file.h"
#include "message/context.h"
#include "message/log.h"
#include "message/strings.h"
#include "platform/file_cache.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/textfile.h"
#include "spool/spool_names.h"

namespace {

// Line lengths the readers take at once; a longer line is looked at in pieces.
constexpr std::size_t kDomainListLine = 499;
constexpr std::size_t kDialectLine = 255;

// Ties a configuration tag to the settings member that receives its text. The label serves the
// debug log alone.
struct TagRow {
    const char* tag;
    SharedText MailServerSettings::*field;
    const char* label;
    std::size_t width;  // including the closing zero of the original field
};

// The spool row's width of 252 is repeated as a literal where LoadInfoFromXML calls
// UsableSpoolDirectory; change both together.
const TagRow kTagRows[] = {
    {"<hostName>", &MailServerSettings::HostName, "Host Name: ", 256},
    {"<dns1>", &MailServerSettings::DnsServer, "DNS Server: ", 128},
    {"<runExecutableOnSpoolMessages>", &MailServerSettings::RunExecutable, "Run Exec: ", 256},
    {"<spoolExecutableCmdLine>", &MailServerSettings::SpoolExecutableCmdLine, "Mailvet: ", 252},
    {"<rootMailPath>", &MailServerSettings::RootMailPath, "Mail Path: ", 252},
    {"<spoolPath>", &MailServerSettings::SpoolPath, "Spool Path: ", 252},
    {"<logPath>", &MailServerSettings::LogPath, "Log Path: ", 252},
};

// The spool folder: shorter than its field of `width` characters.
std::string UsableSpoolDirectory(const std::string& configured, std::size_t width) {
    return spool::UsableSpoolRoot(configured, width - 1);
}

// The text between the double quotes that follow position `from`.
bool QuotedAfter(const std::string& line, std::size_t from, std::string& value) {
    // On failure value keeps its former content. An empty pair of quotes counts as found and gives
    // an empty value.
    std::size_t open = line.find('"', from);
    if (open == std::string::npos) return false;
    std::size_t close = line.find('"', open + 1);
    if (close == std::string::npos) return false;
    value = line.substr(open + 1, close - open - 1);
    return true;
}

using TextPieces = std::vector<std::string>;

// What one look-up of a domain found.
struct DomainAnswer {
    // 0 when the domain is not listed, 1 when its own element matched, 2 when it was reached
    // through an alias.
    int result = 0;
    std::string canonical;
    std::string folder;
};

// The domain list is looked up several times for each message and changes
// seldom: its pieces (as ReadLine cuts them) are kept per file stamp, with
// the answers already worked out from them, by dialect and domain.
struct DomainList {
    // Filled before the list is shared and not changed afterwards, so it is read without the
    // mutex; the mutex guards answers alone.
    TextPieces pieces;
    mutable std::mutex mutex;
    // Mutable because callers hold the list through a pointer to const. Keys keep the caller's
    // letter case, so two spellings of one domain take two entries with equal answers.
    mutable std::unordered_map<std::string, DomainAnswer> answers;
};

// Senders' domains are as many as the mail brings: past this many answers
// the kept ones are dropped and gathered again.
constexpr std::size_t kMaxDomainAnswers = 4096;

// Null when the file cannot be read.
std::shared_ptr<const DomainList> ReadDomainList(const std::string& path) {
    // Allocated once and never freed, so the cache stays usable for threads still running while
    // the process shuts down.
    static platform::FileCache<DomainList>* cache = new platform::FileCache<DomainList>(16);
    return cache
        ->Get(path,
              [](const std::string& resolved) -> std::shared_ptr<const DomainList> {
                  platform::TextReader reader;
                  // The null pointer travels up to LookupDomain, which reports it as a list that
                  // was not opened.
                  if (!reader.Open(resolved)) return nullptr;
                  auto list = std::make_shared<DomainList>();
                  while (auto piece = reader.ReadLine(kDomainListLine)) list->pieces.push_back(std::move(*piece));
                  return list;
              })
        .value;
}

// Walks the pieces once and stops at the first matching domain element. In dialect 1, looking up
// b.com with the pieces <DomainAlias name="b.com" domain="a.com"> and <Domain name="a.com"
// directory="x"> first swaps the pattern to a.com and sets found to 2; the second piece then
// matches, giving result 2, canonical a.com and folder x.
DomainAnswer AnswerFromPieces(const TextPieces& pieces, std::string_view domain, bool dialect1) {
    DomainAnswer answer;
    std::string& canonical = answer.canonical;
    std::string& folder = answer.folder;
    std::size_t next = 0;
    auto readPiece = [&]() -> std::optional<std::string> {
        if (next >= pieces.size()) return std::nullopt;
        return pieces[next++];
    };
    // The dialects differ in how the name attribute is spelled. The second directory marker lacks
    // the equals sign, which does no harm because QuotedAfter skips ahead to the next quote.
    const std::string marker = dialect1 ? "<Domain name=" : "<Domain d2p1:name=";
    const std::string directoryMarker = dialect1 ? "directory=" : "d2p1:directory";
    // Both quotes belong to the pattern, so a search for a.com matches neither xa.com nor
    // a.com.au.
    auto elementPattern = [&](std::string_view name) { return marker + "\"" + std::string(name) + "\""; };

    std::string domainPattern = elementPattern(domain);
    std::string secondPattern;
    // Dropping the five characters of "mail." lets mail.example.com match an element for
    // example.com. This second pattern stays in force even after an alias has replaced the first.
    if (StartsWithNoCase(domain, "mail.")) secondPattern = elementPattern(domain.substr(5));
    const std::string aliasPattern = dialect1 ? "<DomainAlias name=\"" + std::string(domain) + "\""
                                              : "<name>" + std::string(domain) + "</name>";

    int found = 1;
    bool lookForAlias = true;
    int result = 0;
    while (auto piece = readPiece()) {
        std::string line = std::move(*piece);
        // Aliases count only ahead of the first domain element. This test comes before the alias
        // test, so a piece holding both is treated as a domain.
        if (lookForAlias && FindNoCase(line, marker) != std::string::npos) lookForAlias = false;
        if (lookForAlias && FindNoCase(line, aliasPattern) != std::string::npos) {
            std::string aliased;
            bool named = false;
            if (dialect1) {
                std::size_t at = FindNoCase(line, "domain=");
                // The 7 is the length of "domain=", so the quotes searched for are those of the
                // alias's target.
                named = at != std::string::npos && QuotedAfter(line, at + 7, aliased);
            } else if (auto following = readPiece()) {
                // In this dialect the target stands in the piece after the alias name, between the
                // first > and the next <: <domain>a.com</domain> gives a.com. Overwriting line
                // also means the domain test below looks at this following piece.
                line = std::move(*following);
                std::size_t gt = line.find('>');
                // A missing > is carried over into lt, so the single test below covers both
                // characters.
                std::size_t lt = gt == std::string::npos ? gt : line.find('<', gt + 1);
                if (lt != std::string::npos) {
                    aliased = line.substr(gt + 1, lt - gt - 1);
                    named = true;
                }
            }
            // When no target could be read, the original pattern and the alias search both stay in
            // force for the remaining pieces.
            if (named) {
                domainPattern = elementPattern(aliased);
                found = 2;
                lookForAlias = false;
            }
        }
        if (FindNoCase(line, domainPattern) != std::string::npos ||
            (!secondPattern.empty() && FindNoCase(line, secondPattern) != std::string::npos)) {
            // Takes the first quoted text of the piece, which gives the name as the list spells it
            // rather than as the caller asked for it.
            QuotedAfter(line, 0, canonical);
            std::size_t at = FindNoCase(line, directoryMarker);
            std::string directory;
            // The directory must stand in the same piece as the name. Without it the domain still
            // counts as found, with an empty folder.
            if (at != std::string::npos && QuotedAfter(line, at + directoryMarker.size(), directory))
                folder = platform::ToNativePath(directory);
            result = found;
            break;
        }
    }
    answer.result = result;
    return answer;
}

}  // namespace

// Clears folder on every call, but canonical only once the list could be read. Holding the shared
// pointer keeps this version of the list alive even if the cache replaces it during the look-up.
int LookupDomain(std::string_view domain, std::string& canonical, std::string& folder, bool* opened) {
    folder.clear();
    const std::shared_ptr<const DomainList> list = ReadDomainList(MailServer().DomainListPath.Get());
    // Lets the caller tell an unreadable list from an unlisted domain, since both return 0.
    if (opened) *opened = list != nullptr;
    if (!list) return 0;
    canonical.clear();
    if (domain.empty()) return 0;
    // The dialect is stored apart from the cached list and can be set again while the same list
    // stays cached, so it has to be part of the key.
    const bool dialect1 = MailServer().DomainListDialect.load() == 1;
    const std::string key = (dialect1 ? "1:" : "0:") + std::string(domain);
    {
        std::lock_guard<std::mutex> lock(list->mutex);
        if (auto kept = list->answers.find(key); kept != list->answers.end()) {
            canonical = kept->second.canonical;
            folder = kept->second.folder;
            return kept->second.result;
        }
    }
    // Worked out without the lock, so a long scan does not hold up other look-ups. Two threads may
    // do the same work; emplace then keeps the first answer, and both come from the same pieces.
    DomainAnswer answer = AnswerFromPieces(list->pieces, domain, dialect1);
    canonical = answer.canonical;
    folder = answer.folder;
    const int result = answer.result;
    std::lock_guard<std::mutex> lock(list->mutex);
    // Clearing happens before the insert, so the map never exceeds the limit: with 4096 answers
    // kept, the next new one is left alone in it.
    if (list->answers.size() >= kMaxDomainAnswers) list->answers.clear();
    list->answers.emplace(key, std::move(answer));
    return result;
}

// Created at the first call and never destroyed, so references to it stay valid until the process
// ends.
MailServerSettings& MailServer() {
    static MailServerSettings* settings = new MailServerSettings();
    return *settings;
}

// A case-sensitive text search for the first occurrence, not an XML parse: <hostName>mx</hostName>
// gives mx, but an opening tag with attributes is not found. The value is neither trimmed nor
// freed of entities, and stays unchanged on failure.
bool FindTagValue(std::string_view text, std::string_view tag, std::string& value) {
    if (tag.size() < 2) return false;
    std::size_t open = text.find(tag);
    if (open == std::string_view::npos) return false;
    std::size_t start = open + tag.size();
    // Dropping the leading < turns <dns1> into </dns1>. The size check above keeps substr(1)
    // within the tag.
    std::string closing = "</" + std::string(tag.substr(1));
    std::size_t close = text.find(closing, start);
    if (close == std::string_view::npos) return false;
    value.assign(text.substr(start, close - start));
    return true;
}

// Returns 1 when the registry value is usable and the domain list beside the configuration file
// opens. The configuration file itself is not opened here.
int ReadMailConfigPath(std::string& path) {
    auto value = platform::registry::GetString(kMailServerRegistryKey, kMailConfigValueName);
    if (!value || value->empty() || value->size() > kMaxConfigPathLength) return 0;
    // Set before the list is tried, so that after a failure ConfigPathProblem can tell a missing
    // registry value from a missing file.
    path = *value;
    auto& ms = MailServer();
    ms.ConfigFilePath.Set(path);
    std::string native = platform::ToNativePath(path);
    std::string listPath = platform::JoinPath(platform::DirName(native), kDomainListName);
    ms.DomainListPath.Set(listPath);

    platform::TextReader reader;
    if (!reader.Open(listPath)) return 0;
    reader.ReadLine(kDialectLine);
    auto second = reader.ReadLine(kDialectLine);
    // The second piece read decides: with <DomainList> in it the dialect is 1, otherwise 0, also
    // when the file has no second line.
    ms.DomainListDialect = (second && second->find("<DomainList>") != std::string::npos) ? 1 : 0;
    return 1;
}

namespace {

// Why the mail server's settings could not be read, as the start-up failure names it.
std::string ConfigPathProblem(const std::string& configPath) {
    // The checks follow the steps of ReadMailConfigPath: an empty path means it stopped at the
    // registry value, and when the configuration file exists the domain list is what failed to
    // open.
    if (configPath.empty())
        return Format("Cannot find SmarterMail configuration file: no %s value under %s in the %s",
                      kMailConfigValueName, kMailServerRegistryKey, platform::registry::StoreDescription().c_str());
    if (!platform::Exists(platform::ToNativePath(configPath)))
        return "Cannot find SmarterMail configuration file " + configPath;
    return "Cannot find " + std::string(kDomainListName) + " beside the SmarterMail configuration file: " +
           MailServer().DomainListPath.Get();
}

}  // namespace

// Returns 1 on success, 0 on failure; problem may be null. Settings are stored as their tags are
// read, so a later refusal of the spool path leaves the other values in place.
int LoadInfoFromXML(std::string* problem) {
    std::string configPath;
    if (!ReadMailConfigPath(configPath)) {
        if (problem) *problem = ConfigPathProblem(configPath);
        ConsolePrint("Cannot find SmarterMail configuration file. Was the install run on this machine?\n");
        LogMessage(kLogSpam | kSortNotice, LOG_ERROR,
                   "Cannot find SmarterMail configuration file. Was the install run on this machine?.");
        return 0;
    }
    // A file that cannot be read is a failure, never an empty configuration.
    auto text = platform::ReadFile(platform::ToNativePath(configPath));
    if (!text) {
        if (problem)
            *problem = (platform::Exists(platform::ToNativePath(configPath)) ? "Cannot read SmarterMail configuration file "
                                                                            : "Cannot find SmarterMail configuration file ") +
                       configPath;
        ConsolePrint("SmarterMail configuration file not found\n");
        return 0;
    }
    auto& ms = MailServer();
    bool spoolTooLong = false;
    for (const TagRow& row : kTagRows) {
        std::string value;
        // A tag that is absent leaves the setting with the value it had before.
        if (!FindTagValue(*text, row.tag, value)) continue;
        // A width of 128 admits 127 characters; anything longer is cut to 127.
        if (value.size() >= row.width) {
            // A cut path would name another folder: the spool path is refused instead.
            if (row.field == &MailServerSettings::SpoolPath) {
                // Skipping the store leaves an earlier SpoolPath in the settings. The flag keeps
                // that old value from being used below.
                spoolTooLong = true;
                continue;
            }
            value.resize(row.width - 1);
        }
        (ms.*row.field).Set(value);
    }
    int rowNumber = 0;
    for (const TagRow& row : kTagRows) {
        // Runs after the storing loop, so the log shows the values in force, including cut ones
        // and those kept from before.
        LogSpamDebug("tag %d [%s][%s][%s]", rowNumber++, row.tag, row.label, (ms.*row.field).Get().c_str());
    }
    std::string root = ms.RootMailPath.Get();
    bool rootEnds = !root.empty() && (root.back() == '\\' || root.back() == '/');
    LogSpamDebug("DomainsPath [%s%sDomains]", root.c_str(), rootEnds ? "" : "\\");

    // Without a usable spool path the spool would become the file-system root.
    std::string spool = spoolTooLong ? std::string() : UsableSpoolDirectory(ms.SpoolPath.Get(), 252);
    if (spool.empty()) {
        if (problem) *problem = "No usable spool path in SmarterMail configuration file " + configPath;
        ConsolePrint("SmarterMail configuration file has no usable spool path\n");
        LogMessage(kLogSpam | kSortNotice, LOG_ERROR, "No usable spool path in SmarterMail configuration file %s",
                   configPath.c_str());
        return 0;
    }
    // Set only after the path was accepted, and both from the accepted form rather than from the
    // configured text.
    ms.SpoolDirectory.Set(spool);
    ms.ProcDirectory.Set(::spool::ProcFolderOf(spool));
    return 1;
}

// Turns the result around: 0 means loaded, 1 means failed.
int LoadMailServerInfo(std::string* problem) {
    if (LoadInfoFromXML(problem)) {
        MailServer().CopyAllAccount.Set("no_copyall_account");
        return 0;
    }
    LogMessage(kLogSpam | kSortNotice, LOG_ERROR, "LoadInfoFromXML return FALSE");
    return 1;
}

namespace {

// Gives the line around offset at, without its line ending. In "ab\ncd\r\n" offset 4 finds the
// break at 2 and the next at 6, cuts out "cd\r" and returns "cd". Searching back from at - 1 makes
// a line break belong to the line it ends.
std::string_view LineOf(std::string_view text, std::size_t at) {
    std::size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Bytes from 0x80 up are accepted, so UTF-8 names pass without being decoded.
bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

struct XmlProblem {
    // Byte offset into the checked text; CheckMailConfigXml turns it into a line number.
    std::size_t at = 0;
    std::string what;
};

// The first reason why text is no well-formed XML document: its tags must
// nest and close, comments, processing instructions and CDATA sections end,
// attribute values stand in quotes.
std::optional<XmlProblem> XmlWellFormedProblem(std::string_view text) {
    struct Open {
        std::string name;
        std::size_t at;
    };
    // Stack of the elements not yet closed. Each keeps the offset of its opening tag, so an
    // unclosed one is reported where it began.
    std::vector<Open> open;
    bool root = false;
    std::size_t i = 0;
    // Moves i past the end mark, or reports the construct at its starting offset when the mark is
    // missing.
    auto skipTo = [&](std::string_view end, const char* what) -> std::optional<XmlProblem> {
        const std::size_t found = text.find(end, i);
        if (found == std::string_view::npos) return XmlProblem{i, std::string(what) + " does not end"};
        i = found + end.size();
        return std::nullopt;
    };
    while (i < text.size()) {
        const std::size_t lt = text.find('<', i);
        if (lt == std::string_view::npos) break;
        i = lt;
        std::optional<XmlProblem> problem;
        // The longer openings must be tested before the plain <!, or a comment or CDATA section
        // would be taken for a declaration and end at its first >.
        if (text.substr(i, 4) == "<!--") {
            problem = skipTo("-->", "a comment");
        } else if (text.substr(i, 9) == "<![CDATA[") {
            problem = skipTo("]]>", "a CDATA section");
        } else if (text.substr(i, 2) == "<?") {
            problem = skipTo("?>", "a processing instruction");
        } else if (text.substr(i, 2) == "<!") {
            problem = skipTo(">", "a declaration");
        } else {
            const bool closing = text.substr(i, 2) == "</";
            std::size_t p = i + (closing ? 2 : 1);
            const std::size_t nameStart = p;
            while (p < text.size() && IsNameChar(text[p])) ++p;
            const std::string name(text.substr(nameStart, p - nameStart));
            if (name.empty()) return XmlProblem{lt, "a tag without a name"};
            // Holds the quote character that opened the current attribute value, or 0 outside one.
            // In <a b="x>y"> the first > is therefore passed over, and a quote of the other kind
            // inside the value is plain text.
            char quote = 0;
            while (p < text.size() && (quote || text[p] != '>')) {
                if (quote) {
                    if (text[p] == quote) quote = 0;
                } else if (text[p] == '"' || text[p] == '\'') {
                    quote = text[p];
                } else if (text[p] == '<') {
                    // A < outside quotes shows that the previous tag lacks its >. Reporting it
                    // here points at that tag instead of running on into later ones.
                    return XmlProblem{lt, "the tag <" + name + " does not end"};
                }
                ++p;
            }
            if (p >= text.size()) return XmlProblem{lt, "the tag <" + name + " does not end"};
            // A slash right before the > marks an element without content, which is not pushed
            // because no closing tag will follow.
            const bool empty = !closing && text[p - 1] == '/';
            i = p + 1;
            if (closing) {
                if (open.empty()) return XmlProblem{lt, "</" + name + "> closes no open tag"};
                // Closing tags must match the innermost open element: <a><b></a> is reported at
                // </a> as closing <b>.
                if (open.back().name != name)
                    return XmlProblem{lt, "</" + name + "> closes <" + open.back().name + ">"};
                open.pop_back();
            } else if (!empty) {
                if (open.empty() && root) return XmlProblem{lt, "a second root element <" + name + ">"};
                open.push_back({name, lt});
                root = true;
            }
        }
        if (problem) return problem;
    }
    // The innermost unclosed element is the one named, though outer ones may be open too.
    if (!open.empty()) return XmlProblem{open.back().at, "<" + open.back().name + "> is never closed"};
    if (!root) return XmlProblem{0, "no element"};
    return std::nullopt;
}

}  // namespace

// Only reports; no setting changes. A path not yet set or a file that cannot be read ends it
// silently.
void CheckMailConfigXml() {
    const std::string path = platform::ToNativePath(MailServer().ConfigFilePath.Get());
    if (path.empty()) return;
    const auto text = platform::ReadFile(path);
    if (!text) return;
    const std::optional<XmlProblem> problem = XmlWellFormedProblem(*text);
    if (!problem) return;
    const std::string_view before = std::string_view(*text).substr(0, problem->at);
    const int line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    const std::string lineText(LineOf(*text, problem->at));
    ConfigPlace place(path, line, lineText);
    ConfigMistake("The SmarterMail configuration file does not parse: %s; its values are read as they stand",
                  problem->what.c_str());
}

int LoadMailServerInfoOrFail() {
    std::string problem;
    if (LoadMailServerInfo(&problem) == 0) return 0;
    return ReportStartupFailure(problem.empty() ? std::string("Cannot find SmarterMail configuration file") : problem);
}

// Returns the result of LookupDomain: 0, 1 or 2. The message's DomainFolder is replaced only when
// the domain was found with a directory; otherwise it keeps its value.
int CheckLocalDomain(MessagePaths& paths, std::string_view domain, std::string& canonical) {
    LogSpamDebug("Cheking the Domain");
    bool opened = false;
    std::string folder;
    int result = LookupDomain(domain, canonical, folder, &opened);
    if (!opened) return 0;
    if (result && !folder.empty()) paths.DomainFolder = folder;
    LogSpamDebug("Complete checking domain");
    return result;
}

int IsForwardedDomain(std::string_view domain, std::string& out) {
    std::string listPath = MailServer().DomainListPath.Get();
    // An empty domain must stop here, because its pattern <domain></domain> would match an empty
    // element.
    if (listPath.empty() || domain.empty()) return 0;
    platform::TextReader reader;
    // Asked for each recipient: the file's text is kept until it changes.
    if (!reader.OpenCached(platform::JoinPath(platform::DirName(listPath), kDomainForwardingName))) return 0;
    // Letter case is ignored, but the whole element has to stand within one piece of a line to be
    // found.
    const std::string pattern = "<domain>" + std::string(domain) + "</domain>";
    while (auto line = reader.ReadLine(kDomainListLine)) {
        if (FindNoCase(*line, pattern) != std::string::npos) {
            // Receives the domain as the caller wrote it, not as the file spells it, and stays
            // untouched when there is no match.
            out.assign(domain);
            return 1;
        }
    }
    return 0;
}
