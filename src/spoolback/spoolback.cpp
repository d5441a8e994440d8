/*
 * Releases held mail from the second hijack hold folder into the spool root, either all of it or
 * that of one IP address. RunReleaseTool takes the choice from the arguments, or from RunMenu when
 * there are none. Either way FindSpoolDir must first fill a SpoolLocation, which ReleaseHeldFiles
 * then works from, message by message. The ReleaseResult it returns decides the exit code.
 */
#include "spoolback/spoolback.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "spool/held_names.h"
#include "spool/spool_moves.h"
#include "spool/spool_names.h"

namespace {

constexpr const char* kIMailGlobalKey = "software\\Ipswitch\\IMail\\Global";
constexpr const char* kSmarterMailKey = "Software\\Hollowbrook";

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

// The spool root as a usable local folder: absolute, not the file-system
// root, without trailing separators; empty otherwise.
std::string UsableSpool(std::string_view configured) { return spool::UsableSpoolRoot(configured, kSpoolPathMax); }

// Fills both paths or, for an empty root, leaves `where` untouched. Root /s gives the hold folder
// /s/spam/hold2.
bool Locate(const std::string& root, SpoolLocation& where) {
    if (root.empty()) return false;
    where.spoolPath = root;
    where.holdFolder = spool::HijackHoldFolderIn(spool::SpamHoldBaseOf(root), 2);
    return true;
}

// The held messages of the folder that the release takes, in the order of
// the listing; within a message the data file comes first and the envelope,
// which the mail server keys on, last.
std::vector<spool::HeldGroup> FindHeldMessages(const std::string& folder, int type, std::string_view ipAddress) {
    std::vector<spool::HeldGroup> messages = spool::ListHeldGroups(folder);
    // Addresses are compared as text, not as numbers or ranges: 192.4.5 does not select 192.4.5.8.
    // For any other type the list stays whole and ipAddress is not read.
    if (type == kReleaseByIp)
        std::erase_if(messages, [&](const spool::HeldGroup& m) { return !EqualsNoCase(m.ipText, ipAddress); });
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

// An empty hold folder is no error for a calling script: it exits with 0, as a full release does.
// Some failed moves or a stopped release give 1.
int ExitCode(ReleaseResult result) {
    return result == ReleaseResult::kAllMoved || result == ReleaseResult::kNothingFound ? 0 : 1;
}

// Tells the menu whether the release got through its whole list, failures included. kSomeFailed
// therefore prints the closing line and still exits with 1.
bool Succeeded(ReleaseResult result) {
    return result == ReleaseResult::kAllMoved || result == ReleaseResult::kSomeFailed;
}

// A wrong platform key or a spool that is not found starts the questions again; once a release
// type is read, the menu runs at most one release and returns.
int RunMenu() {
    for (;;) {
        Print("\nSelect the Platform.\n");
        Print("1.   Imail\n");
        Print("2.   SmarterMail\n");
        Print("E.   Exit\n");
        const std::optional<char> key = platform::ConsoleReadKey();
        // No key at all also ends the menu, so the loop does not go round without input.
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
        // Stays 0 when the key is neither 1 nor 2: nothing is released and the menu ends.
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
        // The registry holds only the path of the configuration file; the spool folder is read out
        // of that file's text.
        if (!configPath) return false;
        const auto text = platform::ReadFile(platform::ToNativePath(*configPath));
        if (!text) return false;
        const std::string tag = "<spoolPath>";
        // A plain text search, not an XML parse: the first tag spelled exactly so counts, and the
        // value runs to the next closing tag. The tag has 11 characters, so found at 40 its value
        // starts at 51.
        const std::size_t start = text->find(tag);
        if (start == std::string::npos) return false;
        const std::size_t from = start + tag.size();
        const std::size_t end = text->find("</", from);
        if (end == std::string::npos) return false;
        // The view points into *text, which outlives the call; UsableSpool returns a string of its
        // own.
        return Locate(UsableSpool(std::string_view(*text).substr(from, end - from)), where);
    }
    Print("\nUndefine Platform Type.\n");
    return false;
}

ReleaseResult ReleaseHeldFiles(const SpoolLocation& where, int type, std::string_view ipAddress) {
    // The list is taken once, so mail held after this point waits for the next run.
    const std::vector<spool::HeldGroup> messages = FindHeldMessages(where.holdFolder, type, ipAddress);
    if (messages.empty()) {
        Print("\nDid not find any file\n");
        return ReleaseResult::kNothingFound;
    }
    bool failed = false;
    for (const spool::HeldGroup& m : messages) {
        std::vector<std::string> from, to;
        // Goes through all names of the message before its first move, so a clash on the second
        // file leaves the first one in the hold folder too.
        for (std::size_t i = 0; i < m.names.size(); ++i) {
            from.push_back(platform::JoinPath(where.holdFolder, m.names[i]));
            to.push_back(platform::JoinPath(where.spoolPath, m.ownNames[i]));
            // A taken name stops the release before any file of the message moves.
            if (platform::Exists(to.back()) || !platform::Exists(from.back())) {
                Print("\nFile can not be moved.\n");
                // Ends the whole release, not just this message: those before it are already in
                // the spool, those after it stay held.
                return ReleaseResult::kStopped;
            }
        }
        // One message that fails does not keep the others back. The policy allows 300 further
        // attempts 100 ms apart, so a file that stays locked can take about 30 seconds. The last
        // argument matters for messages that are no plain pair: their remaining files are still
        // tried after a failure.
        if (!spool::MoveHeld(from, to, spool::kHeldMoveRetry, true).ok) {
            Print("\nMoving Fail\n");
            failed = true;
        }
    }
    return failed ? ReleaseResult::kSomeFailed : ReleaseResult::kAllMoved;
}

int RunReleaseTool(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return RunMenu();
    const std::string& first = arguments[0];
    // The options count only as the first argument; after a platform name they would be read as a
    // release type.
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
    // The syntax is checked in full before the registry or the spool is touched, so "imail ip"
    // without an address changes nothing and exits with 1. Arguments beyond those needed are
    // ignored.
    if (arguments.size() < 2) return SyntaxError();
    int type = 0;
    std::string ip;
    if (EqualsNoCase(arguments[1], "all")) {
        type = kReleaseAll;
    } else if (EqualsNoCase(arguments[1], "ip")) {
        if (arguments.size() < 3) return SyntaxError();
        type = kReleaseByIp;
        // An overlong address is cut, not refused, to the limit that the menu also passes when it
        // reads one.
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
