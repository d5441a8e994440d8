// Through the real binary, with the mail server's spool on a small tmpfs
// filled to its last page. A full disk passes: a message whose changes
// cannot be written goes back to proc whole, as it arrived, the filter logs
// that it waits and takes no message until there is room, and once space is
// freed every message is handed on or held as its verdict says, with its
// changes, none in proc/error. Mounting needs root (CI runs as root);
// without it the test fails and says so.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/small_disk.h"

namespace {

const char* const kGlobalCfg =
    "LOGFILE Mailvet\\logs\\spam.log\r\n"
    "LOGLEVEL DEBUG\r\n"
    "T dnsbl zone.test x 5 0\r\n";

const char* const kWaitLine = "no message is taken until there is room again";
const char* const kResumeLine = "again: messages are taken again";

struct Case {
    const char* what;
    const char* actions;  // the default action file
    // What shows that a message got its action, once space was freed.
    std::function<bool(const E2eInstall&, const std::string& held, const std::string& name)> acted;
};

// Every file of the pair `name` in the folders a pair can be in; "folder/file".
std::vector<std::string> WhereIs(const E2eInstall& install, const std::string& held, const std::string& name) {
    std::vector<std::string> found;
    const std::string spool = install.tree.spool;
    const std::pair<std::string, std::string> folders[] = {
        {"root", spool}, {"proc", install.proc}, {"error", install.proc + "/error"}, {"held", held}};
    for (const auto& [label, folder] : folders)
        for (const std::string& f : install.Files(folder, "*" + name + ".*")) found.push_back(label + "/" + f);
    for (const std::string& f : install.WorkFiles("*" + name + ".*")) found.push_back("work/" + f);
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

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

TEST(FullDisk, MessagesWhoseChangesFindNoRoomWaitInProcAndGoOnOnceThereIsRoom) {
    const Case cases[] = {
        {"the weight line", "",
         [](const E2eInstall& in, const std::string&, const std::string& name) {
             return TempDir::Slurp(in.tree.spool + "/x" + name + ".hdr").find("mailvetWt: 5") != std::string::npos;
         }},
        {"a subject tag", "T SUBJECT\r\n",
         [](const E2eInstall& in, const std::string&, const std::string& name) {
             return TempDir::Slurp(in.tree.spool + "/x" + name + ".eml").find("Subject: SPAM: " + name) !=
                    std::string::npos;
         }},
        {"a hold", nullptr,
         [](const E2eInstall&, const std::string& held, const std::string& name) {
             return platform::IsRegularFile(held + "/" + name + ".eml") &&
                    platform::IsRegularFile(held + "/" + name + ".hdr");
         }},
        {"an alert", "T ALERT\r\n",
         [](const E2eInstall& in, const std::string&, const std::string& name) {
             return platform::IsRegularFile(in.tree.spool + "/x" + name + ".hdr") &&
                    !in.Files(in.tree.spool, "X*" + name + ".eml").empty();
         }},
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
        // Back in proc, work empty (the originals' second names went with it), the wait logged.
        ASSERT_TRUE(E2eInstall::WaitFor([&] {
            return install.WorkFiles().empty() && install.Logs().find(kWaitLine) != std::string::npos &&
                   WhereIs(install, held, "full") == std::vector<std::string>{"proc/full.eml", "proc/full.hdr"};
        })) << install.Logs();
        EXPECT_EQ(TempDir::Slurp(install.proc + "/full.eml"), data);
        EXPECT_EQ(TempDir::Slurp(install.proc + "/full.hdr"), envelope);
        EXPECT_NE(install.Logs().find("No room to write"), std::string::npos);

        // Space again: the waiting message and the next one get their action.
        disk.Free();
        DropPair(install, "after", envelope, SampleMail("after", "rsp set off T"));
        EXPECT_TRUE(E2eInstall::WaitFor([&] {
            return install.Drained() && c.acted(install, held, "full") && c.acted(install, held, "after");
        })) << install.Logs();
        EXPECT_EQ(install.Stop(), 0);
        const std::string logs = install.Logs();
        EXPECT_EQ(Count(logs, kWaitLine), 1u) << logs;
        EXPECT_EQ(Count(logs, kResumeLine), 1u) << logs;
        EXPECT_TRUE(install.WorkFiles().empty());
        EXPECT_TRUE(install.Files(install.proc + "/error").empty());
    }
}

TEST(FullDisk, AfterTheDiskFilledTwiceEveryMessageEndsAsItsVerdictSays) {
    // Many messages on a small disk that is filled before the start and again
    // while they are worked on, whatever is freed taken at once: every write
    // may find no room. Once space is freed for good, each is handed on with
    // its tag and its one weight line, or held, and none is in proc/error.
    E2eInstall install("THREADS 8\r\n");
    SmallDisk disk(install.tree.spool, "size=8m");
    ASSERT_TRUE(disk.mounted()) << "the full-disk test mounts a tmpfs over the spool and needs root: "
                                << disk.error();
    const std::string held = install.tree.spool + "/held";
    platform::CreateDirs(install.proc + "/work");
    platform::CreateDirs(install.proc + "/error");
    platform::CreateDirs(held);
    install.WriteProductFile("global.CFG",
                             "LOGFILE Mailvet\\logs\\spam.log\r\nLOGLEVEL LOW\r\n"
                             "TG dnsbl zone.test x 5 0\r\nHD dnsbl zone.test x 7 0\r\n");
    install.WriteProductFile("$default$.spamward", "TG SUBJECT\r\nHD HOLD " + held + "\r\n");
    // Scanned first: the scan's own files need room too.
    install.WriteProductFile("Virus.CFG", "LOGFILE Mailvet\\logs\\virus.log\r\nLOGLEVEL LOW\r\n");
    install.InstallVirusDatabase();
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    constexpr int kMessages = 150;
    auto verdictOf = [](int i) { return i % 3 == 0 ? "TG" : i % 3 == 1 ? "HD" : ""; };
    for (int i = 0; i < kMessages; ++i) {
        const std::string name = "m" + std::to_string(1000 + i);
        const std::string verdict = verdictOf(i);
        DropPair(install, name, envelope,
                 SampleMail(name, verdict.empty() ? "hello" : "rsp set off " + verdict, std::string(2000, 'a')));
    }
    auto finished = [&] {
        int n = 0;
        for (int i = 0; i < kMessages; ++i) {
            const std::string name = "m" + std::to_string(1000 + i);
            if (platform::Exists(install.tree.spool + "/x" + name + ".hdr") || platform::Exists(held + "/" + name + ".hdr"))
                ++n;
        }
        return n;
    };

    // Filled while it runs: a filler takes every page that comes free.
    std::atomic<bool> filling{true};
    const std::string filler = install.tree.spool + "/filler2";
    std::thread taker([&] {
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const std::string block(4096, 'f');
        while (filling.load()) {
            if (::write(fd, block.data(), block.size()) < 0) std::this_thread::yield();
        }
        ::close(fd);
    });
    ASSERT_TRUE(disk.Fill());
    install.Start();
    // First: nothing fits from the start.
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return Count(install.Logs(), kWaitLine) >= 1; })) << install.Logs();
    disk.Free();
    filling = false;
    taker.join();
    ::unlink(filler.c_str());
    // Second: full again while the messages are worked on.
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return finished() >= kMessages / 3; })) << install.Logs();
    filling = true;
    std::thread again([&] {
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const std::string block(4096, 'f');
        while (filling.load()) {
            if (::write(fd, block.data(), block.size()) < 0) std::this_thread::yield();
        }
        ::close(fd);
    });
    const bool waitedAgain = E2eInstall::WaitFor([&] {
        return Count(install.Logs(), kWaitLine) >= 2 || finished() == kMessages;
    });
    filling = false;
    again.join();
    ::unlink(filler.c_str());
    EXPECT_TRUE(waitedAgain) << install.Logs();

    ASSERT_TRUE(E2eInstall::WaitFor([&] { return finished() == kMessages && install.Drained(); }))
        << finished() << " of " << kMessages << "\n" << install.Logs();
    EXPECT_EQ(install.Stop(), 0);
    EXPECT_TRUE(install.Files(install.proc + "/error").empty()) << ::testing::PrintToString(install.Files(install.proc + "/error"));
    EXPECT_TRUE(install.WorkFiles().empty());
    for (int i = 0; i < kMessages; ++i) {
        const std::string name = "m" + std::to_string(1000 + i);
        SCOPED_TRACE(name);
        const std::string verdict = verdictOf(i);
        if (verdict == "HD") {
            EXPECT_TRUE(platform::IsRegularFile(held + "/" + name + ".eml"));
            EXPECT_EQ(Count(TempDir::Slurp(held + "/" + name + ".hdr"), "mailvetWt: 7"), 1u);
            EXPECT_FALSE(platform::Exists(install.tree.spool + "/x" + name + ".eml"));
            continue;
        }
        const std::string mail = TempDir::Slurp(install.tree.spool + "/x" + name + ".eml");
        const std::string env = TempDir::Slurp(install.tree.spool + "/x" + name + ".hdr");
        EXPECT_EQ(Count(env, "mailvetWt: "), 1u) << env;
        EXPECT_EQ(Count(mail, "X-Mailvet-RefID:"), 1u) << mail;
        if (verdict == "TG") {
            EXPECT_NE(mail.find("\r\nSubject: SPAM: " + name + "\r\n"), std::string::npos) << mail;
            EXPECT_NE(env.find("mailvetWt: 5"), std::string::npos) << env;
        } else {
            EXPECT_NE(mail.find("\r\nSubject: " + name + "\r\n"), std::string::npos) << mail;
        }
    }
}
