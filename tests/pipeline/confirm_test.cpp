/*
 * Runs the confirmation check on a message in the work folder and compares what it leaves there,
 * in the confirm folder and in its log. A subscribe request to the list server is held as a D and
 * q file pair, and a confirmation request to the sender takes its place; a reply carrying the code
 * brings the pair back. Prepare writes the message, reads its headers and loads Confirm.CFG, and
 * Check must follow it. Failure hooks and log settings outlast a test, so TearDown resets them.
 * The last two tests look at the loading of Confirm.CFG alone.
 */
#include "pipeline/confirm.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "message/config_file.h"
#include "message/spool_binding.h"
#include "message/strings.h"
#include "message/worker.h"
#include "pipeline/header_fields.h"
#include "platform/write_fault.h"
#include "pipeline_fixture.h"

namespace {

const char* const kListServer = "imailsrv@example.test";
// The request's body when there is no confirm.eml template. The blank line at its end is part of
// what is sent.
const char* const kDefaultBody = "Please respond to this E-mail to confirm your action.\r\n\r\n";

// A message whose subject and body are given; the header section as the
// other pipeline tests use it.
std::string Mail(const std::string& subject, const std::string& body = "Hello.\r\n") {
    // MessageText takes the body first and the subject second, the reverse of this function.
    return MessageText(body, subject);
}

// Holds the steps the tests share and what they look at afterwards: the confirm folder's path and
// the log text of the latest Check.
class ConfirmTest : public PipelineFixture {
protected:
    void SetUp() override {
        PipelineFixture::SetUp();
        // Replaces the default timing of the confirm moves for the length of a test, which matters
        // where moves are made to fail; TearDown puts the default back.
        SetConfirmMoveTiming({2, 1});
        confirmFolder = tree.spool + "/confirm";
    }
    void TearDown() override {
        // Cleared here as well as in the tests, so that a test which ends early does not leave its
        // failures to the next one. Some hooks refer to local variables of their test and must not
        // outlive it.
        platform::SetMoveFailHook(nullptr);
        platform::SetWriteFailHook(nullptr);
        SetConfirmMoveTiming(kDefaultConfirmMoveTiming);
        LogSettings().confirmLogPath.Set("");
        LogSettings().confirmLevel = LOG_LOW;
        PipelineFixture::TearDown();
    }

    // LOGFILE and LOGLEVEL come before the CONFIRM line, so that a warning about that line already
    // lands in this log at debug level.
    std::string ConfirmCfg(const std::string& confirmLine = "CONFIRM ON") const {
        return "LOGFILE " + (dir / "confirm.log") + "\nLOGLEVEL DEBUG\n" + confirmLine + "\n";
    }
    // The message M1 in work, read as the worker reads it, then Confirm.CFG
    // and the confirmation check.
    void Run(const std::string& recipients, const std::string& data, const std::string& from = kSender,
             const std::string& extra = "", const std::string& cfg = "", bool keepGoing = true) {
        // A failed ASSERT in Prepare leaves just Prepare, so Check still runs after it and may add
        // failures of its own.
        Prepare(recipients, data, from, extra, cfg);
        // Set after Prepare, which starts a new message. A value of 0 stands for a message that an
        // earlier step has already held or deleted.
        Msg().worker.keepGoing = keepGoing ? 1 : 0;
        Check();
    }
    // Separate from Check so that a test can place originals or install a failure hook between the
    // two.
    void Prepare(const std::string& recipients, const std::string& data, const std::string& from = kSender,
                 const std::string& extra = "", const std::string& cfg = "") {
        NewMessage("", recipients, data, from, extra);
        ReadMessageHeaders(Msg());
        // Deleted before the load, not before the check, because loading Confirm.CFG writes to
        // this log too and its lines are part of what the tests look for.
        platform::DeleteFile(dir / "confirm.log");
        // An empty cfg means the standard text from ConfirmCfg, so an empty Confirm.CFG cannot be
        // asked for this way.
        WriteProduct("Confirm.CFG", cfg.empty() ? ConfirmCfg() : cfg);
        ASSERT_EQ(LoadConfirmConfig(Msg().confirm), 1);
    }
    void Check() {
        CheckConfirmation(Msg());
        // A log that was not written reads as empty, so tests that expect a line fail with a
        // readable message.
        log = platform::ReadFile(dir / "confirm.log").value_or("");
    }

