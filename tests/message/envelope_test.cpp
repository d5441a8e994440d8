/*
 * Follows a mail message's envelope file from its path through reading to editing. Most tests
 * write a .hdr and .eml pair, let SetMessagePaths derive the related paths, call ReadEnvelope to
 * fill Core().env, and then check the fields, the files on disk and the log text. The editing
 * tests go on with AlterRecip, which changes a copy in memory that reaches the disk with a
 * separate save call. The last two tests need no files: they give text straight to the parser and
 * to the address checks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "mailserver_fixture.h"
#include "message/envelope.h"
#include "message/message_paths.h"
#include "message/spool_binding.h"
#include "message/strings.h"

namespace {

// Each test starts with a fresh mail server tree whose settings are already loaded.
class EnvelopeTest : public MailServerFixture {
protected:
    void SetUp() override {
        MailServerFixture::SetUp();
        // A fatal failure here keeps the test body from running with settings that were not
        // loaded.
        ASSERT_EQ(LoadMailServerInfo(), 0);
    }
    // Writes NAME.hdr and NAME.eml into proc/work and derives the paths.
    void NewMessage(const std::string& envelope, const std::string& name = "ABC123") {
        // Old state is dropped first so that a table loop can call this for each case without
        // carrying over recipients or a loaded queue. Logs are set up again after the reset, and
        // the paths come last.
        ResetContext();
        UseLogs();
        envelopeFile = tree.work + "/" + name + ".hdr";
        dataFile = tree.work + "/" + name + ".eml";
        ASSERT_TRUE(platform::WriteFile(envelopeFile, envelope));
        ASSERT_TRUE(platform::WriteFile(dataFile, "Subject: test\r\n\r\nbody\r\n"));
        // An ASSERT in a helper leaves only the helper, so a test that calls this goes on even
        // after a failure here.
        ASSERT_EQ(SetMessagePaths(Core().paths, dataFile), 1);
    }
    // The fallback text cannot be mistaken for an envelope, so a deleted file shows up clearly in
    // a failed comparison.
    std::string Envelope() { return platform::ReadFile(envelopeFile).value_or("(missing)"); }

    // The paths of the current message, kept so that tests can delete the files or look for their
    // names in the log.
    std::string envelopeFile, dataFile;
};

TEST_F(EnvelopeTest, SetMessagePathsDerivesEveryPath) {
    // With a DNS server set, the call must leave it alone and log no warning, which the end of
    // this test checks.
    MailServer().DnsServer.Set("192.0.2.53");
    ResetContext();
    UseLogs();
    // Set after the reset and before the paths are derived, because the virus targets are built
    // from this folder.
    Core().paths.VIRDIR = tree.root + "/virus";
    // The extra dot checks that just the last extension is exchanged or removed, giving
    // M0001.Part.hdr and the id M0001.Part. Neither file exists here, so deriving paths does not
    // depend on the message being on disk.
    const std::string data = tree.work + "/M0001.Part.eml";
    ASSERT_EQ(SetMessagePaths(Core().paths, data), 1);
    const auto& p = Core().paths;
    const std::string spool = tree.spool;
    EXPECT_EQ(p.dataPath, data);
    EXPECT_EQ(p.envelopePath, tree.work + "/M0001.Part.hdr");
    // The data file was passed in, yet this field holds the envelope path.
    EXPECT_EQ(p.origfilePath, p.envelopePath);
    EXPECT_EQ(p.dataFileName, "M0001.Part.eml");
    EXPECT_EQ(p.envelopeFileName, "M0001.Part.hdr");
    EXPECT_EQ(p.queueName, "M0001.Part.eml");
    // The index of the first character after the last slash, so it is the folder's length plus
    // one.
    EXPECT_EQ(p.fileNamePosition, static_cast<int>(tree.work.size() + 1));
    EXPECT_EQ(p.messageId, "M0001.Part");
    EXPECT_EQ(p.holdBase, spool + "/spam");
    EXPECT_EQ(p.spamHoldData, spool + "/spam/M0001.Part.eml");
    EXPECT_EQ(p.spamHoldEnvelope, spool + "/spam/M0001.Part.hdr");
    EXPECT_EQ(p.charsetFolder, spool + "/charset");
    EXPECT_EQ(p.charsetHoldData, spool + "/charset/M0001.Part.eml");
    EXPECT_EQ(p.charsetHoldEnvelope, spool + "/charset/M0001.Part.hdr");
    EXPECT_EQ(p.virusHoldData, tree.root + "/virus/M0001.Part.eml");
    EXPECT_EQ(p.virusHoldEnvelope, tree.root + "/virus/M0001.Part.hdr");
    // The hold folders must exist once the paths are set, so that held messages have a place to
    // go.
    EXPECT_TRUE(platform::IsDir(spool + "/spam"));
    EXPECT_TRUE(platform::IsDir(spool + "/charset"));
    EXPECT_EQ(MailServer().DnsServer.Get(), "192.0.2.53");
    std::string log = SpamLog();
    EXPECT_NE(log.find("Setting HOLD directory to: " + spool + "/spam."), std::string::npos);
    EXPECT_EQ(log.find("WARNING: No DNS server"), std::string::npos);
}

TEST_F(EnvelopeTest, SetMessagePathsTakesTheSpoolKnownAtStartUp) {
    // A "proc" higher up in the folder names must not decide where the spool is.
    ResetMailServerSettings();
    // The old settings are reset first because SetUp has already loaded another tree. In this one
    // the work folder has two parts named proc, and a search that stopped at the first would put
    // the hold folders outside Spool.
    tree = InstallMailServerTree(dir / "proc/mail");
    ASSERT_EQ(LoadMailServerInfo(), 0);
    ResetContext();
    UseLogs();
    ASSERT_EQ(SetMessagePaths(Core().paths, tree.work + "/x.eml"), 1);
    EXPECT_EQ(Core().paths.holdBase, dir / "proc/mail/Spool/spam");
    EXPECT_EQ(Core().paths.charsetFolder, dir / "proc/mail/Spool/charset");
    EXPECT_TRUE(Core().paths.virusHoldData.empty());  // no virus folder: no target at the root
    EXPECT_TRUE(Core().paths.virusHoldEnvelope.empty());
}

TEST_F(EnvelopeTest, SetMessagePathsRejectsAPathWithoutFolder) {
    ResetContext();
    UseLogs();
    // Without a folder nothing can be derived: the call returns 0, keeps the given name in
    // origfilePath and leaves the envelope path empty.
    EXPECT_EQ(SetMessagePaths(Core().paths, "NOFOLDER.eml"), 0);
    EXPECT_EQ(Core().paths.origfilePath, "NOFOLDER.eml");
    EXPECT_TRUE(Core().paths.envelopePath.empty());
    EXPECT_NE(SpamLog().find("Bogus file name NOFOLDER.eml."), std::string::npos);
}

TEST_F(EnvelopeTest, SetMessagePathsFallsBackToTheDnsSetting) {
    // Both settings must be in place before NewMessage, which derives the paths and so makes the
    // choice. The fallback is written into DnsServer itself, so later readers of that setting see
    // it too.
    MailServer().DnsServer.Set("");
    MailServer().FallbackDnsServer.Set("127.0.0.9");
    NewMessage("Written\r\n");
    EXPECT_EQ(MailServer().DnsServer.Get(), "127.0.0.9");
    EXPECT_NE(SpamLog().find("WARNING: No DNS server listed in IMail settings -- using very slow 127.0.0.9!"),
              std::string::npos);
}

TEST_F(EnvelopeTest, ReadEnvelopeTable) {
    const std::string longHelo(600, 'h');
    std::string many;
    for (int i = 1; i <= 150; ++i) many += (i > 1 ? "," : "") + Format("u%d@d%d.test", i, i);
    // At 130 + 12 = 142 characters this is over the limit of 129 for an address.
    const std::string longAddress = std::string(130, 'a') + "@remote.test";
    // Each case gives a whole envelope text and a function that checks the fields it cares about.
    // Every text here must be read successfully; odd values are replaced, cut or skipped and do
    // not fail the read. A 600-character HELO, for example, is kept as its first 510 characters,
    // and the auth value bypass is taken as no user.
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const EnvelopeInfo&)> check;
    } cases[] = {
        {"complete", "Written\r\nsender@partner.test\r\nalice@example.test,<FWD>bob@Other.test,nobody\r\n"
                     "auth: alice\r\nhelo: mx.partner.test\r\ncmdspace: true\r\nsmarthost: relay\r\n",
         [](const EnvelopeInfo& e) {
             EXPECT_EQ(e.mailFrom, "sender@partner.test");
             EXPECT_EQ(e.senderHost, "partner.test");
             EXPECT_EQ(e.recipCount, 2);
             EXPECT_EQ(e.rcptLines, 2);
             // Counts the non-empty entries of the recipient line, including nobody, which has no
             // @ and is therefore not kept as a recipient.
             EXPECT_EQ(e.tokenCount, 3);
             ASSERT_EQ(e.recipients.size(), 2u);
             EXPECT_EQ(e.recipients[0].address, "alice@example.test");
             EXPECT_EQ(e.recipients[1].address, "bob@Other.test");
             EXPECT_EQ(e.recipients[1].domainOffset, 4);
             // Comes from the last recipient that was kept.
             EXPECT_EQ(e.recipHost, "Other.test");
             EXPECT_EQ(e.auth, "alice");
             EXPECT_EQ(e.helo, "mx.partner.test");
             EXPECT_EQ(e.cmdspace, 1);
         }},
        {"finished, bare line feeds", "Finished\nsender@partner.test\nalice@example.test\ncmdspc: true\n",
         [](const EnvelopeInfo& e) {
             EXPECT_EQ(e.mailFrom, "sender@partner.test");
             EXPECT_EQ(e.recipCount, 1);
             // The shorter keyword cmdspc sets the same field as cmdspace.
             EXPECT_EQ(e.cmdspace, 1);
         }},
        {"null sender", "Written\r\n<>\r\nalice@example.test\r\n",
         [](const EnvelopeInfo& e) {
             EXPECT_EQ(e.mailFrom, "<>");
             EXPECT_EQ(e.senderHost, "Unknown");
         }},
        {"empty sender", "Written\r\n\r\nalice@example.test\r\n",
         [](const EnvelopeInfo& e) {
             // An empty line is treated as the null sender, and so is an address of two letters or
             // one that is too long.
             EXPECT_EQ(e.mailFrom, "<>");
             EXPECT_EQ(e.senderHost, "Unknown");
         }},
        {"two-letter sender", "Written\r\nab\r\n",
         [](const EnvelopeInfo& e) { EXPECT_EQ(e.mailFrom, "<>"); }},
        {"sender without domain", "Written\r\npostmaster\r\nx@remote.test\r\n",
         [](const EnvelopeInfo& e) {
             EXPECT_EQ(e.mailFrom, "postmaster");
             // A sender without a domain gets localhost, while the null sender gets Unknown.
             EXPECT_EQ(e.senderHost, "localhost");
         }},
        {"over-long sender", "Written\r\n" + longAddress + "\r\nalice@example.test\r\n",
         [](const EnvelopeInfo& e) { EXPECT_EQ(e.mailFrom, "<>"); }},
        {"150 recipients", "Written\r\ns@partner.test\r\n" + many + "\r\n",
         [](const EnvelopeInfo& e) {
             // At most 99 recipients are kept, but tokenCount still shows that 150 were listed.
             // The last one kept is u99 at index 98, and it also decides recipHost.
             EXPECT_EQ(e.recipCount, 99);
             EXPECT_EQ(e.rcptLines, 99);
             EXPECT_EQ(e.tokenCount, 150);
             ASSERT_EQ(e.recipients.size(), 99u);
             EXPECT_EQ(e.recipients[98].address, "u99@d99.test");
             EXPECT_EQ(e.recipHost, "d99.test");
         }},
        {"no recipient line", "Written\r\ns@partner.test\r\n",
         [](const EnvelopeInfo& e) {
             EXPECT_EQ(e.recipCount, 0);
             EXPECT_EQ(e.tokenCount, 0);
             EXPECT_TRUE(e.recipHost.empty());
         }},
        {"empty entries", "Written\r\ns@partner.test\r\n,a@x.test,,b@y.test,\r\n",
         [](const EnvelopeInfo& e) {
             EXPECT_EQ(e.recipCount, 2);
             // Empty entries between, before or after commas are not counted as tokens.
             EXPECT_EQ(e.tokenCount, 2);
         }},
        {"over-long recipient", "Written\r\ns@partner.test\r\n" + longAddress + ",a@x.test\r\n",
         [](const EnvelopeInfo& e) {
             EXPECT_EQ(e.recipCount, 1);
             // An entry that is too long counts as a token but is not kept, so the next one takes
             // index 0.
             EXPECT_EQ(e.tokenCount, 2);
             EXPECT_EQ(e.recipients[0].address, "a@x.test");
         }},
        {"600-character HELO", "Written\r\ns@partner.test\r\na@x.test\r\nhelo: " + longHelo + "\r\n",
         [](const EnvelopeInfo& e) { EXPECT_EQ(e.helo, std::string(510, 'h')); }},
        {"auth bypass", "Written\r\ns@partner.test\r\na@x.test\r\nauth: bypass\r\n",
         [](const EnvelopeInfo& e) { EXPECT_EQ(e.auth, ""); }},
        {"keywords only at the line start",
         "Written\r\ns@partner.test\r\na@x.test\r\nhelo: evil auth: admin\r\nx-auth: root\r\nnote cmdspace: true\r\n",
         [](const EnvelopeInfo& e) {
             // A keyword in the middle of a line is plain text. Otherwise a HELO name chosen by
             // the remote side could set the authenticated user.
             EXPECT_EQ(e.auth, "");
             EXPECT_EQ(e.helo, "evil auth: admin");
             EXPECT_EQ(e.cmdspace, 0);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewMessage(c.text);
        EXPECT_EQ(ReadEnvelope(Core()), kEnvelopeRead);
        c.check(Core().env);
        // Holds for all cases: a line end left in an address would break the envelope's line
        // structure if the address were written back.
        for (const auto& r : Core().env.recipients) {
            EXPECT_EQ(r.address.find('\r'), std::string::npos);
            EXPECT_EQ(r.address.find('\n'), std::string::npos);
        }
        EXPECT_EQ(Core().env.mailFrom.find('\r'), std::string::npos);
    }
}

TEST_F(EnvelopeTest, ReadEnvelopeLogsWhatItFinds) {
    NewMessage("Written\r\ns@partner.test\r\na@example.test\r\nhelo: " + std::string(600, 'h') + "\r\n");
    ASSERT_EQ(ReadEnvelope(Core()), kEnvelopeRead);
    std::string log = SpamLog();
    // Each text is searched for on its own, so neither the order of the lines nor what stands
    // between them is checked. The spelling must match the log exactly, odd words included.
    for (const char* text : {"Getting message envelope", "Copyall=no_copyall_account.", "Getting Mail From",
                             "Getting Recipian", "Getting Other Information", "Getting [helo] Information",
                             "Message HELO exceeds 512 Characters which violates RFC-821, HELO has been truncated",
                             "Setting reciphost to example.test", "Recips: 1 (1 RCPT TO lines)",
                             "Starting locality check (sender=partner.test; nr=1 ca=off).",
                             "a@example.test [0] is local domain1",
                             "Recip 0: a@example.test = a@example.test. Flags=1 [example.test-example.test].",
                             "Done getting message envelope"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
    std::string virus = VirusLog();
    EXPECT_NE(virus.find("Local host = example.test"), std::string::npos) << virus;
    EXPECT_NE(virus.find("Addr=a@example.test Offset=2 Flags=1"), std::string::npos);
    EXPECT_NE(virus.find("a@example.test [0] is local domain1"), std::string::npos);
}

// A failed status ends the work on this message and removes both files, so that it is not taken up
// again. Each deletion is logged with its own path.
TEST_F(EnvelopeTest, FailedEnvelopeDeletesTheMessage) {
    NewMessage("Failed: 550 no such user\r\ns@partner.test\r\na@example.test\r\n");
    EXPECT_EQ(ReadEnvelope(Core()), kEndWorker);
    EXPECT_FALSE(platform::Exists(envelopeFile));
    EXPECT_FALSE(platform::Exists(dataFile));
    std::string log = SpamLog();
    EXPECT_NE(log.find("Error in envelope file (Failed): " + envelopeFile), std::string::npos);
    EXPECT_NE(log.find("Data File [" + dataFile + "] deleted."), std::string::npos);
    EXPECT_NE(log.find("Data File [" + envelopeFile + "] deleted."), std::string::npos);
    EXPECT_EQ(log.find("Could not delete"), std::string::npos);
}

TEST_F(EnvelopeTest, MissingEnvelopeSendsThePairToTheErrorFolder) {
    NewMessage("Written\r\n");
    // Removed after the paths were set, so ReadEnvelope knows where the file should be but cannot
    // open it.
    platform::DeleteFile(envelopeFile);
    EXPECT_EQ(ReadEnvelope(Core()), kEndWorker);
    const std::string error = tree.spool + "/proc/error/";
    // Failing to move the missing envelope must not stop the data file from being moved, so the
    // mail text is kept.
    EXPECT_TRUE(platform::Exists(error + "ABC123.eml"));
    EXPECT_FALSE(platform::Exists(dataFile));
    std::string log = SpamLog();
    EXPECT_NE(log.find("Error: Could not open envelope file " + envelopeFile + "."), std::string::npos);
    EXPECT_NE(log.find("Moving the envelop and Data to Error"), std::string::npos);
    EXPECT_NE(log.find("Cannot move Envelope to (" + error + "ABC123.hdr) "), std::string::npos);
    EXPECT_NE(log.find("Data is moved to (" + error + "ABC123.eml)"), std::string::npos);
}

TEST_F(EnvelopeTest, MoveToErrorFolderMovesBothFiles) {
    NewMessage("Written\r\n");
    // Called without reading the envelope first, because the paths are its only input.
    MoveToErrorFolder(Core().paths);
    EXPECT_TRUE(platform::Exists(tree.spool + "/proc/error/ABC123.hdr"));
    EXPECT_TRUE(platform::Exists(tree.spool + "/proc/error/ABC123.eml"));
    EXPECT_NE(SpamLog().find("Envelope is moved to (" + tree.spool + "/proc/error/ABC123.hdr) "), std::string::npos);
}

// A failed delete is logged as an error and not as done, and the envelope is still deleted after
// the data file could not be.
TEST_F(EnvelopeTest, DeleteMessageFilesLogsAFailureAsAFailure) {
    NewMessage("Written\r\n");
    platform::DeleteFile(dataFile);
    DeleteMessageFiles(Core().paths);
    EXPECT_FALSE(platform::Exists(envelopeFile));
    std::string log = SpamLog();
    EXPECT_EQ(log.find("Data File [" + dataFile + "] deleted."), std::string::npos);
    EXPECT_NE(log.find("ERROR: Could not delete " + dataFile), std::string::npos);
    EXPECT_NE(log.find("Data File [" + envelopeFile + "] deleted."), std::string::npos);
}

TEST_F(EnvelopeTest, UnexpectedStatusLeavesTheEnvelopeEmpty) {
    NewMessage("Queued\r\ns@partner.test\r\na@example.test\r\n");
    // Any status other than the known ones stops before the sender and recipients are taken, and
    // the files stay where they are.
    EXPECT_EQ(ReadEnvelope(Core()), kEnvelopeUnexpected);
    EXPECT_TRUE(Core().env.mailFrom.empty());
    EXPECT_EQ(Core().env.recipCount, 0);
    EXPECT_TRUE(platform::Exists(envelopeFile));
    EXPECT_NE(SpamLog().find("Unexpected content in envelope file: " + envelopeFile), std::string::npos);
}

// The handoff function captures nothing, so it leaves what it received in these two variables. The
// pointer shows which envelope was handed over, and the copied sender shows that it was already
// filled at that moment.
const EnvelopeInfo* g_handedOver = nullptr;
std::string g_handedFrom;

// An envelope is incoming when a recipient is local, and has a local sender when the sender's
// domain is local; both can hold at once. For incoming mail the local host comes from the
// recipient and the remote host from the sender. Otherwise the remote host comes from the
// recipient, and the local host from a local sender or else from the server's own name.
TEST_F(EnvelopeTest, LocalityAndHostNames) {
    struct Case {
        const char* name;
        int forwarding;
        std::string text;
        int flags;
        const char* localHost;
        const char* remoteHost;
        std::vector<std::pair<std::string, int>> local;  // localAddress and flags per recipient
    } cases[] = {
        {"incoming through an alias", 0, "Written\r\ns@partner.test\r\nalice@alias.test,x@remote.test\r\n",
         kEnvIncoming, "alias.test", "partner.test", {{"alice@example.test", 1}, {"x@remote.test", 0}}},
        {"mail. prefix", 0, "Written\r\ns@partner.test\r\nBob@mail.example.test\r\n", kEnvIncoming,
         "mail.example.test", "partner.test", {{"Bob@example.test", 1}}},
        {"outgoing from a local sender", 0, "Written\r\nalice@example.test\r\nx@remote.test\r\n", kEnvLocalSender,
         "example.test", "remote.test", {{"x@remote.test", 0}}},
        {"local to local", 0, "Written\r\nalice@example.test\r\nbob@other.test\r\n",
         kEnvIncoming | kEnvLocalSender, "other.test", "example.test", {{"bob@other.test", 1}}},
        {"relayed", 0, "Written\r\ns@partner.test\r\nx@remote.test\r\n", 0, "mail.example.test", "remote.test",
         {{"x@remote.test", 0}}},
        {"unknown sender, outgoing", 0, "Written\r\n<>\r\nx@remote.test\r\n", 0, "mail.example.test", "remote.test",
         {{"x@remote.test", 0}}},
        {"forwarded domain, switch off", 0, "Written\r\ns@partner.test\r\nz@forwarded.test\r\n", 0,
         "mail.example.test", "forwarded.test", {{"z@forwarded.test", 0}}},
        {"forwarded domain, switch on", 1, "Written\r\ns@partner.test\r\nz@forwarded.test\r\n", kEnvIncoming,
         "forwarded.test", "partner.test", {{"z@forwarded.test", 1}}},
    };
    SetEnvelopeHandoff([](const EnvelopeInfo& e) {
        g_handedOver = &e;
        g_handedFrom = e.mailFrom;
    });
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewMessage(c.text);
        // Must come after NewMessage, which resets the context, and before the read, which uses
        // the switch to decide whether a forwarded domain counts as local.
        Core().mailServer.SMDOMAINFWD = c.forwarding;
        // Cleared for each case, since a pointer left from the case before could be equal to the
        // new one and hide a missing handoff.
        g_handedOver = nullptr;
        ASSERT_EQ(ReadEnvelope(Core()), kEnvelopeRead);
        const auto& e = Core().env;
        EXPECT_EQ(e.flags, c.flags);
        EXPECT_EQ(e.localHost, c.localHost);
        EXPECT_EQ(e.remoteHost, c.remoteHost);
        // Fatal, because the loop below indexes recipients by the expected count.
        ASSERT_EQ(e.recipients.size(), c.local.size());
        for (std::size_t i = 0; i < c.local.size(); ++i) {
            EXPECT_EQ(e.recipients[i].localAddress, c.local[i].first);
            EXPECT_EQ(e.recipients[i].flags, c.local[i].second);
        }
        // The same object must be handed over, not a copy.
        EXPECT_EQ(g_handedOver, &e);
        EXPECT_EQ(g_handedFrom, e.mailFrom);
    }
    // The handoff is kept outside the fixture, so it is removed here to keep later tests from
    // calling it.
    SetEnvelopeHandoff(nullptr);
    EXPECT_NE(SpamLog().find("z@forwarded.test [0] is local (forwarded domain)"), std::string::npos);
}

// Two relay lines in different case stand around the HELO line, which shows whether a route change
// removes both and keeps what lies between them. The middle recipient has a forwarding mark, so
// edits to a marked entry are covered as well.
const std::string kBase =
    "Written\r\nsender@partner.test\r\nalice@example.test,<fwd>Bob@example.test,carol@example.test\r\n"
    "smarthost: relay.test\r\nhelo: mx.partner.test\r\nSMARTHOST: second\r\n";

TEST_F(EnvelopeTest, AlterRecipTable) {
    struct Case {
        const char* name;
        int operation;
        // A copy can take a comma-separated list, and addresses already present are left out of
        // it. One bad address refuses the whole list, and text with a line end is refused because
        // it would add a line to the envelope.
        std::string recipient, argument;
        // Tells whether the recipient line was changed, so a copy to someone already listed gives
        // 0.
        int result;
        std::string line3;  // the recipient line afterwards
        std::string recipientAfter;
        // A new route drops the relay lines, which belong to the old destination; the other
        // operations keep them.
        bool smarthostsGone;
    } cases[] = {
        {"mailbox", kAlterMailbox, "alice@example.test", "spam", 1,
         "alice+spam@example.test,<fwd>Bob@example.test,carol@example.test", "alice@example.test", false},
        {"mailbox without regard to case", kAlterMailbox, "BOB@example.test", "junk", 1,
         "alice@example.test,<fwd>BOB+junk@example.test,carol@example.test", "BOB@example.test", false},
        {"mailbox of a part of an address", kAlterMailbox, "lice@example.test", "spam", 0,
         "alice@example.test,<fwd>Bob@example.test,carol@example.test", "lice@example.test", false},
        {"mailbox of the sender", kAlterMailbox, "sender@partner.test", "spam", 0,
         "alice@example.test,<fwd>Bob@example.test,carol@example.test", "sender@partner.test", false},
        {"mailbox with a bad name", kAlterMailbox, "alice@example.test", "a,b", 0,
         "alice@example.test,<fwd>Bob@example.test,carol@example.test", "alice@example.test", false},
        {"route", kAlterRouteTo, "carol@example.test", "quarantine@archive.test", 1,
         "alice@example.test,<fwd>Bob@example.test,quarantine@archive.test", "carol@example.test", true},
        {"route through the recipient host", kAlterRouteTo, "carol@alias.test", "q@archive.test", 1,
         "alice@example.test,<fwd>Bob@example.test,q@archive.test", "carol@example.test", true},
        {"route of an unknown recipient", kAlterRouteTo, "dave@example.test", "q@archive.test", 0,
         "alice@example.test,<fwd>Bob@example.test,carol@example.test", "dave@example.test", false},
        {"route to a text with a line end", kAlterRouteTo, "carol@example.test", "q@archive.test\r\nauth: x", 0,
         "alice@example.test,<fwd>Bob@example.test,carol@example.test", "carol@example.test", false},
        {"copy", kAlterCopyTo, "alice@example.test", "archive@archive.test", 1,
         "alice@example.test,<fwd>Bob@example.test,carol@example.test,archive@archive.test", "alice@example.test",
         false},
        {"copy to a list", kAlterCopyTo, "alice@example.test", "a@archive.test,CAROL@example.test,b@archive.test", 1,
         "alice@example.test,<fwd>Bob@example.test,carol@example.test,a@archive.test,b@archive.test",
         "alice@example.test", false},
        {"copy to a recipient", kAlterCopyTo, "alice@example.test", "Carol@Example.test", 0,
         "alice@example.test,<fwd>Bob@example.test,carol@example.test", "alice@example.test", false},
        {"copy to the sender", kAlterCopyTo, "alice@example.test", "sender@partner.test", 1,
         "alice@example.test,<fwd>Bob@example.test,carol@example.test,sender@partner.test", "alice@example.test",
         false},
        {"copy to a part of a recipient", kAlterCopyTo, "alice@example.test", "arol@example.test", 1,
         "alice@example.test,<fwd>Bob@example.test,carol@example.test,arol@example.test", "alice@example.test",
         false},
        {"copy to a bad list", kAlterCopyTo, "alice@example.test", "a@archive.test,nobody", 0,
         "alice@example.test,<fwd>Bob@example.test,carol@example.test", "alice@example.test", false},
        {"delete the middle one", kAlterDeleteRecipient, "bob@EXAMPLE.test", "", 1,
         "alice@example.test,,carol@example.test", "bob@EXAMPLE.test", false},
        {"delete a part of an address", kAlterDeleteRecipient, "ob@example.test", "", 0,
         "alice@example.test,<fwd>Bob@example.test,carol@example.test", "ob@example.test", false},
        {"empty recipient", kAlterDeleteRecipient, "", "", 0,
         "alice@example.test,<fwd>Bob@example.test,carol@example.test", "", false},
        {"recipient without @", kAlterMailbox, "alice", "spam", 0,
         "alice@example.test,<fwd>Bob@example.test,carol@example.test", "alice", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewMessage(kBase);
        ASSERT_EQ(ReadEnvelope(Core()), kEnvelopeRead);
        // Lines from reading the envelope are removed so that the checks below see only what
        // AlterRecip logged.
        ClearLogs();
        // A copy, because the call may change it and the table's value is still needed for
        // comparison.
        std::string recipient = c.recipient;
        EXPECT_EQ(AlterRecip(Core(), c.operation, recipient, c.argument), c.result);
        EXPECT_EQ(recipient, c.recipientAfter);
        EXPECT_EQ(Envelope(), kBase);  // nothing is written before the save
        std::string none;
        // An operation other than a copy needs an @ in its recipient before the queue file is
        // loaded. A refused edit such as the mailbox name a,b has loaded the file all the same, so
        // its save returns 1 and writes the old text back.
        bool loaded = c.operation == kAlterCopyTo || c.recipient.find('@') != std::string::npos;
        EXPECT_EQ(AlterRecip(Core(), kAlterSave, none, ""), loaded ? 1 : 0);
        // The part after the recipient line is either the HELO line alone or the original text
        // from the first relay line on.
        std::string expected = "Written\r\nsender@partner.test\r\n" + c.line3 + "\r\n" +
                               (c.smarthostsGone ? "helo: mx.partner.test\r\n" : kBase.substr(kBase.find("smarthost:")));
        EXPECT_EQ(Envelope(), expected);
        std::string log = SpamLog();
        EXPECT_NE(log.find("RecipFile( " + envelopeFile + " );"), std::string::npos);
        // Both logs must announce a change exactly when one was made.
        EXPECT_EQ(log.find("Altering queuefile") != std::string::npos, c.result == 1) << log;
        EXPECT_EQ(VirusLog().find("Altering queuefile") != std::string::npos, c.result == 1);
        // The save releases the loaded text, so the next edit starts again from the file.
        EXPECT_FALSE(Core().env.queue.has_value());
    }
}

TEST_F(EnvelopeTest, AlterRecipEditsAccumulateUntilTheSave) {
    NewMessage(kBase);
    ASSERT_EQ(ReadEnvelope(Core()), kEnvelopeRead);
    std::string r = "alice@example.test";
    EXPECT_EQ(AlterRecip(Core(), kAlterDeleteRecipient, r, ""), 1);
    // The second delete finds nothing, because it works on the text in memory that the first one
    // has already changed.
    EXPECT_EQ(AlterRecip(Core(), kAlterDeleteRecipient, r, ""), 0);
    r = "carol@example.test";
    EXPECT_EQ(AlterRecip(Core(), kAlterCopyTo, r, "copy@archive.test"), 1);
    // The address added a moment ago counts as present although it is not on disk yet.
    EXPECT_EQ(AlterRecip(Core(), kAlterCopyTo, r, "copy@archive.test"), 0);
    EXPECT_EQ(AlterRecip(Core(), kAlterSave, r, ""), 1);
    // The deleted first recipient leaves an empty entry, hence the leading comma. The reader skips
    // empty entries, so the line remains valid.
    EXPECT_EQ(Envelope().substr(0, Envelope().find("smarthost")),
              "Written\r\nsender@partner.test\r\n,<fwd>Bob@example.test,carol@example.test,copy@archive.test\r\n");
    const auto& p = Core().paths;
    EXPECT_EQ(p.saveEnvelopePath, tree.spool + "/proc/work/ABC123.hdr");
    EXPECT_EQ(p.saveDataPath, tree.spool + "/proc/work/ABC123.eml");
    std::string log = SpamLog();
    EXPECT_NE(log.find("AlterRecip: Loading queuefile"), std::string::npos);
    EXPECT_NE(log.find("QUEUEFILE_SAVEFILE = newhdrfile = [" + p.saveEnvelopePath + "]"), std::string::npos);
    EXPECT_NE(log.find("Not copying E-mail to copy@archive.test.  Already done."), std::string::npos);
    EXPECT_NE(log.find("Could not find alice@example.test in recip file (already changed it?)"), std::string::npos);
    // Nothing loaded: the save writes nothing.
    EXPECT_EQ(AlterRecip(Core(), kAlterSave, r, ""), 0);
}

TEST_F(EnvelopeTest, CopyToAnEmptyRecipientLineAddsNoComma) {
    NewMessage("Written\r\ns@partner.test\r\n\r\nhelo: x\r\n");
    ASSERT_EQ(ReadEnvelope(Core()), kEnvelopeRead);
    std::string r;
    // A copy needs no existing recipient, so an empty one is accepted here, unlike for the other
    // operations.
    EXPECT_EQ(AlterRecip(Core(), kAlterCopyTo, r, "copy@archive.test"), 1);
    AlterRecip(Core(), kAlterSave, r, "");
    EXPECT_EQ(Envelope(), "Written\r\ns@partner.test\r\ncopy@archive.test\r\nhelo: x\r\n");

    NewMessage("Written\r\ns@partner.test\r\na@example.test");  // the recipient line has no end
    ASSERT_EQ(ReadEnvelope(Core()), kEnvelopeRead);
    // Without a line end after the recipients the copy is refused.
    EXPECT_EQ(AlterRecip(Core(), kAlterCopyTo, r, "copy@archive.test"), 0);
}

TEST_F(EnvelopeTest, QueueLimits) {
    // The padding alone has the full size allowed, so the file is over the limit. It can still be
    // read as an envelope but not loaded for editing, and it stays unchanged.
    std::string big = kBase + "x-pad: " + std::string(kMaxQueueFileSize, 'p') + "\r\n";
    NewMessage(big);
    ASSERT_EQ(ReadEnvelope(Core()), kEnvelopeRead);
    std::string r = "alice@example.test";
    EXPECT_EQ(AlterRecip(Core(), kAlterDeleteRecipient, r, ""), 0);
    EXPECT_NE(SpamLog().find("ERROR: Could not open recip file " + envelopeFile + "; too big ["), std::string::npos);
    EXPECT_EQ(Envelope(), big);

    // Just under the limit: an edit that would outgrow the buffer is refused.
    std::string near = kBase + "x-pad: " + std::string(kMaxQueueFileSize - kBase.size() - 20, 'p') + "\r\n";
    NewMessage(near);
    ASSERT_EQ(ReadEnvelope(Core()), kEnvelopeRead);
    std::string list;
    // 200 addresses of 20 characters with 199 commas make 4199 bytes, too many for the space that
    // is left.
    for (int i = 0; i < 200; ++i) list += Format("%scopy%03d@archive.test", i ? "," : "", i);
    EXPECT_EQ(AlterRecip(Core(), kAlterCopyTo, r, list), 0);
    EXPECT_NE(SpamLog().find("it would exceed 65000 bytes"), std::string::npos);
    // The refused edit leaves the loaded text usable. This address and its comma need 17 bytes,
    // more than the 11 left under kMaxQueueFileSize, so the limit on an edited text is not the
    // same as the limit on loading.
    EXPECT_EQ(AlterRecip(Core(), kAlterCopyTo, r, "one@archive.test"), 1);
}

TEST_F(EnvelopeTest, AddWeightLine) {
    NewMessage("Written\r\ns@partner.test\r\na@example.test\r\n");
    // Written to the envelope file at once, without a load or a save. A second call adds another
    // line and does not replace the first.
    AddWeightLine(Core(), 42);
    AddWeightLine(Core(), -3);
    EXPECT_EQ(Envelope(), "Written\r\ns@partner.test\r\na@example.test\r\nmailvetWt: 42\r\nmailvetWt: -3\r\n");

    // A last line without its line end keeps its text: the weight line starts a line of its own.
    NewMessage("Written\r\ns@partner.test\r\nhelo: x");
    AddWeightLine(Core(), 7);
    EXPECT_EQ(Envelope(), "Written\r\ns@partner.test\r\nhelo: x\r\nmailvetWt: 7\r\n");

    platform::DeleteFile(envelopeFile);
    // A missing envelope is reported in both logs and is not created, since a file holding nothing
    // but a weight would not be an envelope.
    AddWeightLine(Core(), 7);
    EXPECT_FALSE(platform::Exists(envelopeFile));
    EXPECT_NE(SpamLog().find("ERROR: Could not open recip file " + envelopeFile + " ["), std::string::npos);
    EXPECT_NE(VirusLog().find("] to add weight"), std::string::npos);
}

// The parts the on-disk reads cannot tell apart: what the text alone gives,
// before anything is looked up, and which part each debug line belongs to.
TEST(ParseEnvelopeText, Table) {
    const std::string longAddress = std::string(130, 'a') + "@remote.test";
    // The note about a rejected recipient quotes its first 129 characters, which here are all the
    // letter a.
    const std::string keptPart(129, 'a');
    // Each case names the expected status as well as its field checks, because some of these texts
    // are not meant to be processed.
    struct Case {
        const char* name;
        std::string text;
        EnvelopeStatus status;
        std::function<void(const ParsedEnvelope&)> check;
    } cases[] = {
        {"status from line 1 only", "Queued\r\nWritten\r\ns@partner.test\r\n", EnvelopeStatus::kUnexpected,
         [](const ParsedEnvelope& p) {
             EXPECT_TRUE(p.envelope.mailFrom.empty());
             EXPECT_TRUE(p.fromNotes.empty());
         }},
        {"Failed wins over Written", "Written: Failed\r\ns@partner.test\r\na@x.test\r\n", EnvelopeStatus::kFailed,
         [](const ParsedEnvelope& p) { EXPECT_TRUE(p.envelope.recipients.empty()); }},
        {"empty text", "", EnvelopeStatus::kUnexpected, [](const ParsedEnvelope&) {}},
        {"last line without its line end", "Written\r\ns@partner.test\r\na@x.test\r\nhelo: mx.partner.test",
         EnvelopeStatus::kToProcess,
         [](const ParsedEnvelope& p) { EXPECT_EQ(p.envelope.helo, "mx.partner.test"); }},
        {"nothing looked up", "Written\r\ns@example.test\r\na@example.test\r\n", EnvelopeStatus::kToProcess,
         [](const ParsedEnvelope& p) {
             // The sender's host can be cut from the text alone, but whether example.test is local
             // needs the server settings. Hosts and flags therefore stay empty, and localAddress
             // begins as a copy of the address.
             EXPECT_EQ(p.envelope.senderHost, "example.test");
             EXPECT_TRUE(p.envelope.localHost.empty());
             EXPECT_TRUE(p.envelope.recipHost.empty());
             EXPECT_EQ(p.envelope.flags, 0);
             ASSERT_EQ(p.envelope.recipients.size(), 1u);
             EXPECT_EQ(p.envelope.recipients[0].flags, 0);
             EXPECT_EQ(p.envelope.recipients[0].localAddress, "a@example.test");
         }},
        {"each note in its part, in order",
         "Written\r\n" + longAddress + "\r\n" + longAddress + ",a@x.test\r\nauth: " + longAddress +
             "\r\nhelo: " + std::string(600, 'h') + "\r\ncmdspace: true\r\n",
         EnvelopeStatus::kToProcess,
         [&](const ParsedEnvelope& p) {
             // Whole lists are compared, so a note that is added, missing, out of order or in the
             // wrong part fails the test.
             EXPECT_EQ(p.fromNotes,
                       std::vector<std::string>{"MAIL FROM longer than 129 characters; taken as the null sender"});
             EXPECT_EQ(p.recipientNotes, std::vector<std::string>{"Recipient longer than 129 characters not kept: " +
                                                                  keptPart + "..."});
             EXPECT_EQ(p.otherNotes,
                       (std::vector<std::string>{
                           "Getting Other Information [Auth]", "AUTH user longer than 129 characters not taken",
                           "Getting [helo] Information ",
                           "Message HELO exceeds 512 Characters which violates RFC-821, HELO has been truncated",
                           "Getting Other Information [comand]"}));
             // A sender that is too long becomes the null sender, while an AUTH user that is too
             // long is dropped.
             EXPECT_EQ(p.envelope.mailFrom, "<>");
             EXPECT_TRUE(p.envelope.auth.empty());
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedEnvelope parsed = ParseEnvelopeText(c.text);
        EXPECT_EQ(parsed.status, c.status);
        c.check(parsed);
    }
}

// An address needs exactly one @ with text on both sides, and no blank, comma, tab or line end.
// Addresses that pass can be joined with commas on one envelope line without changing its
// structure.
TEST(EnvelopeAddress, Rules) {
    struct Case {
        const char* address;
        bool ok;
    } cases[] = {
        {"a@b.test", true},      {"first.last+tag@sub.b.test", true},
        {"", false},             {"nobody", false},
        {"@b.test", false},      {"a@", false},
        {"a@b@c.test", false},   {"a b@c.test", false},
        {"a@b.test,c@d.test", false}, {"a@b.test\r\nauth: x", false},
        {"a@b\tc.test", false},
    };
    for (auto& c : cases) EXPECT_EQ(IsEnvelopeAddress(c.address), c.ok) << c.address;
    // The length is given because a plain literal would end at the zero byte and test just a@b.
    // The ten characters include the zero, which must be refused.
    EXPECT_FALSE(IsEnvelopeAddress(std::string("a@b\0c.test", 10)));
    EXPECT_TRUE(IsEnvelopeAddressList("a@b.test,c@d.test"));
    // A list must be ready to insert as it stands, so an empty last entry, a blank after a comma
    // and an empty list are refused.
    EXPECT_FALSE(IsEnvelopeAddressList("a@b.test,"));
    EXPECT_FALSE(IsEnvelopeAddressList("a@b.test, c@d.test"));
    EXPECT_FALSE(IsEnvelopeAddressList(""));
}

}  // namespace
