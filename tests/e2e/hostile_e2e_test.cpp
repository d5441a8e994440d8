// Hostile messages through the real binary: decoding bombs stop at the
// message's decode budget with one log line each, long headers hide no
// attachment name, control characters in envelope addresses and file names
// forge no log or BLKLST line, and every message is handed back whole.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/hostile_mail.h"

namespace {

std::string Head(const std::string& subject, const std::string& extra = "") {
    return "Received: from mail.sender.test [192.0.2.10] by mx.example.test with SMTP id abc123;\r\n"
           "From: Sender <sender@sender.test>\r\nTo: <alice@example.test>\r\nSubject: " + subject +
           "\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n" + extra;
}

std::string Multipart(const std::string& subject, const std::vector<std::string>& parts) {
    std::string m = Head(subject, "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n") + "\r\n";
    for (const auto& p : parts) m += "--B\r\n" + p;
    return m + "--B--\r\n";
}

std::string Text(const std::string& body) { return "Content-Type: text/plain\r\n\r\n" + body; }

// Peak resident memory of a running process in kB, from /proc.
long PeakMemoryKb(pid_t pid) {
    std::string status = TempDir::Slurp("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every line of a log begins with its date and time: no text of a message
// broke a line or added one.
void ExpectWholeLines(const std::string& name, const std::string& log) {
    static const std::regex kPrefix(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} )");
    ASSERT_FALSE(log.empty()) << name;
    ASSERT_EQ(log.substr(log.size() - 2), "\r\n") << name;
    std::size_t start = 0;
    int lines = 0;
    while (start < log.size()) {
        std::size_t end = log.find("\r\n", start);
        std::string line = log.substr(start, end - start);
        start = end + 2;
        ++lines;
        EXPECT_TRUE(std::regex_search(line, kPrefix)) << name << " line " << lines << ": " << line.substr(0, 200);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << name << " line " << lines;
    }
}

}  // namespace

TEST(HostileE2e, HostileMessagesStayBoundedAndCannotHide) {
    E2eInstall install("BLKLST ON\r\nMAXDECODEDMB 1\r\n");
    install.InstallVirusDatabase();
    install.WriteProductFile("Virus.CFG", "LOGFILE Mailvet\\logs\\virus.log\r\nLOGLEVEL HIGH\r\nAUTOFORGE OFF\r\n");
    install.WriteProductFile("global.CFG", "LOGFILE Mailvet\\logs\\spam.log\r\nLOGLEVEL HIGH\r\n");

    std::vector<std::string> manyParts;
    for (int i = 0; i < 10000; ++i) manyParts.push_back("Content-Type: application/octet-stream\r\n\r\nx\r\n");
    const std::string nul(1, '\0');
    const std::string normal = Envelope("sender@sender.test", "alice@example.test");
    struct Case {
        std::string name;
        std::string envelope;
        std::string data;
    } cases[] = {
        {"longname", normal,
         Multipart("longname", {"Content-Type: application/octet-stream; x-pad=\"" + std::string(5000, 'p') +
                                    "\"; name=\"evil.exe\"\r\n\r\nMZ\r\n"})},
        {"binhex", normal, Multipart("binhex", {Text(hostile::BinHexBomb(6000))})},
        {"uu", normal, Multipart("uu", {Text(hostile::UuBomb(25000))})},
        {"base64", normal,
         Multipart("base64", {"Content-Type: application/octet-stream; name=\"big.bin\"\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\n" + hostile::Base64Lines(19000)})},
        {"longheader", normal, Head("longheader", "X-Long: " + std::string(100000, 'h') + "\r\n") + "\r\nHello.\r\n"},
        {"crlf", Envelope("evil\r03/07/2024 00:00:00.000 x@sender.test", "alice@example.test,b|o\rb@example.test"),
         Head("crlf\r\n03/07/2024 forged") + "\r\nHello.\r\n"},
        {"lf\nname", normal, Head("lfname") + "\r\nHello.\r\n"},
        {"parts", normal, Multipart("parts", manyParts)},
        {"nul", normal, Head("nul", "X-Nul: a" + nul + "b\r\n") + "\r\nbody " + nul + " after the NUL\r\n"},
    };
    for (const Case& c : cases) install.DropPair(c.name, c.envelope, c.data);
    install.Start();
    const std::size_t total = std::size(cases);
    ASSERT_TRUE(E2eInstall::WaitFor(
        [&] { return install.Drained() && install.Files(install.tree.spool, "x*.hdr").size() == total; }, 180))
        << install.Output();
    const long peakKb = PeakMemoryKb(install.Pid());
    EXPECT_EQ(install.Stop(), 0);

    // Bounded memory: far below what the bombs would expand to.
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, 256 * 1024);
    // Every message is handed back whole, with the added header only.
    EXPECT_TRUE(install.Files(install.proc + "/error").empty());
    for (const Case& c : cases)
        EXPECT_EQ(TempDir::Slurp(install.tree.spool + "/x" + c.name + ".eml"), WithAddedHeaders(c.data))
            << c.name;
    EXPECT_TRUE(install.WorkFiles().empty());

    const std::string virusLog = TempDir::Slurp(install.product + "/logs/virus.log");
    const std::string spamLog = TempDir::Slurp(install.product + "/logs/spam.log");
    ExpectWholeLines("virus.log", virusLog);
    ExpectWholeLines("spam.log", spamLog);
    // One line per event: each bomb says once that decoding stopped.
    for (const char* bomb : {" binhex ", " uu ", " base64 "})
        EXPECT_EQ(Count(virusLog, bomb + std::string("Decoding limit of 1048576 bytes for this message reached in ")), 1)
            << bomb;
    EXPECT_EQ(Count(virusLog, "Decoding limit of "), 3);
    // The name at the end of the long header is seen.
    EXPECT_EQ(Count(virusLog, " longname MIME file: evil.exe ["), 1) << virusLog.substr(0, 3000);
    EXPECT_NE(virusLog.find(" lf\\nname "), std::string::npos);
    EXPECT_NE(spamLog.find(" crlf From: evil\\r03/07/2024 00:00:00.000 x@sender.test To: "), std::string::npos);

    // One BLKLST line per message, each with its ten fields.
    std::string blklst;
    for (const std::string& f : install.Files(install.program + "/spool", "blklst*.txt"))
        blklst += TempDir::Slurp(install.program + "/spool/" + f);
    EXPECT_EQ(Count(blklst, "\r\n"), static_cast<int>(total)) << blklst;
    for (std::size_t start = 0, end; (end = blklst.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string line = blklst.substr(start, end - start);
        EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 10) << line;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
    EXPECT_NE(blklst.find("|alice@example.test,b\\x7co\\rb@example.test,|"), std::string::npos) << blklst;
}
