#pragma once
// Installs the fake mail-server tree of tests/fixtures/mailserver into a test
// folder: "@ROOT@" in its files becomes that folder, the spool folders are
// created, and the registry store (MAILVET_REGISTRY, under the folder) points
// at its configuration file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "message/mailserver.h"
#include "platform/registry.h"

#ifndef MAILVET_FIXTURES_DIR
#error "MAILVET_FIXTURES_DIR must name tests/fixtures"
#endif

struct MailServerTree {
    std::string root;
    std::string configPath;  // root/Service/mailConfig.xml
    std::string spool;       // root/Spool
    std::string work;        // root/Spool/proc/work
};

// dialect 1 or 0: which domain list becomes Service/domainlist.xml.
inline MailServerTree InstallMailServerTree(const std::string& root, int dialect = 1) {
    namespace fs = std::filesystem;
    const fs::path source = fs::path(MAILVET_FIXTURES_DIR) / "mailserver";
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        const fs::path target = fs::path(root) / fs::relative(entry.path(), source);
        if (entry.is_directory()) {
            fs::create_directories(target);
            continue;
        }
        if (entry.path().filename() == "README.md") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string content = text.str();
        for (std::size_t at; (at = content.find("@ROOT@")) != std::string::npos;) content.replace(at, 6, root);
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << content;
    }
    const fs::path service = fs::path(root) / "Service";
    if (dialect == 0)
        fs::copy_file(service / "domainlist.dialect0.xml", service / "domainlist.xml",
                      fs::copy_options::overwrite_existing);
    fs::remove(service / "domainlist.dialect0.xml");

    MailServerTree tree{root, (service / "mailConfig.xml").string(), root + "/Spool", root + "/Spool/proc/work"};
    fs::create_directories(tree.work);
    fs::create_directories(root + "/Spool/proc/error");
    setenv("MAILVET_REGISTRY", (root + "/etc/registry.conf").c_str(), 1);
    if (!platform::registry::SetString(kMailServerRegistryKey, kMailConfigValueName, tree.configPath))
        throw std::runtime_error("cannot write the test registry");
    return tree;
}

// Brings the process-wide mail-server values back to their start values.
inline void ResetMailServerSettings() {
    auto& ms = MailServer();
    for (SharedText* text : {&ms.HostName, &ms.DnsServer, &ms.RunExecutable, &ms.SpoolExecutableCmdLine,
                             &ms.RootMailPath, &ms.SpoolPath, &ms.LogPath, &ms.ConfigFilePath, &ms.DomainListPath,
                             &ms.SpoolDirectory, &ms.ProcDirectory, &ms.CopyAllAccount})
        text->Set("");
    ms.DomainListDialect = 0;
    ms.FallbackDnsServer.Set("127.0.0.1");
}
