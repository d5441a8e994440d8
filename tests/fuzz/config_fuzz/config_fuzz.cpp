// Arbitrary bytes as one of the configuration files. The first byte chooses
// the file: 0 Mailvet.CFG, 1 global.CFG, 2 Virus.CFG, 3 the mail server's
// mailConfig.xml, 4 its domainlist.xml (then a domain look-up), 5 the
// settings file (registry store) that names the mail server's configuration
// (in these three "@ROOT@" stands for the folder of the test tree; the
// configuration file read is also checked as XML),
// 6 Confirm.CFG, 7 Hijack.CFG, 8 an action file (read against a global.CFG
// of two tests).
// Besides the sanitizers' checks it stops on any broken limit of what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipeline/message_context.h"
#include "message/mailserver.h"
#include "message/mailvet_cfg.h"
#include "message/process_wide.h"
#include "pipeline/confirm.h"
#include "pipeline/hijack.h"
#include "platform/fs.h"
#include "platform/textfile.h"
#include "spamtests/action_files.h"
#include "spamtests/spamward_cfg.h"
#include "spamtests/test_config.h"
#include "support/mailserver_tree.h"
#include "support/thread_spam_run.h"
#include "virus/virus_cfg.h"

namespace {

// Built once per process and used again for later inputs. The folder must stay the first member,
// since Tree fills the struct by position.
struct Setup {
    std::string folder;
    MailServerTree tree;
    std::string mailConfig;  // the fixture's texts, put back after each input
    std::string domainList;
    std::string registry;
};

Setup& Tree() {
    // The lambda runs on the first call only. Failures here abort, while a broken limit in the
    // checked code traps, which keeps trouble with the test tree apart from a finding.
    static Setup* setup = [] {
        // A writable array, because mkdtemp puts the chosen name over the X characters.
        char tmpl[] = "/tmp/mailvet-config-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        auto* s = new Setup{tmpl, {}, {}, {}, {}};
        SetInstallDirectory(s->folder + "/install");
        platform::CreateDirs(s->folder + "/install/Mailvet");
        s->tree = InstallMailServerTree(s->folder + "/ms");
        s->mailConfig = platform::ReadFile(s->tree.configPath).value_or("");
        s->domainList = platform::ReadFile(s->tree.root + "/Service/domainlist.xml").value_or("");
        s->registry = platform::ReadFile(s->tree.root + "/etc/registry.conf").value_or("");
        // An empty text would later be written back over a good file and spoil the tree for the
        // inputs that follow.
        if (s->mailConfig.empty() || s->domainList.empty() || s->registry.empty()) std::abort();
        return s;
    }();
    // Static, so the handler is registered once, after the setup exists. The setup is never
    // deleted, so its folder name is still valid when the handler runs at exit.
    static const bool cleanup = std::atexit([] { platform::RemoveTree(setup->folder); }) == 0;
    (void)cleanup;
    return *setup;
}

void CheckSpamWard() {
    const auto& run = Ctx().testRun;
    const TestTable& t = run.table;
    // Checked before the casts below, where a negative count would turn into a huge unsigned
    // number.
    if (t.count < 0 || t.count > t.capacity) __builtin_trap();
    // Both vectors must reach at least count entries, because the loop indexes them side by side.
    // They may be longer.
    if (t.tests.size() < static_cast<std::size_t>(t.count) || t.globalActions.size() < static_cast<std::size_t>(t.count))
        __builtin_trap();
    for (int i = 0; i < t.count; ++i) {
        const TestDefinition& d = t.tests[static_cast<std::size_t>(i)];
        if (d.name.size() > kTestNameMax || d.type.size() > kTestTypeMax || d.code.size() > kTestCodeMax) __builtin_trap();
        if (d.argument.size() > kTestQuotedArgumentMax || d.resultText.size() > kResultTextMax) __builtin_trap();
        if (t.globalActions[static_cast<std::size_t>(i)].argument.size() > kActionArgumentMax) __builtin_trap();
    }
    if (run.whitelist.size() > kMaxWhitelistEntries) __builtin_trap();
    for (const WhitelistEntry& w : run.whitelist)
        if (w.value.size() > kWhitelistValueMax || w.typeWord.size() > kWhitelistTypeWordMax) __builtin_trap();
    const auto& bypass = Ctx().hops.IPBYPASS;
    if (bypass.size() > kMaxIpBypassEntries) __builtin_trap();
    for (const std::string& e : bypass)
        if (e.size() > kIpBypassEntryMax) __builtin_trap();
    if (MessageDnsServer(Ctx().spam).size() > kDnsServerMax || DaisyChainValue().size() > kDaisyChainMax)
        __builtin_trap();
}

void CheckVirus() {
    const auto& s = Ctx().virus.settings;
    if (s.scannerCount < 0 || s.scannerCount > kMaxScanners) __builtin_trap();
    // Goes through all slots, also those past scannerCount, so codes stored in a slot that is not
    // counted are checked too.
    for (const ScannerSlot& slot : s.scanners)
        if (slot.virusCodes.size() > kMaxScannerCodes || slot.okCodes.size() > kMaxScannerCodes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is nothing to choose the file by.
    if (size < 1) return 0;
    Setup& setup = Tree();
    // Any byte value chooses a case: 13, for example, gives 4. A new case needs the divisor raised
    // with it.
    const int which = data[0] % 9;
    // A single byte of input leaves this empty, so an empty file is tested as well.
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // What an earlier input loaded must not carry over, or a failure could not be repeated from
    // its own input alone.
    ResetContext();
    ResetMailServerSettings();
    switch (which) {
        case 0:
            if (!platform::WriteFile(ProductPath("Mailvet.CFG"), text)) std::abort();
            // The loader has to return 1 whatever the text holds. A failed write says nothing
            // about the loader, so that aborts instead.
            if (LoadGlobalConfig(Core()) != 1) __builtin_trap();
            if (MailvetSettings().BanCharsets().size() > kMaxBanCharsets) __builtin_trap();
            for (const std::string& name : MailvetSettings().BanCharsets())
                if (name.size() > kBanCharsetNameMax) __builtin_trap();
            MailvetSettings().ClearBanCharsets();
            break;
        case 1:
            if (!platform::WriteFile(ProductPath("global.CFG"), text)) std::abort();
            LoadSpamWardConfig(ThreadSpamRun());
            CheckSpamWard();
            // Freed only after the check, which reads the table.
            FreeTestTable(Ctx().testRun.table);
            break;
        case 2:
            if (!platform::WriteFile(ProductPath("Virus.CFG"), text)) std::abort();
            if (LoadVirusConfig(Ctx(), Ctx().virus, Ctx().spam) != 1) __builtin_trap();
            CheckVirus();
            break;
        case 3:
        case 4:
        case 5: {
            // One of the three files is replaced. The other two keep the fixture's text, so
            // loading can get past them to the one under test.
            const std::string path = which == 3   ? setup.tree.configPath
                                     : which == 4 ? setup.tree.root + "/Service/domainlist.xml"
                                                  : setup.tree.root + "/etc/registry.conf";
            // "@ROOT@" stands for the test tree, as in the fixture's files.
            for (std::size_t at; (at = text.find("@ROOT@")) != std::string::npos;)
                text.replace(at, 6, setup.tree.root);
            // The replacement above searches from the start each time, so it ends only as long as
            // the root path does not contain the token itself.
            if (!platform::WriteFile(path, text)) std::abort();
            // Any other result is a proper refusal of the file and no failure. The look-ups run
            // only on settings that were loaded.
            if (LoadMailServerInfo() == 0) {
                CheckMailConfigXml();
                std::string canonical, forwarded;
                CheckLocalDomain(Core().paths, "example.test", canonical);
                CheckLocalDomain(Core().paths, "Other.Test", canonical);
                IsForwardedDomain("fwd.test", forwarded);
            }
            // All three are put back whichever was changed, also after a refused load, so the next
            // input meets an intact tree.
            if (!platform::WriteFile(setup.tree.configPath, setup.mailConfig) ||
                !platform::WriteFile(setup.tree.root + "/Service/domainlist.xml", setup.domainList) ||
                !platform::WriteFile(setup.tree.root + "/etc/registry.conf", setup.registry))
                std::abort();
            break;
        }
        case 6:
            if (!platform::WriteFile(ProductPath("Confirm.CFG"), text)) std::abort();
            if (LoadConfirmConfig(Ctx().confirm) != 1) __builtin_trap();
            break;
        case 7:
            if (!platform::WriteFile(ProductPath("Hijack.CFG"), text)) std::abort();
            if (LoadHijackConfig(Ctx()) != 1) __builtin_trap();
            break;
        case 8: {
            // The two tests must be loaded before the action file is read, so that its lines can
            // name T1 or T2. This text is fixed, so only the action file varies with the input.
            if (!platform::WriteFile(ProductPath("global.CFG"), "T1 weight x x -100 0\nT2 weight x x -100 0\n"))
                std::abort();
            LoadSpamWardConfig(ThreadSpamRun());
            const std::string path = ProductPath("$default$.spamward");
            if (!platform::WriteFile(path, text)) std::abort();
            platform::TextReader reader;
            if (!reader.Open(path)) std::abort();
            LoadActions(ThreadSpamRun(), path, kGlobalDefaultLevel, reader, 1, "alice@example.test");
            // The table is needed until LoadActions has returned.
            FreeTestTable(Ctx().testRun.table);
            break;
        }
    }
    return 0;
}
