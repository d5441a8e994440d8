#include "spoolback/spoolback.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/pair_move.h"
#include "platform/registry.h"

namespace {

constexpr const char* kIMailGlobalKey = "software\\Ipswitch\\IMail\\Global";
constexpr const char* kSmarterMailKey = "Software\\Hollowbrook";
constexpr int kMoveRetries = 300;
constexpr int kMoveDelayMs = 100;

constexpr const char* kUsage[] = {
    "\n",
    "spoolback <Platform>  <ReleaseType> [<IpAddress>]\n",
    "   <Platform>\t : Imail Or smail\n\t",
    "       Where 'Imail' is for Imail\n",
    "             'smail' is for Smarter Mail\n",
    "   <ReleaseType> : All Or IP\n\t\tWhere All is to release all Emails\n\tIP is to release by IP address\n",
    "\t    If ReleaseType is IP then the IpAddress field is required field\n",
    "\t<IpAddress>\t  : Ip address \n",
    "Example: Imail platform and release by ip address where ip is 192.4.5.8\n",
    "\tspoolback imail ip 192.4.5.8\n",
};

void Print(std::string_view text) { platform::ConsoleWrite(text); }

// A held name "<IP>IP.<counter>.<own name>": the text before "IP.", the part
// up to the dot after the counter (shared by a message's files), and the
// file's own name.
struct HeldName {
    std::string ipText;
    std::string prefix;
    std::string ownName;
};

std::optional<HeldName> ParseHeldName(std::string_view name) {
    const std::size_t ip = FindNoCase(name, "IP.");
    if (ip == std::string_view::npos) return std::nullopt;
    const std::size_t dot = name.find('.', ip + 3);
    if (dot == std::string_view::npos || dot + 1 >= name.size()) return std::nullopt;
    const std::string_view own = name.substr(dot + 1);
    if (own == "." || own == "..") return std::nullopt;
    return HeldName{std::string(name.substr(0, ip)), std::string(name.substr(0, dot + 1)), std::string(own)};
}

// The spool root as a usable local folder: absolute, not the file-system
// root, without trailing separators; empty otherwise.
std::string UsableSpool(std::string_view configured) {
    if (configured.size() > kSpoolPathMax) return {};
    std::string path = platform::ToNativePath(configured);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!platform::IsAbsolutePath(path) || path == "/") return {};
    return path;
}

bool Locate(const std::string& spool, SpoolLocation& where) {
    if (spool.empty()) return false;
    where.spoolPath = spool;
    where.holdFolder = platform::JoinPath(spool, "spam", "hold2");
    return true;
}

bool IsDataFile(std::string_view name) {
    return name.size() >= 4 && EqualsNoCase(name.substr(name.size() - 4), ".eml");
}

struct FileMove {
    std::string from;
    std::string to;
};

// Moves a held message's files (the data file first): a data file with its
// envelope as a pair, the envelope last, as the mail server keys on it; when
// the envelope's move fails the data file goes back, so no message is split.
// Anything else moves file by file.
bool MoveHeld(const std::vector<FileMove>& moves) {
    if (moves.size() == 2 && IsDataFile(moves[0].from) && !IsDataFile(moves[1].from))
        return platform::MovePair({moves[1].from, moves[0].from}, {moves[1].to, moves[0].to},
                                  platform::PairOrder::kDataFirst, kMoveRetries, kMoveDelayMs)
            .ok;
    bool all = true;
    for (const FileMove& m : moves) all = platform::MoveFileRetry(m.from, m.to, kMoveRetries, kMoveDelayMs) && all;
    return all;
}

struct HeldMessage {
    std::string prefix;
    std::vector<std::string> names;
    std::vector<std::string> ownNames;
};

// The held messages of the folder that the release takes, in the order of
// the listing; within a message the data file comes first and the envelope,
// which the mail server keys on, last.
std::vector<HeldMessage> FindHeldMessages(const std::string& folder, int type, std::string_view ipAddress) {
    std::vector<HeldMessage> messages;
    for (const std::string& name : platform::ListFiles(folder, "*")) {
        const std::optional<HeldName> held = ParseHeldName(name);
        if (!held) continue;
        if (type == kReleaseByIp && !EqualsNoCase(held->ipText, ipAddress)) continue;
        if (platform::IsDir(platform::JoinPath(folder, name))) continue;
        auto it = std::find_if(messages.begin(), messages.end(),
                               [&](const HeldMessage& m) { return m.prefix == held->prefix; });
        if (it == messages.end()) {
            messages.push_back({held->prefix, {}, {}});
            it = std::prev(messages.end());
        }
        it->names.push_back(name);
        it->ownNames.push_back(held->ownName);
    }
    for (HeldMessage& m : messages) {
        for (std::size_t i = 1; i < m.names.size(); ++i) {
            if (!IsDataFile(m.ownNames[i])) continue;
            std::swap(m.names[i], m.names.front());
            std::swap(m.ownNames[i], m.ownNames.front());
            break;
        }
    }
    return messages;
}

void PrintUsage() {
    for (const char* piece : kUsage) Print(piece);
}

int SyntaxError() {
    Print("\nThe syntax of the command is incorrect.\n");
    return 1;
}

void SpoolNotFound() {
    Print("Did not find the Spool directory path\n");
    Print("Make sure you select the correct product\n");
}

