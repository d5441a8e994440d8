// Through the real binary: message files that are links, FIFOs or folders,
// and links planted at the names of the filter's own temp files. The link's
// target is never read, written or removed, every pair stays whole, and the
// filter goes on with the next message.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/harness.h"

namespace {

const char* const kGlobalCfg =
    "LOGFILE Mailvet\\logs\\spam.log\r\n"
    "LOGLEVEL DEBUG\r\n"
    "T dnsbl zone.test x 5 0\r\n"
    "TA dnsbl zone.test x 10 0\r\n";
// "rsp set off TA" fires T and TA: a subject tag and an alert mail.
const char* const kActions = "T SUBJECT\r\nTA ALERT\r\n";
const char* const kVirusCfg = "LOGFILE Mailvet\\logs\\virus.log\r\nLOGLEVEL DEBUG\r\nVIRDIR virus\r\n";

class SafetyE2e : public ::testing::Test {
protected:
    SafetyE2e() {
        install.WriteProductFile("global.CFG", kGlobalCfg);
        install.WriteProductFile("$default$.spamward", kActions);
        install.WriteProductFile("Virus.CFG", kVirusCfg);
        install.InstallVirusDatabase();
        outside = install.dir / "outside";
        platform::CreateDirs(outside);
        secret = install.dir.Write("outside/secret", "secret");
        install.dir.Write("outside/keep", "keep");
    }
    std::string Envelope() const { return ::Envelope("sender@sender.test", "alice@example.test"); }
    // The outside folder exactly as the test made it.
    void ExpectOutsideUntouched() const {
        EXPECT_EQ(install.Files(outside), (std::vector<std::string>{"keep", "secret"}));
        EXPECT_EQ(TempDir::Slurp(secret), "secret");
        EXPECT_EQ(TempDir::Slurp(outside + "/keep"), "keep");
    }
    bool HandedBack(const std::string& name) const {
        return platform::IsRegularFile(install.tree.spool + "/x" + name + ".eml") &&
               platform::IsRegularFile(install.tree.spool + "/x" + name + ".hdr");
    }

    E2eInstall install;
    std::string outside, secret;
};

TEST_F(SafetyE2e, MessageFilesThatAreNoRegularFilesGoToTheErrorFolderUnopened) {
    const std::string& proc = install.proc;
    // A link to a file outside the spool, a FIFO and a folder, each with an envelope.
    ASSERT_EQ(::symlink(secret.c_str(), (proc + "/linked.eml").c_str()), 0);
    TempDir::WriteFile(proc + "/linked.hdr", Envelope());
    ASSERT_EQ(::mkfifo((proc + "/fifo.eml").c_str(), 0644), 0);
    TempDir::WriteFile(proc + "/fifo.hdr", Envelope());
    platform::CreateDirs(proc + "/dir.eml");
    TempDir::WriteFile(proc + "/dir.hdr", Envelope());
    // An envelope that is a link, with a good data file.
    ASSERT_EQ(::symlink(secret.c_str(), (proc + "/envlink.hdr").c_str()), 0);
    install.DropPair("envlink", "", SampleMail("envlink", "hello"));
    install.DropPair("fine", Envelope(), SampleMail("fine", "hello"));
    install.Start();
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return HandedBack("fine") && install.Drained(); })) << install.Output();
    // The filter did not hang on the FIFO: it stops at once.
    EXPECT_EQ(install.Stop(5), 0);
    const std::string error = proc + "/error";
    EXPECT_EQ(platform::ListFiles(error, "*"),
              (std::vector<std::string>{"dir.eml", "dir.hdr", "envlink.eml", "envlink.hdr", "fifo.eml", "fifo.hdr",
                                        "linked.eml", "linked.hdr"}));
    EXPECT_EQ(platform::KindOf(error + "/linked.eml"), platform::FileKind::kLink);
    EXPECT_TRUE(install.Files(install.tree.spool, "xlinked*").empty());
    ExpectOutsideUntouched();
    const std::string log = install.Logs();
    EXPECT_NE(log.find("linked.eml: not a regular file"), std::string::npos) << log;
    EXPECT_NE(log.find("fifo.eml: not a regular file"), std::string::npos);
}

TEST_F(SafetyE2e, LinksPlantedAtTempNamesAreNeverWrittenThrough) {
    const std::string work = install.proc + "/work";
    // Left before start-up: swept (the link itself, never its target).
    ASSERT_EQ(::symlink(secret.c_str(), (work + "/early.em$").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (work + "/early.vir").c_str()), 0);
    install.Start();
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return !platform::Exists(work + "/early.vir"); })) << install.Output();
    // Planted while it runs, at the names the next message will use in
    // whichever worker's folder it is claimed to.
    for (int worker = 0; worker < 25; ++worker) {
        const std::string folder = spool::WorkFolderIn(install.proc, worker);
        platform::CreateDirs(folder);
        ASSERT_EQ(::symlink(outside.c_str(), (folder + "/late.vir").c_str()), 0);
        ASSERT_EQ(::symlink((outside + "/created.hdr").c_str(), (folder + "/X0late.hdr").c_str()), 0);
        ASSERT_EQ(::symlink((outside + "/created.xxx").c_str(), (folder + "/X0late.xxx").c_str()), 0);
        ASSERT_EQ(::symlink(secret.c_str(), (folder + "/late.eml.orig").c_str()), 0);
    }
    install.DropPair("late", Envelope(), SampleMail("late", "rsp set off TA"));
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return HandedBack("late") && install.Drained(); })) << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    ExpectOutsideUntouched();
    EXPECT_FALSE(platform::Exists(work + "/early.em$"));
    // The notification took a free name instead of the planted ones.
    EXPECT_EQ(install.Files(install.tree.spool, "X1late.*"), (std::vector<std::string>{"X1late.eml", "X1late.hdr"}));
    EXPECT_NE(TempDir::Slurp(install.tree.spool + "/xlate.eml").find("Subject: SPAM: late"), std::string::npos);
}

}  // namespace
