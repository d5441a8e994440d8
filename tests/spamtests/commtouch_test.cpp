// The Commtouch adapter against a recording fake of the SDK: the calls in
// their order, each failure's text and its copy on standard output, and the
// reverse-order close of what was built.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/registry.h"
#include "spam_fixture.h"
#include "spamtests/commtouch.h"

namespace {

// Swaps the SDK's call table for fakes that write each call, with its handle and arguments, into
// one global recording, so a test can compare the adapter's whole conversation with the SDK as a
// list of strings. Each kind of object has a fixed handle number, which makes "EnvelopeClose(12)"
// unambiguous. The fakes also count open objects, fail at a chosen step and, when asked to
// classify, read the message through the callbacks the adapter registered. The fixture resets the
// recording before each test. A test then sets the wanted answers, classifies, and checks calls,
// output, logs and the stored reference id.
constexpr CsdkHandle kMain = 1, kMessage = 11, kEnvelope = 12, kRecipients = 13, kStream = 14, kClass = 15,
                     kString = 16;

// Holds both the answers a test chooses beforehand and what the fakes saw. It is one global
// because the fakes capture nothing.
struct Recording {
    std::vector<std::string> calls;
    // The creating call that fails ("" for none) and the exception it leaves.
    std::string failAt;
    // Each failing CSDKMain_Create uses up one, so a value of 1 fails the first message and lets
    // the next one through.
    int createFailures = 0;
    int type = 5, code = 77;
    // When this is empty the fake returns a null pointer, not an empty string.
    std::string refId = "fake-ref-1";
    int classification = 4;
    int level = 0;
    // What the fake read through the stream callbacks.
    std::string streamed;
    std::uint64_t streamSize = 0;
    void* context = nullptr;
    CsdkSeekCallback seek = nullptr;
    CsdkGetSizeCallback getSize = nullptr;
    CsdkReadCallback read = nullptr;
    // Creations minus closes for each handle. Once a classification is over, the counts must be
    // back at 0, whether it succeeded or failed.
    std::map<CsdkHandle, int> live;
};
Recording g_rec;

void Call(const std::string& text) { g_rec.calls.push_back(text); }
std::string H(CsdkHandle h) { return std::to_string(h); }

// The caller has already recorded the call, so a failing step appears in the list but adds no live
// object. The names passed here are the ones failAt is compared with.
CsdkHandle Create(const char* name, CsdkHandle h) {
    if (g_rec.failAt == name) return 0;
    ++g_rec.live[h];
    return h;
}
// A handle closed twice drops to -1, so a surplus close upsets the balance just as a missing one
// does.
int Close(CsdkHandle h) {
    --g_rec.live[h];
    return 1;
}

CommtouchSdkCalls RecordingCalls() {
    CommtouchSdkCalls c;
    c.CSDKMain_Create = [](const char* s) -> CsdkHandle {
        Call(std::string("CSDKMain_Create(") + s + ")");
        if (g_rec.createFailures > 0) {
            --g_rec.createFailures;
            return 0;
        }
        // Bypasses Create, so the SDK object is not counted as live. It stays open between
        // messages, and Live() can still be expected to be 0.
        return kMain;
    };
    c.CSDKThread_Attach = [](CsdkHandle h) { return Call("Attach(" + H(h) + ")"), 1; };
    c.CSDKThread_Detach = [](CsdkHandle h) { return Call("Detach(" + H(h) + ")"), 1; };
    c.CSDKMain_CreateMessage = [](CsdkHandle h) {
        Call("CreateMessage(" + H(h) + ")");
        return Create("CreateMessage", kMessage);
    };
    c.CSDKMessage_GetEnvelope = [](CsdkHandle h) {
        Call("GetEnvelope(" + H(h) + ")");
        return Create("GetEnvelope", kEnvelope);
    };
    c.CSDKEnvelope_SetSenderIP = [](CsdkHandle h, const char* s) {
        return Call("SetSenderIP(" + H(h) + "," + s + ")"), 1;
    };
    c.CSDKEnvelope_SetMailfrom = [](CsdkHandle h, const char* s) {
        return Call("SetMailfrom(" + H(h) + "," + s + ")"), 1;
    };
    c.CSDKEnvelope_GetRecipients = [](CsdkHandle h) {
        Call("GetRecipients(" + H(h) + ")");
        return Create("GetRecipients", kRecipients);
    };
    c.CSDKRecipients_Add = [](CsdkHandle h, const char* s) { return Call("AddRecipient(" + H(h) + "," + s + ")"), 1; };
    c.CSDKStream_Create = [] {
        Call("StreamCreate()");
        return Create("StreamCreate", kStream);
    };
    c.CSDKStream_SetContext = [](CsdkHandle h, void* context) {
        // The context and the three callbacks are kept so that the classify fake below can call
        // them as the engine would. All of them have to be registered before that call.
        g_rec.context = context;
        return Call("SetContext(" + H(h) + ")"), 1;
    };
    c.CSDKStream_SetSeekCallback = [](CsdkHandle h, CsdkSeekCallback f) {
        g_rec.seek = f;
        return Call("SetSeek(" + H(h) + ")"), 1;
    };
    c.CSDKStream_SetGetSizeCallback = [](CsdkHandle h, CsdkGetSizeCallback f) {
        g_rec.getSize = f;
        return Call("SetGetSize(" + H(h) + ")"), 1;
    };
    c.CSDKStream_SetReadCallback = [](CsdkHandle h, CsdkReadCallback f) {
        g_rec.read = f;
        return Call("SetRead(" + H(h) + ")"), 1;
    };
    c.CSDKMessage_SetStream = [](CsdkHandle m, CsdkHandle s) {
        return Call("SetStream(" + H(m) + "," + H(s) + ")"), 1;
    };
    c.CSDKMain_ClassifyMessage = [](CsdkHandle main, CsdkHandle m, int flags) -> CsdkHandle {
        Call("Classify(" + H(main) + "," + H(m) + "," + std::to_string(flags) + ")");
        // Fails before touching the callbacks, so nothing is read from the stream in that case.
        if (g_rec.failAt == "Classify") return 0;
        // Read the message the way the engine does: from the end back to the start.
        g_rec.streamSize = g_rec.getSize(g_rec.context);
        // Begins in the middle: a 7-byte read from offset 3 takes bytes 3 to 9. The later seek to
        // 0 must really rewind, or the collected text would lack its first ten bytes.
        g_rec.seek(g_rec.context, g_rec.streamSize > 3 ? 3 : 0);
        char b[7];
        // A 7-byte buffer can never yield 99, so a matching count proves that the callback wrote
        // it.
        std::size_t count = 99;
        const std::size_t n = g_rec.read(g_rec.context, b, sizeof b, &count);
        EXPECT_EQ(n, count);
        EXPECT_EQ(g_rec.seek(g_rec.context, 0), 0);
        // The 40-byte test message arrives as five reads of 7 bytes and one of 5. The next read
        // returns 0 and ends the loop.
        for (;;) {
            const std::size_t got = g_rec.read(g_rec.context, b, sizeof b, &count);
            if (got == 0) break;
            g_rec.streamed.append(b, got);
        }
        return Create("Classify", kClass);
    };
    c.CSDKClass_GetRefId = [](CsdkHandle h) -> const char* {
        Call("GetRefId(" + H(h) + ")");
        return g_rec.refId.empty() ? nullptr : g_rec.refId.c_str();
    };
    c.CSDKClass_GetClass = [](CsdkHandle h) { return Call("GetClass(" + H(h) + ")"), g_rec.classification; };
    c.CSDKClass_GetVirusThreatLevel = [](CsdkHandle h) { return Call("GetThreatLevel(" + H(h) + ")"), g_rec.level; };
    c.CSDKClass_Close = [](CsdkHandle h) { return Call("ClassClose(" + H(h) + ")"), Close(h); };
    c.CSDKStream_Close = [](CsdkHandle h) { return Call("StreamClose(" + H(h) + ")"), Close(h); };
    c.CSDKRecipients_Close = [](CsdkHandle h) { return Call("RecipientsClose(" + H(h) + ")"), Close(h); };
    c.CSDKEnvelope_Close = [](CsdkHandle h) { return Call("EnvelopeClose(" + H(h) + ")"), Close(h); };
    c.CSDKMessage_Close = [](CsdkHandle h) { return Call("MessageClose(" + H(h) + ")"), Close(h); };
    c.CSDKException_GetErrorDescription = [] {
        Call("GetErrorDescription()");
        // The error description is an SDK object as well, so an adapter that reads the text
        // without closing it leaves a live count behind.
        ++g_rec.live[kString];
        return kString;
    };
    c.csdkstring_getstring = [](CsdkHandle h) -> const char* {
        Call("getstring(" + H(h) + ")");
        return "fake failure";
    };
    c.csdkstring_close = [](CsdkHandle h) { return Call("stringclose(" + H(h) + ")"), Close(h); };
    c.CSDKException_GetErrorCode = [] { return Call("GetErrorCode()"), g_rec.code; };
    c.CSDKException_GetType = [] { return Call("GetType()"), g_rec.type; };
    return c;
}

using Calls = std::vector<std::string>;

// What the adapter asks after a failed SDK creation. The text is fetched while the string handle
// is still open, and that handle, 16, is closed last.
const Calls kException = {"GetErrorDescription()", "getstring(16)", "GetType()", "GetErrorCode()",
                          "stringclose(16)"};

// Strings the shared pieces together, so an expected list shows only where a case departs from the
// normal sequence.
Calls Join(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class CommtouchAdapterTest : public SpamFixture {
protected:
    void SetUp() override {
        SpamFixture::SetUp();
        // A fresh recording clears the chosen failures and the counts of the previous test, as
        // well as its callbacks, whose context no longer exists.
        g_rec = Recording{};
        SetCommtouchSdkCalls(RecordingCalls());
        UseLog();
        Core().log.virusLogPath = dir / "logs/virus.log";
        Core().log.virusLevel = LOG_DEBUG;
        dataPath = dir.Write("spool/msg.eml", kMessageText);
    }
    void TearDown() override {
        // The recording fakes must not answer for tests that run after this fixture, so the
        // default table goes back in.
        SetCommtouchSdkCalls(CommtouchSdkCalls{});
        SpamFixture::TearDown();
    }
    // One classification with the fake; standard output into *out.
    CommtouchResultMask Classify(std::string* out = nullptr, const std::string& ip = "192.0.2.10") {
        testing::internal::CaptureStdout();
        const CommtouchResultMask mask =
            ClassifyWithCommtouch(commtouch, dataPath, ip, "sender@sender.test", "alice@example.test", dir.path());
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out) *out = printed;
        return mask;
    }
    // Adds up all handles. The SDK object is not among them.
    int Live() const {
        int n = 0;
        for (const auto& [h, count] : g_rec.live) n += count;
        return n;
    }
    std::string Connection() const {
        // The slash binds tighter than the plus, so the folder is joined to its path before the
        // text is put in front. The closing parenthesis at the end of the path belongs to the
        // recorded call.
        return "CSDKMain_Create(ServerAddress=127.0.0.1;URI=/SpamResolverNG/SpamResolverNG.dll?DoNewRequest;"
               "TempDir=" + dir / "Mailvet/scanners/CommTouch/Temp)";
    }

    static constexpr const char* kMessageText = "Subject: hello\r\n\r\nBody of the message.\r\n";
    std::string dataPath;
    CommtouchState commtouch;
};

// The calls up to a complete envelope, using the default sample domain example.com. The order
// matters: the GetRecipients failure case takes the first six entries as its prefix.
const Calls kBuild = {"Attach(1)", "CreateMessage(1)", "GetEnvelope(11)", "SetSenderIP(12,192.0.2.10)",
                      "SetMailfrom(12,sender@sender.test)", "GetRecipients(12)",
                      "AddRecipient(13,recip1@example.com)", "AddRecipient(13,recip2@example.com)"};
// The callbacks are set before the stream is attached to the message, and classification comes
// last because it reads through them. The arguments in "Classify(1,11,1)" are the SDK object, the
// message and the flags.
const Calls kStreamCalls = {"StreamCreate()", "SetContext(14)", "SetSeek(14)", "SetGetSize(14)", "SetRead(14)",
                            "SetStream(11,14)", "Classify(1,11,1)"};
// The reverse of the order in kBuild: what was obtained from an object is closed before that
// object.
const Calls kCloseAfterRecipients = {"RecipientsClose(13)", "EnvelopeClose(12)", "MessageClose(11)"};

TEST_F(CommtouchAdapterTest, CallsInOrderAndClosesInReverse) {
    std::string out;
    EXPECT_EQ(Classify(&out), kCommtouchSpam);
    // All three results are read from the class handle 15 before it is closed. The class goes
    // first, then the stream, then the envelope parts, and the thread detaches after everything
    // else.
    const Calls expected = Join({{Connection()},
                                 kBuild,
                                 kStreamCalls,
                                 {"GetRefId(15)", "GetClass(15)", "GetThreatLevel(15)", "ClassClose(15)",
                                  "StreamClose(14)"},
                                 kCloseAfterRecipients,
                                 {"Detach(1)"}});
    EXPECT_EQ(g_rec.calls, expected);
    EXPECT_EQ(Live(), 0);
    EXPECT_EQ(out, "");
    // The engine saw the data file's bytes through the callbacks, and its size.
    EXPECT_EQ(g_rec.streamed, kMessageText);
    EXPECT_EQ(g_rec.streamSize, std::string(kMessageText).size());
    EXPECT_EQ(commtouch.refId, "fake-ref-1");
    std::string refId;
    EXPECT_EQ(GetCommtouchRefId(commtouch, refId), 0);
    EXPECT_EQ(refId, "fake-ref-1");
    const std::string log = FlushedLog();
    for (const char* line : {"COMMTOUCH: RefID = fake-ref-1 \r\n", "COMMTOUCH: Spam classification = 4"})
        EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
    const std::string virusLog = dir.Read("logs/virus.log");
    EXPECT_TRUE(Has(virusLog, "COMMTOUCH: Virus classification = 0")) << virusLog;
    EXPECT_TRUE(Has(virusLog, "COMMTOUCH: Virus Classification: Unknown")) << virusLog;

    // The SDK object is made once; the next message only attaches to it.
    g_rec.calls.clear();
    Classify();
    ASSERT_FALSE(g_rec.calls.empty());
    EXPECT_EQ(g_rec.calls.front(), "Attach(1)");
}

TEST_F(CommtouchAdapterTest, EachFailureClosesWhatWasBuiltAndSaysWhy) {
    // Each list holds the calls up to the failing one, the exception queries, and closes for only
    // those objects that exist by then. When GetEnvelope fails there is just a message, so
    // MessageClose(11) is followed by Detach(1). A failing CreateMessage is logged but not
    // printed; the other failures do both.
    const struct {
        const char* failAt;
        Calls calls;
        const char* line;
        bool printed;
    } cases[] = {
        {"CreateMessage", Join({{"Attach(1)", "CreateMessage(1)"}, kException, {"Detach(1)"}}),
         "CSDKMain_create_message Failed: Type=5, Code=77, Desc=fake failure\n", false},
        {"GetEnvelope",
         Join({{"Attach(1)", "CreateMessage(1)", "GetEnvelope(11)"}, kException, {"MessageClose(11)", "Detach(1)"}}),
         "CSDKMessage_get_envelope Failed: Type=5, Code=77, Desc=fake failure\n", true},
        {"GetRecipients",
         Join({{kBuild.begin(), kBuild.begin() + 6},
               kException,
               {"EnvelopeClose(12)", "MessageClose(11)", "Detach(1)"}}),
         "CSDKEnvelope_get_recipients Failed: Type=5, Code=77, Desc=fake failure\n", true},
        {"StreamCreate", Join({kBuild, {"StreamCreate()"}, kException, kCloseAfterRecipients, {"Detach(1)"}}),
         "CSDKStream_create Failed: Type=5, Code=77, Desc=fake failure\n", true},
        {"Classify",
         Join({kBuild, kStreamCalls, kException, {"StreamClose(14)"}, kCloseAfterRecipients, {"Detach(1)"}}),
         "CSDKMain_classifyMessage Failed: Type=5, Code=77, Desc=fake failure\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failAt);
        // The log is searched for text, so each case needs one without the lines of earlier cases.
        platform::DeleteFile(dir / "logs/spam.log");
        // A reference id from an earlier message must not survive a failure, or it would be taken
        // for this message's own.
        commtouch.refId = "left from before";
        g_rec.calls.clear();
        g_rec.failAt = c.failAt;
        std::string out;
        EXPECT_EQ(Classify(&out), 0u);
        // The SDK object exists from the first case on.
        Calls calls = g_rec.calls;
        // Only the first case sees the creation call. Dropping it lets every row of the table
        // begin with Attach.
        if (!calls.empty() && calls.front() == Connection()) calls.erase(calls.begin());
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(Live(), 0);
        EXPECT_EQ(out, c.printed ? c.line : "");
        std::string logged = c.line;
        // Standard output ends the line with a bare line feed and the log with CR LF, so the line
        // feed is removed before the log's ending is added.
        logged.pop_back();
        EXPECT_TRUE(Has(FlushedLog(), logged + "\r\n")) << logged;
        EXPECT_EQ(commtouch.refId, "");
    }
}

TEST_F(CommtouchAdapterTest, DataFileThatCannotBeOpened) {
    platform::DeleteFile(dataPath);
    std::string out;
    EXPECT_EQ(Classify(&out), 0u);
    // No stream call appears, so the file is opened before CSDKStream_Create. The exception
    // queries are missing too, because the error comes from the operating system and not from the
    // SDK.
    EXPECT_EQ(g_rec.calls, Join({{Connection()}, kBuild, kCloseAfterRecipients, {"Detach(1)"}}));
    EXPECT_EQ(Live(), 0);
    EXPECT_EQ(out, "open_file_stream Failed: Error number=2\n");
    EXPECT_TRUE(Has(FlushedLog(), "open_file_stream Failed: Error number=2\r\n"));

    // A symbolic link in the data file's place is not followed.
    dir.Write("elsewhere.eml", kMessageText);
    // The link points to a readable file, so following it would classify normally. Opening must
    // instead fail with ELOOP, whose number differs between platforms and is therefore taken from
    // the system header.
    ASSERT_EQ(symlink((dir / "elsewhere.eml").c_str(), dataPath.c_str()), 0);
    EXPECT_EQ(Classify(&out), 0u);
    EXPECT_EQ(out, "open_file_stream Failed: Error number=" + std::to_string(ELOOP) + "\n");
    EXPECT_EQ(Live(), 0);
}

TEST_F(CommtouchAdapterTest, SdkThatCannotBeCreatedIsTriedAgainByTheNextMessage) {
    g_rec.createFailures = 1;
    std::string out;
    EXPECT_EQ(Classify(&out), 0u);
    // Without an SDK object there is nothing to attach to, so neither Attach nor Detach may
    // appear.
    EXPECT_EQ(g_rec.calls, Join({{Connection()}, kException}));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(Has(FlushedLog(), "CSDKMain_create Failed: Type=5, Code=77, Desc=fake failure"));
    g_rec.calls.clear();
    EXPECT_EQ(Classify(), kCommtouchSpam);
    // Stops the test here if the list is too short for the two index accesses below.
    ASSERT_GE(g_rec.calls.size(), 2u);
    EXPECT_EQ(g_rec.calls[0], Connection());
    EXPECT_EQ(g_rec.calls[1], "Attach(1)");
    EXPECT_EQ(Live(), 0);
}

TEST_F(CommtouchAdapterTest, SettingsAndEnvelopeVariants) {
    // The "%d" has to arrive unchanged in the connection string, which shows that the configured
    // address is never used as a format.
    platform::registry::SetString(kCommtouchSettingsKey, "ServerAddress", "resolver%d.example.net");
    platform::registry::SetString(kCommtouchSettingsKey, "SampleDomain", "samples.test");
    // Without a sender IP the envelope gets neither the IP nor MAIL FROM.
    Classify(nullptr, "");
    Calls expected = {"CSDKMain_Create(ServerAddress=resolver%d.example.net;URI=/SpamResolverNG/SpamResolverNG.dll?"
                      "DoNewRequest;TempDir=" + dir / "Mailvet/scanners/CommTouch/Temp)",
                      "Attach(1)", "CreateMessage(1)", "GetEnvelope(11)", "GetRecipients(12)",
                      "AddRecipient(13,recip1@samples.test)", "AddRecipient(13,recip2@samples.test)"};
    ASSERT_GE(g_rec.calls.size(), expected.size());
    // Only the beginning is compared. What follows the recipients does not depend on these
    // settings and is covered by the tests above.
    EXPECT_EQ(Calls(g_rec.calls.begin(), g_rec.calls.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_TRUE(platform::IsDir(dir / "Mailvet/scanners/CommTouch/Temp"));
}

TEST_F(CommtouchAdapterTest, RefIdIsCutAndAMissingOneLeavesItEmpty) {
    g_rec.refId = std::string(2000, 'r');
    Classify();
    // An id of 2000 characters is shortened to the limit, not rejected.
    EXPECT_EQ(commtouch.refId, std::string(kCommtouchMaxRefId, 'r'));
    g_rec.refId.clear();
    Classify();
    // The SDK now returns null. The long id from the previous message is cleared, and no log line
    // with an empty id is written.
    EXPECT_EQ(commtouch.refId, "");
    EXPECT_FALSE(Has(FlushedLog(), "COMMTOUCH: RefID =  \r\n"));
}

TEST_F(CommtouchAdapterTest, ClassesAndThreatLevelsGiveTheirBits) {
    // Class and level add their bits independently: class 2 with level 1 gives suspect plus virus.
    // Values outside the known ones, such as 5 or -1 for the class and 4 or -1 for the level, add
    // nothing, and every level outside 1 to 3 is logged as unknown.
    const struct {
        int classification, level;
        CommtouchResultMask mask;
        bool unknownLine;
    } cases[] = {
        {0, 0, 0, true},
        {1, 0, kCommtouchUnknown, true},
        {2, 1, kCommtouchSuspect | kCommtouchVirus, false},
        {3, 2, kCommtouchBulk | kCommtouchVirus, false},
        {4, 3, kCommtouchSpam | kCommtouchVirus, false},
        {5, 4, 0, true},
        {-1, -1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Format("class %d level %d", c.classification, c.level));
        // Without this, the "Unknown" line of an earlier case would still be found in the cases
        // that must not have one.
        platform::DeleteFile(dir / "logs/virus.log");
        g_rec.classification = c.classification;
        g_rec.level = c.level;
        EXPECT_EQ(Classify(), c.mask);
        const std::string virusLog = dir.Read("logs/virus.log");
        EXPECT_TRUE(Has(virusLog, Format("COMMTOUCH: Virus classification = %d", c.level)));
        EXPECT_EQ(Has(virusLog, "COMMTOUCH: Virus Classification: Unknown"), c.unknownLine);
    }
}

TEST_F(CommtouchAdapterTest, OverlongTempFolderOrConnectionStringIsRefused) {
    // 'a' * n makes the install folder's length what each case needs.
    const std::string base = dir / "i";
    const std::string tail = "/mailvet/scanners/CommTouch/Temp";
    const std::string fixed = "ServerAddress=127.0.0.1;URI=/SpamResolverNG/SpamResolverNG.dll?DoNewRequest;TempDir=";
    // Both limits are tested at their edge. The fixed text is 84 characters, so with a limit of
    // 255 a folder of 171 fills the connection string exactly and passes, while 172 makes it 256
    // and is refused. A folder of 256 is too long by itself and gets its own message.
    const struct {
        std::size_t tempLength;
        bool classified;
        const char* line;
    } cases[] = {
        {kCommtouchMaxPath - fixed.size(), true, ""},
        {kCommtouchMaxPath - fixed.size() + 1, false, "ERROR: CommTouch connection string is longer than 255"},
        {kCommtouchMaxPath + 1, false, "ERROR: CommTouch Temp Directory path is longer than 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tempLength);
        // The filler makes up the difference to the wanted length. The base and tail together must
        // be shorter than that, since the subtraction is unsigned and would wrap around.
        const std::string install = base + std::string(c.tempLength - base.size() - tail.size(), 'a');
        ASSERT_EQ((install + tail).size(), c.tempLength);
        platform::DeleteFile(dir / "logs/spam.log");
        g_rec.calls.clear();
        commtouch.refId = "old";
        const CommtouchResultMask mask =
            ClassifyWithCommtouch(commtouch, dataPath, "192.0.2.10", "sender@sender.test", "", install);
        EXPECT_EQ(mask, c.classified ? kCommtouchSpam : 0u);
        // A refused length must stop the adapter before its first SDK call, so the recording stays
        // empty, without even an Attach.
        EXPECT_EQ(g_rec.calls.empty(), !c.classified);
        const std::string log = FlushedLog();
        if (*c.line) {
            EXPECT_TRUE(Has(log, c.line)) << log;
            // The refusal clears the old id as any other failure does.
            EXPECT_EQ(commtouch.refId, "");
        }
    }
}

}  // namespace
