// The real binary with fifteen workers over a thousand pairs: spam tests with
// a subject tag and an alert, the built-in engine holding a virus, the rest
// handed back. Built with ThreadSanitizer (the concurrency label), a race
// report ends the binary and fails the test; in every build each pair must
// end in exactly one place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/eicar.h"

namespace {

constexpr int kPairs = 1000;

const char* const kGlobalCfg =
    "LOGFILE Mailvet\\logs\\spam.log\r\n"
    "LOGLEVEL DEBUG\r\n"
    "T dnsbl zone.test x 5 0\r\n"
    "TA dnsbl zone.test x 10 0\r\n";

}  // namespace

TEST(Workers, FifteenWorkersTakeAThousandPairsEachToOnePlace) {
    E2eInstall install("THREADS 15\r\n");
    install.WriteProductFile("global.CFG", kGlobalCfg);
    install.WriteProductFile("$default$.spamward", "T SUBJECT\r\nTA ALERT\r\n");
    install.WriteProductFile("Virus.CFG", "LOGFILE Mailvet\\logs\\virus.log\r\nLOGLEVEL DEBUG\r\nVIRDIR virus\r\n");
    install.WriteProductFile("scanners/AVG/db/local.ndb",
                             "Mailvet.Test.Eicar:0:*:" + HexOf("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") + "\n");
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    int viruses = 0, tagged = 0, alerts = 0;
    for (int i = 0; i < kPairs; ++i) {
        const std::string name = "m" + std::to_string(i);
        if (i % 10 == 0) {
            install.DropPair(name, envelope, SampleMail(name, "hello", MakeEicar()));
            ++viruses;
        } else if (i % 3 == 0) {
            install.DropPair(name, envelope, SampleMail(name, "rsp set off TA", "ABCD"));
            ++tagged;
            ++alerts;
        } else if (i % 3 == 1) {
            install.DropPair(name, envelope, SampleMail(name, "rsp set off T", "ABCD"));
            ++tagged;
        } else {
            install.DropPair(name, envelope, SampleMail(name, "hello", "ABCD"));
        }
    }
    const std::string virdir = install.program + "/virus";
    auto count = [&](const std::string& folder, const std::string& pattern, char first) {
        int n = 0;
        for (const std::string& f : install.Files(folder, pattern)) n += f[0] == first ? 1 : 0;
        return n;
    };
    install.Start();
    const bool done = E2eInstall::WaitFor(
        [&] {
            return install.Drained() && count(install.tree.spool, "x*.hdr", 'x') == kPairs - viruses &&
                   static_cast<int>(install.Files(virdir, "*.hdr").size()) == viruses &&
                   count(install.tree.spool, "X*.hdr", 'X') >= alerts;
        },
        900);
    const int code = install.Stop();
    const std::string output = install.Output();
    EXPECT_EQ(output.find("ThreadSanitizer"), std::string::npos) << output.substr(0, 20000);
    ASSERT_TRUE(done) << output.substr(0, 4000);
    EXPECT_EQ(code, 0);

    // Each pair in one place: handed back, or held as a virus.
    EXPECT_EQ(count(install.tree.spool, "x*.eml", 'x'), kPairs - viruses);
    EXPECT_EQ(static_cast<int>(install.Files(virdir, "*.eml").size()), viruses);
    EXPECT_TRUE(install.Files(install.proc + "/error").empty());
    EXPECT_TRUE(install.WorkFiles().empty());
    int subjects = 0;
    for (int i = 0; i < kPairs; ++i) {
        if (i % 10 == 0) continue;
        const std::string data = TempDir::Slurp(install.tree.spool + "/xm" + std::to_string(i) + ".eml");
        subjects += data.find("Subject: SPAM: m") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(subjects, tagged);
    // The built-in engine is compiled once for every worker's messages (at
    // most once more if the database probe loaded it first), never again
    // because a message lies in another worker's folder.
    const std::string virusLog = TempDir::Slurp(install.product + "/logs/virus.log");
    int loads = 0;
    for (std::size_t at = virusLog.find("Anti-virus database loaded"); at != std::string::npos;
         at = virusLog.find("Anti-virus database loaded", at + 1))
        ++loads;
    EXPECT_GE(loads, 1);
    EXPECT_LE(loads, 2);
}
