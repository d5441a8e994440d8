#pragma once
// spoolback: the console tool that moves messages held for good by the
// hijack control (the folder spam/hold2 of the spool) back into the spool
// root of IMail or SmarterMail, all of them or those of one IP address.
// It shares only the spool module with the service (the held-file naming
// "<IP>IP.<counter>.<name>" and the moves), and reads the registry and the
// mail server's configuration file.
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kSpoolbackVersion = "1.4";

enum ReleasePlatform : int { kPlatformIMail = 1, kPlatformSmarterMail = 2 };
enum ReleaseType : int { kReleaseAll = 1, kReleaseByIp = 2 };

// The longest spool path taken over, and the longest IP address kept.
inline constexpr std::size_t kSpoolPathMax = 259;
inline constexpr std::size_t kIpAddressMax = 255;

struct SpoolLocation {
    std::string spoolPath;   // the spool root
    std::string holdFolder;  // <spool>/spam/hold2
};

// Finds the spool of the platform through the registry; false (after
// "\nUndefine Platform Type.\n" for an unknown platform) when it cannot.
bool FindSpoolDir(int platform, SpoolLocation& where);

enum class ReleaseResult {
    kAllMoved,     // every held file found went to the spool root
    kNothingFound,
    kStopped,      // a file's name was taken in the spool; it and the rest stay held
    kSomeFailed,   // some moves failed; those files stay held
};
// Moves the held messages (all, or those of `ipAddress`) into the spool root.
ReleaseResult ReleaseHeldFiles(const SpoolLocation& where, int type, std::string_view ipAddress);

// The program: arguments without the program name. Returns the exit code:
// 0 when everything found was moved (also when nothing was found), for -v,
// -h and a menu exit; 1 otherwise.
int RunReleaseTool(const std::vector<std::string>& arguments);
