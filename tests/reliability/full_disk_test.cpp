// Through the real binary, with the mail server's spool on a small tmpfs
// filled to its last page: every rewrite and every generated mail fails, yet
// each pair stays whole in one place with its original bytes, the failure is
// logged, and once space is freed the filter handles mail as usual.
// Mounting needs root (CI runs as root); without it the test fails and says so.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/small_disk.h"

namespace {

const char* const kGlobalCfg =
    "LOGFILE Mailvet\\logs\\spam.log\r\n"
    "LOGLEVEL DEBUG\r\n"
    "T dnsbl zone.test x 5 0\r\n";

struct Case {
    const char* what;
    const char* actions;         // the default action file
    const char* fullDiskLine;    // logged while nothing can be written
    // What shows that the second message, sent after space was freed, got its action.
    std::function<bool(const E2eInstall&, const std::string& held)> acted;
};

// Every file of the pair `name` in the folders a pair can be in; "folder/file".
std::vector<std::string> WhereIs(const E2eInstall& install, const std::string& held, const std::string& name) {
    std::vector<std::string> found;
    const std::string spool = install.tree.spool;
    const std::pair<std::string, std::string> folders[] = {
        {"root", spool}, {"proc", install.proc}, {"work", install.proc + "/work"}, {"error", install.proc + "/error"},
        {"held", held}};
    for (const auto& [label, folder] : folders)
        for (const std::string& f : install.Files(folder, "*" + name + ".*")) found.push_back(label + "/" + f);
    return found;
}

// As E2eInstall::DropPair, with the temp file on the small disk itself.
void DropPair(const E2eInstall& install, const std::string& name, const std::string& envelope,
              const std::string& data) {
    TempDir::WriteFile(install.proc + "/" + name + ".hdr", envelope);
    const std::string temp = install.tree.spool + "/drop-" + name + ".tmp";
    TempDir::WriteFile(temp, data);
    std::filesystem::rename(temp, install.proc + "/" + name + ".eml");
}

}  // namespace

TEST(FullDisk, RewritesHoldsAndGeneratedMailFailWholeAndTheFilterGoesOn) {
    const Case cases[] = {
        {"envelope rewrite (the weight line)", "", "ERROR: Could not write recip file",
         [](const E2eInstall& in, const std::string&) {
             return TempDir::Slurp(in.tree.spool + "/xafter.hdr").find("mailvetWt: 5") != std::string::npos;
         }},
        {"data rewrite (a subject tag)", "T SUBJECT\r\n", "opening new datafile",
         [](const E2eInstall& in, const std::string&) {
             return TempDir::Slurp(in.tree.spool + "/xafter.eml").find("Subject: SPAM: after") != std::string::npos;
         }},
        {"hold move", nullptr, "Cannot write the move note",
         [](const E2eInstall&, const std::string& held) {
             return platform::IsRegularFile(held + "/after.eml") && platform::IsRegularFile(held + "/after.hdr");
         }},
        {"generated mail (an alert)", "T ALERT\r\n", "Couldn't open E-mail temp file",
         [](const E2eInstall& in, const std::string&) { return !in.Files(in.tree.spool, "X*after.eml").empty(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        E2eInstall install;
        SmallDisk disk(install.tree.spool);
        ASSERT_TRUE(disk.mounted()) << "the full-disk test mounts a tmpfs over the spool and needs root: "
                                    << disk.error();
        const std::string held = install.tree.spool + "/held";
        platform::CreateDirs(install.proc + "/work");
        platform::CreateDirs(install.proc + "/error");
        platform::CreateDirs(held);
        install.WriteProductFile("global.CFG", kGlobalCfg);
        install.WriteProductFile("$default$.spamward",
                                 c.actions != nullptr ? std::string(c.actions) : "T HOLD " + held + "\r\n");

        const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
        const std::string data = SampleMail("full", "rsp set off T");
        DropPair(install, "full", envelope, data);
        ASSERT_TRUE(disk.Fill());
        install.Start();
        // Work empty too: the originals' second names go only after the pair has left.
        ASSERT_TRUE(E2eInstall::WaitFor([&] {
            return install.Drained() && install.Files(install.proc + "/work").empty() &&
                   install.Logs().find(c.fullDiskLine) != std::string::npos;
        })) << install.Logs();

        // One pair in one place, its bytes as they came.
        std::vector<std::string> where = WhereIs(install, held, "full");
        ASSERT_EQ(where.size(), 2u) << ::testing::PrintToString(where);
        const std::string folderOf = where[0].substr(0, where[0].find('/'));
        EXPECT_EQ(where[1].substr(0, where[1].find('/')), folderOf) << ::testing::PrintToString(where);
        const std::string base = folderOf == "root"   ? install.tree.spool + "/x"
                                 : folderOf == "error" ? install.proc + "/error/"
                                 : folderOf == "held"  ? held + "/"
                                                       : install.proc + "/";
        EXPECT_NE(folderOf, "work");
        EXPECT_EQ(TempDir::Slurp(base + "full.eml"), data);
        EXPECT_EQ(TempDir::Slurp(base + "full.hdr"), envelope);

        // Space again: the next message gets its action.
        disk.Free();
        DropPair(install, "after", envelope, SampleMail("after", "rsp set off T"));
        EXPECT_TRUE(E2eInstall::WaitFor([&] { return install.Drained() && c.acted(install, held); }))
            << install.Logs();
        EXPECT_EQ(install.Stop(), 0);
        EXPECT_TRUE(install.Files(install.proc + "/work").empty());
    }
}
