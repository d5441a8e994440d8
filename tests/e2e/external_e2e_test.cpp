// An external test program and an envfromstrict test through the real
// binary: global.CFG names a shell script written by the test and a DNS
// server (nsd on a loopback address) that knows the senders' domains.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "support/nsd_server.h"

TEST(ExternalE2e, ProgramAndDomainCheckActOnTheMessage) {
    NsdServer nsd;
    ASSERT_TRUE(nsd.Start({{"mail.test",
                            "good MX 10 mx.good.mail.test.\n"
                            "mx.good A 192.0.2.50\n"
                            "aonly A 192.0.2.5\n"}}));
    E2eInstall install;
    // The program sees the sender as one argument and the message's data file
    // as the last; it exits 3 for a message that offers something. Workers run
    // it side by side: each run appends its line in one write.
    const std::string args = install.dir / "args.txt";
    const std::string script = install.dir.Write(
        "judge.sh", "#!/bin/sh\nline=$(printf '[%s]' \"$@\")\nprintf '%s\\n' \"$line\" >> '" + args +
                        "'\nfor last; do :; done\ngrep -q 'Subject: Buy' \"$last\" && exit 3\nexit 0\n");
    chmod(script.c_str(), 0755);
    install.WriteProductFile("global.CFG", "LOGFILE Mailvet\\logs\\spam.log\r\n"
                                           "LOGLEVEL DEBUG\r\n"
                                           "DNS " + nsd.address() + "\r\n"
                                           "XINHEADER X-Tests: %TESTSFAILED%\r\n"
                                           "JUDGE external nonzero \"" + script + " --from %MAILFROM%\" 10 0\r\n"
                                           "NOMX envfromstrict x x 20 0\r\n");
    struct Case {
        const char* name;
        const char* sender;
        const char* subject;
        const char* fired;
        int weight;
    } cases[] = {
        {"clean", "bob@good.mail.test", "Lunch", "None", 0},
        {"offer", "bob@good.mail.test", "Buy now", "JUDGE", 10},
        {"nomx", "eve@aonly.mail.test", "Buy this", "JUDGE, NOMX", 30},
    };
    for (const Case& c : cases)
        install.DropPair(c.name, Envelope(c.sender, "alice@example.test"), Message(c.subject));
    install.Start();
    const std::string spool = install.tree.spool;
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(spool, "x*.hdr").size() == std::size(cases); }))
        << install.Output();
    EXPECT_EQ(install.Stop(), 0);

    const std::string log = TempDir::Slurp(install.product + "/logs/spam.log");
    const std::string ran = TempDir::Slurp(args);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        EXPECT_EQ(TempDir::Slurp(spool + "/x" + name + ".hdr"),
                  Envelope(c.sender, "alice@example.test") + "mailvetWt: " + std::to_string(c.weight) + "\r\n")
            << log;
        EXPECT_EQ(HeaderValue(TempDir::Slurp(spool + "/x" + name + ".eml"), "X-Tests"), c.fired);
        // One run per message, the sender one argument, the data file the last one.
        EXPECT_NE(ran.find("[--from][" + std::string(c.sender) + "]["), std::string::npos) << ran;
        EXPECT_NE(ran.find("/" + name + ".eml]\n"), std::string::npos) << ran;
    }
    EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 3) << ran;
    for (const char* line : {"JUDGE: External program reports exit code of 3",
                             "JUDGE: External program reports exit code of 0",
                             "Domain aonly.mail.test has no MX or A records [0001].",
                             "Looking up MX/A record for good.mail.test at "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}
