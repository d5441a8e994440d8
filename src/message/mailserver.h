#pragma once
// The mail server's settings and XML files: its configuration file (found
// through the registry), the domain list, the forwarded domains and the
// per-domain and per-user trusted-sender files. The files are searched as
// plain text for fixed tag texts, so that the same entries match as they
// always have.
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "message/shared_text.h"

struct MessageCore;
struct MessagePaths;

inline constexpr const char* kMailServerRegistryKey = "Software\\Hollowbrook";
inline constexpr const char* kMailConfigValueName = "MailConfigFilePath";
inline constexpr const char* kDomainListName = "domainlist.xml";
inline constexpr const char* kDomainForwardingName = "domainForwarding.xml";
// Longest configuration file path taken from the registry.
inline constexpr std::size_t kMaxConfigPathLength = 259;

// Process-wide values learnt from the mail server at start-up. Only DnsServer
// changes later (global.CFG names one too).
struct MailServerSettings {
    SharedText HostName;
    SharedText DnsServer;
    SharedText RunExecutable;
    SharedText SpoolExecutableCmdLine;
    SharedText RootMailPath;
    SharedText SpoolPath;  // as the configuration file gives it
    SharedText LogPath;
    SharedText ConfigFilePath;
    SharedText DomainListPath;
    std::atomic<int> DomainListDialect{0};  // 1: "<DomainList>" stands on the second line
    SharedText SpoolDirectory;              // the spool folder as a local path, no trailing separator
    SharedText ProcDirectory;               // SpoolDirectory/proc
    SharedText CopyAllAccount;
    // Used when neither the mail server nor global.CFG names a DNS server.
    SharedText FallbackDnsServer{std::string("127.0.0.1")};
};
MailServerSettings& MailServer();

// Start-up: 0 when the settings were read, else 1 after "LoadInfoFromXML return FALSE",
// with what was missing, and where, in *problem.
int LoadMailServerInfo(std::string* problem = nullptr);
// The start-up step around LoadMailServerInfo: on failure it reports the
// fatal note (diags.txt and standard error). 0 on success, 1 when start-up
// must end.
int LoadMailServerInfoOrFail();
// Reports (ConfigMistake) a configuration file that is no well-formed XML,
// naming the line where it breaks. Its values are read by their tags all
// the same; the start-up check calls it.
void CheckMailConfigXml();
// Reads the configuration file and the values derived from it; 1 or 0 with
// the reason in *problem.
int LoadInfoFromXML(std::string* problem = nullptr);
// The configuration file path from the registry; sets DomainListPath and
// DomainListDialect. 1 when domainlist.xml could be opened.
int ReadMailConfigPath(std::string& path);

// The text between the first `tag` (with regard to case) and its closing tag,
// or false when either is missing.
bool FindTagValue(std::string_view text, std::string_view tag, std::string& value);

// 0: not a domain of the server, 1: listed as a domain, 2: listed as an alias.
// On 1 or 2 canonical is the name as listed and the domain's folder becomes
// paths.DomainFolder when the entry names one.
int CheckLocalDomain(MessagePaths& paths, std::string_view domain, std::string& canonical);
// 1 when domainForwarding.xml lists domain (out then receives it), else 0.
int IsForwardedDomain(std::string_view domain, std::string& out);
// The domain list look-up behind CheckLocalDomain, changing no paths: as
// CheckLocalDomain's result, with folder receiving the entry's directory
// (empty when it names none). *opened tells whether the list could be read.
int LookupDomain(std::string_view domain, std::string& canonical, std::string& folder, bool* opened = nullptr);