    std::vector<std::string> Held() const { return platform::ListFiles(confirmFolder, "*"); }
    std::string Work(const std::string& name) const {
        // A missing file gives a text of its own, so it cannot be mistaken for an empty one.
        return platform::ReadFile(tree.work + "/" + name).value_or("(missing)");
    }
    // The <id> of the one held pair; empty (after a failure) when there is none.
    std::string HeldId() const {
        std::vector<std::string> held = Held();
        // ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and an empty id returned; callers assert that it is not empty before building paths
        // from it.
        EXPECT_EQ(held.size(), 2u);
        if (held.size() != 2) return {};
        // One letter, 16 characters of id and the 4 of .eml make 21. The data file comes first in
        // the list because capital D sorts before small q.
        EXPECT_EQ(held[0].size(), 1 + 16 + 4u);
        EXPECT_EQ(held[0], "D" + held[0].substr(1, 16) + ".eml");
        EXPECT_EQ(held[1], "q" + held[0].substr(1, 16) + ".eml");
        return held[0].substr(1, 16);
    }
    // Removes the request from work, as the hand-back would.
    void HandBack() const {
        platform::DeleteFile(tree.work + "/M1.eml");
        platform::DeleteFile(tree.work + "/M1.hdr");
    }

    std::string confirmFolder;
    std::string log;
};

// A message is held when CONFIRM is ON, the list server is the first or second recipient, the
// subject or body contains subscribe in upper or lower case, and the sender is a single address.
// The cases that are not held each break one of these conditions.
TEST_F(ConfirmTest, WhichMessagesAreHeld) {
    struct Case {
        const char* what;
        std::string recipients;
        std::string data;
        std::string from;
        std::string cfg;
        bool held;
        std::string logLine;  // expected in the confirmation log
    };
    // The case with subscribe only in a header puts a line break into the subject argument, which
    // adds an X-Note header line after the subject. The word is then in the header section but in
    // neither place that is searched.
    const Case cases[] = {
        {"subscribe in the subject", kListServer, Mail("Subscribe"), kSender, "", true,
         "Handling a subscribe request from sender@sender.test"},
        {"subscribe in the body", kListServer, Mail("Hello", "Please SUBSCRIBE me to news.\r\n"), kSender, "", true,
         "NPC: Hello"},
        {"list server second", std::string("alice@example.test,") + kListServer, Mail("subscribe"), kSender, "",
         true, "IMailSRV message received!"},
        {"list server by its alias", "imailsrv@alias.test", Mail("subscribe"), kSender, "", true,
         "IMailSRV message received!"},
        {"no subscribe", kListServer, Mail("Hello", "Just words.\r\n"), kSender, "", false,
         "No subscribe found in subject/body; passing it on."},
        {"subscribe only in a header", kListServer, Mail("Hello\r\nX-Note: subscribe"), kSender, "", false,
         "No subscribe found in subject/body; passing it on."},
        {"outgoing", "imailsrv@remote.test,dave@remote.test", Mail("subscribe"), kSender, "", false,
         "Outgoing mail; not processing E-mail to imailsrv@remote.test [dave@remote.test]"},
        {"another recipient", "alice@example.test", Mail("subscribe"), kSender, "", false,
         "Not to imailsrv; not processing E-mail to alice@example.test []"},
        {"list server third", std::string("alice@example.test,bob@example.test,") + kListServer, Mail("subscribe"),
         kSender, "", false, "Not to imailsrv; not processing E-mail to alice@example.test [bob@example.test]"},
        {"CONFIRM YES", kListServer, Mail("subscribe"), kSender, ConfirmCfg("CONFIRM YES"), false,
         "Confirm setting YES not ON or OFF; setting to OFF"},
        {"null sender", kListServer, Mail("subscribe"), "<>", "", false, "not a single address; passing it on."},
        {"two senders", kListServer, Mail("subscribe"), "a@sender.test,b@sender.test", "", false,
         "not a single address; passing it on."},
        {"blank in the sender", kListServer, Mail("subscribe"), "a b@sender.test", "", false,
         "not a single address; passing it on."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a confirm folder, so HeldId can expect exactly one pair.
        platform::RemoveTree(confirmFolder);
        Run(c.recipients, c.data, c.from, "", c.cfg);
        EXPECT_TRUE(Has(log, c.logLine)) << log;
        // The worker goes on in both outcomes: with the original message, or with the request that
        // took over its files.
        EXPECT_EQ(Msg().worker.keepGoing, 1);
        if (!c.held) {
            EXPECT_TRUE(Held().empty());
            // A message that is not held keeps both files unchanged, byte for byte.
            EXPECT_EQ(Work("M1.eml"), c.data);
            EXPECT_EQ(Work("M1.hdr"), envelope);
            continue;
        }
        const std::string id = HeldId();
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(platform::ReadFile(confirmFolder + "/D" + id + ".eml").value_or(""), c.data);
        EXPECT_EQ(platform::ReadFile(confirmFolder + "/q" + id + ".eml").value_or(""), envelope);
        const std::string listServer = c.recipients.substr(c.recipients.find("imailsrv@"));
        // The code is a 0, the 16-character id of the held pair, and six hexadecimal digits for
        // the file extension. The reply finds the pair again from this text alone.
        EXPECT_EQ(Work("M1.eml"), "From: <" + listServer + ">\r\nTo: <sender@sender.test>\r\n"
                                  "Subject: Confirmation Required (confirmation #0" + id + "656d6c)\r\n"
                                  "X-Confirmation: Provided by Mailvet https://mailvet.example\r\n\r\n" +
                                  kDefaultBody);
        // The envelope is turned round: the list server becomes the sender, and the original
        // sender becomes the recipient.
        EXPECT_EQ(Work("M1.hdr"), "Written\r\n" + listServer + "\r\nsender@sender.test\r\n");
        EXPECT_TRUE(Has(log, "Done sending confirmation.")) << log;
    }
}

// With keepGoing at 0 the check must return before it logs or moves anything; the log may still
// hold lines from loading Confirm.CFG.
TEST_F(ConfirmTest, HeldOrDeletedMessageIsLeftAlone) {
    Run(kListServer, Mail("subscribe"), kSender, "", "", false);
    EXPECT_FALSE(Has(log, "IMailSRV")) << log;
    EXPECT_FALSE(Has(log, "E-mail to")) << log;
    EXPECT_TRUE(Held().empty());
    EXPECT_EQ(Work("M1.eml"), Mail("subscribe"));
}

TEST_F(ConfirmTest, EachHoldGetsItsOwnCode) {
    Run(kListServer, Mail("subscribe"));
    const std::string first = HeldId();
    // Clears work but leaves the first pair held, so the second hold has to find a name beside it.
    HandBack();
    Run(kListServer, Mail("subscribe"));
    std::vector<std::string> held = Held();
    // Two full pairs. If the second hold had reused the first id, it would have landed on the same
    // two names.
    ASSERT_EQ(held.size(), 4u);
    for (const std::string& name : held) {
        ASSERT_EQ(name.size(), 21u);
        // The id becomes part of a file name and of a subject line, so letters and digits are all
        // it may contain.
        EXPECT_TRUE(name.substr(1, 16).find_first_not_of(
                        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos)
            << name;
    }
    EXPECT_TRUE(Has(Work("M1.eml"), "(confirmation #0"));
    // The second request must carry its own id; with the first one, a reply would release the
    // wrong message.
    EXPECT_FALSE(Has(Work("M1.eml"), first));
}

TEST_F(ConfirmTest, RequestBodyFromTheTemplate) {
    // A header line that is read in two pieces, the second of two characters,
    // must not end the header; a 3,000-character body line is read in pieces
    // of 1,019, and a piece that no longer fits is left out while a later
    // one may still fit.
    const std::string longHeader = "X-Long: " + std::string(1019 - 8 + 1, 'h');
    // The long header has 8 characters of name and 1,012 of value, 1,020 in all and one more than
    // a piece holds. One h is therefore left over for the second piece, which must not be taken
    // for the blank line.
    const std::string data =
        "From: <sender@sender.test>\r\nSubject: subscribe\r\n" + longHeader + "\r\n\r\nfirst\r\n" +
        std::string(3000, 'x') + "\r\nlast\r\n";
    WriteProduct("confirm.eml", "Dear %MAILFROM%,\nyou asked:\n%CONFIRMREQUEST%--\n");
    Run(kListServer, data);
    const std::string request =
        "first\r\n" + std::string(1019, 'x') + "\r\n" + std::string(962, 'x') + "\r\nlast\r\n";
    ASSERT_LE(request.size(), 2045u);
    EXPECT_EQ(Msg().confirm.request, request);
    const std::string mail = Work("M1.eml");
    const std::size_t body = mail.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    // The template's bare line feeds become CR LF. The request text brings its own line ends, so
    // the two dashes start a new line, and one blank line closes the body as in the default text.
    EXPECT_EQ(mail.substr(body + 4), "Dear sender@sender.test,\r\nyou asked:\r\n" + request + "--\r\n\r\n");
}

// The body is longer than the limit: 10 lines of 8 bytes, 90 of 9 and 200 of 10 make 2,890. The
// first 100 lines take 890 bytes and 115 more bring it to 2,040; the next would reach 2,050.
TEST_F(ConfirmTest, RequestTextStopsAtItsLimit) {
    std::string body;
    for (int i = 0; i < 300; ++i) body += "line " + std::to_string(i) + "\r\n";
    Run(kListServer, Mail("subscribe", body));
    const std::string& request = Msg().confirm.request;
    EXPECT_LE(request.size(), 2045u);
    EXPECT_GT(request.size(), 2030u);
    EXPECT_EQ(body.substr(0, request.size()), request);
}

// A hold moves both files or neither. In the envelope case the data file has already moved and
// must be brought back, and the message then goes on unconfirmed.
TEST_F(ConfirmTest, FailedHoldMovesKeepThePairInWork) {
    struct Case {
        const char* what;
        const char* failingTarget;  // the move into the confirm folder that fails
        const char* logLine;
    };
    const Case cases[] = {
        {"data move fails", "/D", "Couldn't move data file "},
        {"envelope move fails", "/q", "Couldn't move recip file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::RemoveTree(confirmFolder);
        const std::string target = c.failingTarget;
        // Fails moves by their target, for example /confirm/D. Moves out of the confirm folder
        // still work, so undoing the first move can succeed.
        platform::SetMoveFailHook([target](std::string_view, std::string_view to) {
            return to.find("/confirm" + target) != std::string_view::npos;
        });
        Run(kListServer, Mail("subscribe"));
        platform::SetMoveFailHook(nullptr);
        EXPECT_TRUE(Has(log, c.logLine)) << log;
        EXPECT_TRUE(Held().empty());
        EXPECT_EQ(Work("M1.eml"), Mail("subscribe"));
        EXPECT_EQ(Work("M1.hdr"), envelope);
        EXPECT_EQ(Msg().worker.keepGoing, 1);
    }
}

TEST_F(ConfirmTest, ReplyReleasesTheHeldRequest) {
    // An envelope over 8 KB keeps every line on the way there and comes back whole.
    std::string extra = "helo: mail.sender.test\r\n";
    while (extra.size() < 9000) extra += "x-note: " + std::string(100, 'n') + "\r\n";
    Run(kListServer, Mail("subscribe"), kSender, extra);
    // The next Run overwrites the fixture's envelope with that of the reply, so the held one is
    // saved first.
    const std::string heldEnvelope = envelope;
    const std::string id = HeldId();
    ASSERT_FALSE(id.empty());
    // Sender and recipient are swapped, while the lines after them follow unchanged and in full.
    EXPECT_EQ(Work("M1.hdr"), "Written\r\n" + std::string(kListServer) + "\r\nsender@sender.test\r\n" + extra);
    HandBack();

    // Neither the Re: in front nor the capitals keep the code from being found.
    const std::string subject = "Re: Confirmation Required (CONFIRMATION #0" + id + "656d6c)";
    Run(kListServer, Mail(subject, "yes\r\n"));
    EXPECT_TRUE(Held().empty());
    // The released message takes the place of the reply, whose own text is not passed on.
    EXPECT_EQ(Work("M1.eml"), Mail("subscribe"));
    EXPECT_EQ(Work("M1.hdr"), heldEnvelope);
    EXPECT_GT(heldEnvelope.size(), 8192u);
    EXPECT_EQ(Msg().worker.keepGoing, 1);
    // The log shows the code without its leading 0 but with the closing parenthesis, as it was cut
    // from the subject.
    EXPECT_TRUE(Has(log, "Handling confirm request " + id + "656d6c) from sender@sender.test")) << log;
    EXPECT_TRUE(Has(log, "Confirmation " + id + "656d6c) OK; passing on subscription to IMailSRV.")) << log;
}

// A reply ends in one of three ways: the code names a held pair, it is well formed but names none,
// or it is malformed. The id becomes part of a path, so ids with dots or slashes are refused
// before any file is looked for.
TEST_F(ConfirmTest, ReplyCodes) {
    // Held pairs for the codes below: a 16-character one and a 7-character one.
    const std::string longId = "Ab3dEf7hIj1lMn0p";
    const std::string shortId = "abc1234";
    const std::string heldData = Mail("subscribe");
    const std::string heldEnvelope = "Written\r\nsender@sender.test\r\nimailsrv@example.test\r\n";
    struct Case {
        const char* what;
        std::string subject;
        // Released: the held pair replaces the reply. Dropped: the reply is removed from work and
        // the worker stops. Refused: the reply goes on as ordinary mail.
        enum { kReleased, kDropped, kRefused } result;
        std::string logLine;
    };
    const Case cases[] = {
        {"16 characters", "Confirmation Required (confirmation #0" + longId + "656d6c)", Case::kReleased,
         "Confirmation " + longId + "656d6c) OK"},
        {"7 characters, no blank", "confirmation#0" + shortId + "656d6c)", Case::kReleased,
         "Handling confirm request " + shortId + "656d6c) from"},
        {"names no held pair", "confirmation #0Zz3dEf7hIj1lMn0p656d6c)", Case::kDropped, "Could not rename "},
        {"another extension", "confirmation #0" + longId + "747874)", Case::kDropped, "Could not rename "},
        {"dots in the id", "confirmation #0../../../etc/pa656d6c)", Case::kRefused,
         "Confirmation ../../../etc/pa656d6c) not valid"},
        {"slash in the id", "confirmation #0Ab3dEf7h/j1lMn0p656d6c)", Case::kRefused, " not valid"},
        {"short id", "confirmation #0abc656d6c)", Case::kRefused, "Confirmation abc656d6c) not valid"},
        {"dots as the extension", "confirmation #0" + longId + "2e2e2f)", Case::kRefused, " not valid"},
        {"no hexadecimal digits", "confirmation #0" + longId + "656dzz)", Case::kRefused, " not valid"},
        {"nothing after the mark", "confirmation #", Case::kRefused, "Confirmation  not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::RemoveTree(confirmFolder);
        platform::CreateDirs(confirmFolder);
        // Both pairs are written anew for each case, four files in all, because a release takes
        // one pair away.
        for (const std::string& id : {longId, shortId}) {
            ASSERT_TRUE(platform::WriteFile(confirmFolder + "/D" + id + ".eml", heldData));
            ASSERT_TRUE(platform::WriteFile(confirmFolder + "/q" + id + ".eml", heldEnvelope));
        }
        const std::string reply = Mail(c.subject, "ok\r\n");
        Run(kListServer, reply);
        EXPECT_TRUE(Has(log, c.logLine)) << log;
        switch (c.result) {
            case Case::kReleased:
                EXPECT_EQ(Work("M1.eml"), heldData);
                EXPECT_EQ(Work("M1.hdr"), heldEnvelope);
                // Four files less the released pair; the other pair must not be touched.
                EXPECT_EQ(Held().size(), 2u);
                EXPECT_EQ(Msg().worker.keepGoing, 1);
                break;
            case Case::kDropped:
                EXPECT_FALSE(platform::Exists(tree.work + "/M1.eml"));
                EXPECT_FALSE(platform::Exists(tree.work + "/M1.hdr"));
                EXPECT_EQ(Held().size(), 4u);
                EXPECT_EQ(Msg().worker.keepGoing, 0);
                break;
            case Case::kRefused:
                EXPECT_EQ(Work("M1.eml"), reply);
                EXPECT_EQ(Work("M1.hdr"), envelope);
                EXPECT_EQ(Held().size(), 4u);
                EXPECT_EQ(Msg().worker.keepGoing, 1);
                break;
        }
    }
}

// A data file without its envelope cannot be released. The data must end up in the confirm folder
// again, and the reply leaves work even though nothing replaces it.
TEST_F(ConfirmTest, ReleaseWithoutItsEnvelopeKeepsTheHeldData) {
    const std::string id = "Ab3dEf7hIj1lMn0p";
    platform::CreateDirs(confirmFolder);
    ASSERT_TRUE(platform::WriteFile(confirmFolder + "/D" + id + ".eml", "held data"));
    Run(kListServer, Mail("confirmation #0" + id + "656d6c)"));
    EXPECT_TRUE(Has(log, "Could not rename " + confirmFolder + "/q" + id + ".eml to ")) << log;
    EXPECT_EQ(Held(), std::vector<std::string>{"D" + id + ".eml"});
    EXPECT_EQ(platform::ReadFile(confirmFolder + "/D" + id + ".eml").value_or(""), "held data");
    EXPECT_TRUE(platform::ListFiles(tree.work, "M1.*").empty());
    EXPECT_EQ(Msg().worker.keepGoing, 0);
}

// A full disk leaves no room for the note that lets start-up finish a
// release cut between its two moves: nothing moves, and the held pair stays
// whole in the confirm folder until a reply comes with room again.
TEST_F(ConfirmTest, ReleaseWithoutRoomForTheMoveNoteKeepsTheHeldPair) {
    const std::string id = "Ab3dEf7hIj1lMn0p";
    platform::CreateDirs(confirmFolder);
    ASSERT_TRUE(platform::WriteFile(confirmFolder + "/D" + id + ".eml", "held data"));
    ASSERT_TRUE(platform::WriteFile(confirmFolder + "/q" + id + ".eml", "held envelope"));
    const std::string reply = Mail("confirmation #0" + id + "656d6c)");
    // Fails just the writing of the move note. Other writes, including those that set up the
    // message, still succeed.
    platform::SetWriteFailHook([](std::string_view path) { return path.ends_with(".move"); });
    Run(kListServer, reply);
    platform::SetWriteFailHook(nullptr);
    EXPECT_TRUE(Has(log, "Could not release confirmation " + id + "656d6c): no room for its move note")) << log;
    EXPECT_EQ(Held(), (std::vector<std::string>{"D" + id + ".eml", "q" + id + ".eml"}));
    EXPECT_EQ(platform::ReadFile(confirmFolder + "/D" + id + ".eml").value_or(""), "held data");
    EXPECT_EQ(platform::ReadFile(confirmFolder + "/q" + id + ".eml").value_or(""), "held envelope");
    // Neither the reply nor a half-written note may stay behind in work.
    EXPECT_TRUE(platform::ListFiles(tree.work, "*").empty()) << ::testing::PrintToString(platform::ListFiles(tree.work, "*"));
    EXPECT_EQ(Msg().worker.keepGoing, 0);

    // With room again the next reply releases it.
    Run(kListServer, reply);
    // The failed attempt used nothing up: the same code works a second time.
    EXPECT_TRUE(Held().empty());
    EXPECT_EQ(Work("M1.eml"), "held data");
    EXPECT_EQ(Work("M1.hdr"), "held envelope");
    EXPECT_EQ(Msg().worker.keepGoing, 1);
}

// A kill after the hold or the release must not bring an earlier state of
// the work files back: the message's originals leave with it.
TEST_F(ConfirmTest, OriginalsLeaveWorkWithTheMessage) {
    const std::string id = "Ab3dEf7hIj1lMn0p";
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "release" : "hold");
        platform::RemoveTree(confirmFolder);
        platform::CreateDirs(confirmFolder);
        // The pair is there in both rounds, though the hold does not need it; the release brings
        // it back.
        ASSERT_TRUE(platform::WriteFile(confirmFolder + "/D" + id + ".eml", "held data"));
        ASSERT_TRUE(platform::WriteFile(confirmFolder + "/q" + id + ".eml", "held envelope"));
        Prepare(kListServer, Mail(release ? "confirmation #0" + id + "656d6c)" : "subscribe"));
        const platform::PairFiles pair{tree.work + "/M1.hdr", tree.work + "/M1.eml"};
        // The originals must be stored after Prepare has written the message and before Check
        // moves it, which is why this test does not use Run.
        ASSERT_TRUE(KeepOriginals(pair, OriginalsOf(pair)));
        Check();
        EXPECT_TRUE(platform::ListFiles(tree.work, "*.orig").empty());
        EXPECT_TRUE(platform::ListFiles(tree.work, "*.move").empty());
        if (release)
            EXPECT_EQ(Work("M1.eml"), "held data");
        else
            EXPECT_TRUE(Has(Work("M1.eml"), "(confirmation #0")) << Work("M1.eml");
        EXPECT_EQ(Msg().worker.keepGoing, 1);
    }
}

// When the second move of a pair fails and the first cannot be undone,
// start-up puts the pair together in the confirm folder.
TEST_F(ConfirmTest, SplitMovesAreFinishedByStartUp) {
    const std::string id = "Ab3dEf7hIj1lMn0p";
    const std::string confirmPrefix = confirmFolder + "/";
    const std::string work = tree.work + "/";
    // Tells whether a path begins with the given text. A full file name or the start of one works
    // as well as a folder.
    auto in = [](std::string_view path, const std::string& folder) { return path.substr(0, folder.size()) == folder; };
    struct Case {
        const char* what;
        std::string subject;
        // Fails the second move of the pair and also the move that would undo the first, so one
        // file is left on each side.
        platform::MoveFailHook failing;
        // Files in the confirm folder after recovery: the hold adds its own pair to the one
        // already there, 2 + 2 = 4; the release puts back the single pair, 2.
        std::size_t heldFiles;
    };
    // In the hold the data file is stuck in the confirm folder and the envelope in work. In the
    // release it is the other way round: the data file has reached work and the envelope stays in
    // the confirm folder.
    const Case cases[] = {
        {"hold", "subscribe",
         [&](std::string_view from, std::string_view to) {
             return in(to, confirmPrefix + "q") || (in(from, confirmPrefix) && in(to, work));
         },
         4},
        {"release", "confirmation #0" + id + "656d6c)",
         [&](std::string_view from, std::string_view to) {
             return to == work + "M1.hdr" || (in(from, work) && in(to, confirmPrefix));
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::RemoveTree(confirmFolder);
        platform::CreateDirs(confirmFolder);
        ASSERT_TRUE(platform::WriteFile(confirmFolder + "/D" + id + ".eml", "held data"));
        ASSERT_TRUE(platform::WriteFile(confirmFolder + "/q" + id + ".eml", "held envelope"));
        Prepare(kListServer, Mail(c.subject));
        // Installed after Prepare and removed before RecoverSpool, so that the failures hit the
        // check alone and recovery can move files again.
        platform::SetMoveFailHook(c.failing);
        Check();
        platform::SetMoveFailHook(nullptr);
        EXPECT_EQ(Msg().worker.keepGoing, 0);
        // The note stays in work as the record of the unfinished pair; recovery needs it to know
        // which files belong together.
        EXPECT_EQ(platform::ListFiles(tree.work, "*.move").size(), 1u);

        RecoverSpool(SpoolFoldersOf(tree.spool));
        // Work ends up empty, the note included, and the next check shows that the pair was not
        // put aside as an error instead.
        EXPECT_TRUE(platform::ListFiles(tree.work, "*").empty());
        EXPECT_TRUE(platform::ListFiles(tree.spool + "/proc/error", "*").empty());
        EXPECT_EQ(Held().size(), c.heldFiles);
        EXPECT_EQ(platform::ReadFile(confirmFolder + "/D" + id + ".eml").value_or(""), "held data");
        EXPECT_EQ(platform::ReadFile(confirmFolder + "/q" + id + ".eml").value_or(""), "held envelope");
    }
}

TEST_F(ConfirmTest, ConfigurationLines) {
    struct Case {
        const char* what;
        std::string cfg;
        int confirm;
        int level;
        std::string logPath;  // relative to the install folder
        std::string logLine;  // empty: nothing logged
        // The default lets the cases without a WEBADDRESS line leave this member out.
        std::string webAddress = kDefaultConfirmWebAddress;
    };
    // Keywords and values may be in lower case, and a later line replaces an earlier one: DEBUG
    // followed by MEDIUM ends at LOG_MID. The first case starts with DEBUG so that the line about
    // the log file is logged at all. In the log name the backslash becomes a folder separator and
    // #### becomes four digits, here 0307.
    const Case cases[] = {
        {"on, medium", "LOGLEVEL DEBUG\nconfirm on\nLOGFILE logs\\conf####.log\nLOGLEVEL MEDIUM\n", 1, LOG_MID,
         "logs/conf0307.log", "Setting log file to " + (dir / "install/logs/conf0307.log") + "."},
        {"level word unknown", "CONFIRM ON\nLOGFILE c.log\nLOGLEVEL LOUD\n", 1, LOG_DEBUG, "c.log",
         "Warning: Log Level in CFG file invalid; setting to debug level."},
        {"no level: low", "CONFIRM ON\nLOGFILE c.log\nCONFIRM OFF\nWEBADDRESS https://lists.example.test\n", 0,
         LOG_LOW, "c.log", "", "https://lists.example.test"},
        {"no value", "LOGFILE c.log\nLOGLEVEL DEBUG\nCONFIRM\n", 0, LOG_DEBUG, "c.log",
         "Confirm setting  not ON or OFF; setting to OFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshMessage();
        // Starts at debug so that the case without a LOGLEVEL line shows the load setting the
        // level to low, not merely leaving it there.
        LogSettings().confirmLevel = LOG_DEBUG;
        platform::CreateDirs(dir / "install/logs");
        const std::string path = dir / ("install/" + c.logPath);
        // Several cases share c.log, and one of them expects that no log is written, so a leftover
        // file would spoil it.
        platform::DeleteFile(path);
        WriteProduct("Confirm.CFG", c.cfg);
        EXPECT_EQ(LoadConfirmConfig(Msg().confirm), 1);
        EXPECT_EQ(Msg().confirm.CONFIRM, c.confirm);
        EXPECT_EQ(LogSettings().confirmLevel.load(), c.level);
        EXPECT_EQ(LogSettings().confirmLogPath.Get(), path);
        if (c.logLine.empty())
            EXPECT_FALSE(platform::Exists(path));
        else
            EXPECT_TRUE(Has(platform::ReadFile(path).value_or(""), c.logLine)) << c.logLine;
        EXPECT_EQ(Msg().confirm.webAddress, c.webAddress);
    }
    FreshMessage();
    RemoveProduct("Confirm.CFG");
    LogSettings().confirmLevel = LOG_DEBUG;
    // Without the file the load returns 0 but still sets the defaults: CONFIRM off and the level
    // from debug back to low.
    EXPECT_EQ(LoadConfirmConfig(Msg().confirm), 0);
    EXPECT_EQ(Msg().confirm.CONFIRM, 0);
    EXPECT_EQ(LogSettings().confirmLevel.load(), LOG_LOW);
}

// A mistaken line gives one warning naming the file, the line and its text;
// the settings are those of the file without the line, unless the line's
// rule still gives it an effect.
TEST_F(ConfirmTest, MistakenLinesAreNamedAndChangeNothingElse) {
    // The four values Confirm.CFG can set, as one text, so that a single comparison covers them
    // all.
    auto snapshot = [this] {
        return std::to_string(Msg().confirm.CONFIRM) + " " + Msg().confirm.webAddress + " " +
               std::to_string(LogSettings().confirmLevel.load()) + " " + LogSettings().confirmLogPath.Get();
    };
    // 2 + 2,000 + 12 = 2,014 characters, well over 1,023. Its end would switch CONFIRM off if it
    // were read as a setting, and the snapshot would then differ.
    const std::string longLine = "# " + std::string(2000, 'x') + " CONFIRM OFF";
    const struct {
        std::string line;
        std::string warning;
        std::function<bool()> effect;  // null: as without the line
    } cases[] = {
        {"CONFIRMM OFF", "Unknown keyword CONFIRMM; line ignored", nullptr},
        {longLine, "Line longer than 1023 characters; ignored", nullptr},
        {"CONFIRM YES", "Confirm setting YES not ON or OFF; setting to OFF", [this] { return Msg().confirm.CONFIRM == 0; }},
        {"LOGLEVEL LOUD", "Warning: Log Level in CFG file invalid; setting to debug level.",
         [] { return LogSettings().confirmLevel == LOG_DEBUG; }},
        // A log in a folder that does not exist: named, and no log is written.
        {"LOGFILE nowhere\\c####.log",
         "The folder " + (dir / "install/nowhere") + " of the log file does not exist; the log is not written",
         [&] { return LogSettings().confirmLogPath.Get() == dir / "install/nowhere/c0307.log"; }},
    };
    const std::string before = "CONFIRM ON\r\n", after = "\r\nWEBADDRESS https://lists.example.test\r\n";
    auto load = [&](const std::string& text, std::vector<std::string>* warnings) {
        FreshMessage();
        // Most of these files have no LOGFILE line, so the path set by an earlier case would
        // otherwise show up in the snapshot.
        LogSettings().confirmLogPath.Set("");
        WriteProduct("Confirm.CFG", text);
        // Must exist before the load, since it gathers the warnings raised while it is in scope.
        ConfigWarningCollector collect(*warnings);
        EXPECT_EQ(LoadConfirmConfig(Msg().confirm), 1);
    };
    std::vector<std::string> none;
    load(before + after, &none);
    // The file without a faulty line must be free of warnings; otherwise the cases below could not
    // expect exactly one.
    ASSERT_EQ(none, std::vector<std::string>{});
    const std::string without = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        std::vector<std::string> warnings;
        load(before + c.line + after, &warnings);
        // A warning quotes at most 100 characters of the line and marks the cut with three dots,
        // which the overlong line reaches.
        const std::string shown = c.line.size() > 100 ? c.line.substr(0, 100) + "..." : c.line;
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning + " (Mailvet/Confirm.CFG line 2: " + shown + ")"});
        EXPECT_EQ(Msg().confirm.webAddress, "https://lists.example.test");  // the lines after it are read
        // A line whose rule still gives it an effect is checked for that effect; for the others
        // the settings must equal those of the file without the line.
        if (c.effect)
            EXPECT_TRUE(c.effect()) << snapshot();
        else
            EXPECT_EQ(snapshot(), without);
    }
}

}  // namespace