int ExitCode(ReleaseResult result) {
    return result == ReleaseResult::kAllMoved || result == ReleaseResult::kNothingFound ? 0 : 1;
}

bool Succeeded(ReleaseResult result) {
    return result == ReleaseResult::kAllMoved || result == ReleaseResult::kSomeFailed;
}

int RunMenu() {
    for (;;) {
        Print("\nSelect the Platform.\n");
        Print("1.   Imail\n");
        Print("2.   SmarterMail\n");
        Print("E.   Exit\n");
        const std::optional<char> key = platform::ConsoleReadKey();
        if (!key || *key == 'E' || *key == 'e') return 0;
        if (*key != '1' && *key != '2') {
            Print("\nIncorrect Platform\n");
            continue;
        }
        SpoolLocation where;
        if (!FindSpoolDir(*key == '1' ? kPlatformIMail : kPlatformSmarterMail, where)) {
            SpoolNotFound();
            continue;
        }
        Print("Select the release type\n");
        Print("1.   ALL\n");
        Print("2.   IP\n");
        const std::optional<char> type = platform::ConsoleReadKey();
        if (!type) return 0;
        int code = 0;
        if (*type == '1') {
            ReleaseResult result = ReleaseHeldFiles(where, kReleaseAll, "");
            if (Succeeded(result)) Print("\nRename and Move ALL");
            code = ExitCode(result);
        } else if (*type == '2') {
            Print("\nEnter IP Address:  ");
            const std::optional<std::string> ip = platform::ConsoleReadWord(kIpAddressMax);
            if (!ip) return 0;
            ReleaseResult result = ReleaseHeldFiles(where, kReleaseByIp, *ip);
            if (Succeeded(result)) Print("ReName and Move using Ip address");
            code = ExitCode(result);
        }
        Print("\nPress any key to Exit.\n");
        platform::ConsoleReadKey();
        return code;
    }
}

}  // namespace

bool FindSpoolDir(int platform, SpoolLocation& where) {
    if (platform == kPlatformIMail) {
        const auto value = platform::registry::GetString(kIMailGlobalKey, "SpoolDir");
        return value && Locate(UsableSpool(*value), where);
    }
    if (platform == kPlatformSmarterMail) {
        const auto configPath = platform::registry::GetString(kSmarterMailKey, "MailConfigFilePath");
        if (!configPath) return false;
        const auto text = platform::ReadFile(platform::ToNativePath(*configPath));
        if (!text) return false;
        const std::string tag = "<spoolPath>";
        const std::size_t start = text->find(tag);
        if (start == std::string::npos) return false;
        const std::size_t from = start + tag.size();
        const std::size_t end = text->find("</", from);
        if (end == std::string::npos) return false;
        return Locate(UsableSpool(std::string_view(*text).substr(from, end - from)), where);
    }
    Print("\nUndefine Platform Type.\n");
    return false;
}

ReleaseResult ReleaseHeldFiles(const SpoolLocation& where, int type, std::string_view ipAddress) {
    const std::vector<HeldMessage> messages = FindHeldMessages(where.holdFolder, type, ipAddress);
    if (messages.empty()) {
        Print("\nDid not find any file\n");
        return ReleaseResult::kNothingFound;
    }
    bool failed = false;
    for (const HeldMessage& m : messages) {
        std::vector<FileMove> moves;
        for (std::size_t i = 0; i < m.names.size(); ++i) {
            FileMove move{platform::JoinPath(where.holdFolder, m.names[i]),
                          platform::JoinPath(where.spoolPath, m.ownNames[i])};
            // A taken name stops the release before any file of the message moves.
            if (platform::Exists(move.to) || !platform::Exists(move.from)) {
                Print("\nFile can not be moved.\n");
                return ReleaseResult::kStopped;
            }
            moves.push_back(std::move(move));
        }
        if (!MoveHeld(moves)) {
            Print("\nMoving Fail\n");
            failed = true;
        }
    }
    return failed ? ReleaseResult::kSomeFailed : ReleaseResult::kAllMoved;
}

int RunReleaseTool(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return RunMenu();
    const std::string& first = arguments[0];
    if (EqualsNoCase(first, "-v")) {
        Print(std::string("\nVersion:   ") + kSpoolbackVersion + "\n");
        return 0;
    }
    if (EqualsNoCase(first, "-h") || EqualsNoCase(first, "-help")) {
        PrintUsage();
        return 0;
    }
    int platform = 0;
    if (EqualsNoCase(first, "IMail"))
        platform = kPlatformIMail;
    else if (EqualsNoCase(first, "Smail"))
        platform = kPlatformSmarterMail;
    else
        return SyntaxError();
    if (arguments.size() < 2) return SyntaxError();
    int type = 0;
    std::string ip;
    if (EqualsNoCase(arguments[1], "all")) {
        type = kReleaseAll;
    } else if (EqualsNoCase(arguments[1], "ip")) {
        if (arguments.size() < 3) return SyntaxError();
        type = kReleaseByIp;
        ip = arguments[2].substr(0, kIpAddressMax);
    } else {
        return SyntaxError();
    }
    SpoolLocation where;
    if (!FindSpoolDir(platform, where)) {
        SpoolNotFound();
        return 1;
    }
    return ExitCode(ReleaseHeldFiles(where, type, ip));
}
