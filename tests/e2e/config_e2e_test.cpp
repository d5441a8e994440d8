// Mistakes in the configuration through the real binary: the start-up reads
// every file once and names each mistake on standard error and in diags.txt,
// then runs; a message's own read names them in its logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

// The lines of a text that begin with prefix.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
        start = end + 1;
    }
    return lines;
}

std::string Charset(const std::string& name, const std::string& charset) {
    return "Received: from mail.sender.test [192.0.2.10] by mx.example.test with SMTP id " + name +
           ";\r\nFrom: Sender <sender@sender.test>\r\nTo: <bob@other.test>\r\nSubject: " + name + "\r\nMessage-ID: <" +
           name +
           "@sender.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n"
           "Content-Type: text/plain; charset=\"" +
           charset + "\"\r\n\r\nHello.\r\n";
}

}  // namespace

// Three mistakes in three files give three lines on standard error and in
// diags.txt, after its header; the filter runs on and hands a pair back. A
// THREADS of eleven digits is brought to its bound, so the workers start.
TEST(ConfigE2e, MistakesAcrossFilesAreNamedAtStartUpAndTheFilterRuns) {
    E2eInstall install("THREADS 99999999999\r\n");
    install.InstallVirusDatabase();
    install.WriteProductFile("global.CFG", "LOGFILE Mailvet\\logs\\spam.log\r\nLOGLEVLE MID\r\n");
    install.WriteProductFile("Virus.CFG", "LOGFILE Mailvet\\logs\\virus.log\r\nBUILTINSCANER OFF\r\n");
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    install.DropPair("m1", envelope, Message("m1"));
    install.Start();
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(install.tree.spool, "xm1.*").size() == 2; }))
        << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    EXPECT_EQ(TempDir::Slurp(install.tree.spool + "/xm1.hdr"), envelope + "mailvetWt: 0\r\n");

    const std::vector<std::string> warnings = {
        "THREADS 99999999999 is outside 1 to 256; 256 used (Mailvet/Mailvet.CFG line 4: THREADS 99999999999)",
        "Unknown test type MID: test LOGLEVLE never fires (Mailvet/global.CFG line 2: LOGLEVLE MID)",
        "Unknown keyword BUILTINSCANER; line ignored (Mailvet/Virus.CFG line 2: BUILTINSCANER OFF)",
    };
    EXPECT_EQ(LinesStartingWith(install.Output(), "mailvetproc: WARNING: "), warnings) << install.Output();
    const std::string diags = TempDir::Slurp(install.product + "/diags.txt");
    EXPECT_EQ(diags.rfind("Mailvet 4.10.72 Diagnostics\r\n", 0), 0u) << diags;
    EXPECT_EQ(LinesStartingWith(diags, "WARNING: "), warnings) << diags;
    EXPECT_NE(diags.find("Tests Defined"), std::string::npos) << diags;

    // The message's own reads name the mistakes of their files in their logs.
    EXPECT_NE(TempDir::Slurp(install.product + "/logs/spam.log").find(" " + warnings[1] + "\r\n"), std::string::npos);
}

// Without global.CFG and Virus.CFG the spam tests and virus scanning are off:
// the start-up says so with the paths, and mail still passes.
TEST(ConfigE2e, MissingSpamAndVirusFilesAreNamedAtStartUp) {
    E2eInstall install;
    install.DropPair("m1", Envelope("sender@sender.test", "alice@example.test"), Message("m1"));
    install.Start();
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(install.tree.spool, "xm1.*").size() == 2; }))
        << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    EXPECT_EQ(LinesStartingWith(install.Output(), "mailvetproc: WARNING: "),
              (std::vector<std::string>{install.product + "/global.CFG does not exist: spam tests are off",
                                        install.product + "/Virus.CFG does not exist: virus scanning is off"}))
        << install.Output();
}

// A line over 1023 characters is ignored whole: a long comment that ends in
// a banned character set or in a global DELETE action does nothing, and
// each is named once at start-up.
TEST(ConfigE2e, ALongCommentNeverActsThroughItsTail) {
    const std::string comment = "# " + std::string(2000, 'x');
    E2eInstall install(comment + " BANCHARSET us-ascii\r\n");
    install.InstallVirusDatabase();
    install.WriteProductFile("Virus.CFG", "LOGFILE Mailvet\\logs\\virus.log\r\n");
    install.WriteProductFile(
        "global.CFG", "LOGFILE Mailvet\\logs\\spam.log\r\nOFFER weight x x 5 0\r\n" + comment + " OFFER DELETE\r\n");
    const std::string envelope = Envelope("sender@sender.test", "bob@other.test");
    install.DropPair("m1", envelope, Charset("m1", "us-ascii"));
    install.Start();
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(install.tree.spool, "xm1.*").size() == 2; }))
        << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    EXPECT_TRUE(install.Files(install.tree.spool + "/charset").empty());
    const std::string shown = comment.substr(0, 100) + "...";
    EXPECT_EQ(LinesStartingWith(install.Output(), "mailvetproc: WARNING: "),
              (std::vector<std::string>{
                  "Line longer than 1023 characters; ignored (Mailvet/Mailvet.CFG line 4: " + shown + ")",
                  "Line longer than 1023 characters; ignored (Mailvet/global.CFG line 3: " + shown + ")"}))
        << install.Output();
}
