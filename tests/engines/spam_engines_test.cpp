// The stand-in anti-spam SDK and SNF engine on their own: the SDK's
// per-thread rules, its exceptions and object count, its rule file; the SNF
// engine's configuration file, scans and address ranges.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engines/antispam_sdk.h"
#include "engines/snf_engine.h"
#include "support/temp_dir.h"

namespace {

// The message the stream callbacks serve: the engine sees nothing else.
struct MemoryStream {
    // Reading and seeking share this position. It must stay at or below the size of bytes, because
    // MemoryRead subtracts it without a check.
    std::string bytes;
    std::size_t position = 0;
    // Counts the calls, so a test can tell that a long message was read in more than one piece.
    int reads = 0;
};
std::size_t MemoryRead(void* c, void* buffer, std::size_t size, std::size_t* count) {
    auto* s = static_cast<MemoryStream*>(c);
    ++s->reads;
    // At the end of the bytes this gives 0, not an error. With 3 bytes and position 1, a request
    // for 10 serves 2.
    const std::size_t n = std::min(size, s->bytes.size() - s->position);
    std::copy_n(s->bytes.data() + s->position, n, static_cast<char*>(buffer));
    s->position += n;
    *count = n;
    return n;
}
int MemorySeek(void* c, std::uint64_t position) {
    auto* s = static_cast<MemoryStream*>(c);
    // The position just after the last byte is allowed and makes the next read return 0. Anything
    // further is refused and leaves the position as it was.
    if (position > s->bytes.size()) return -1;
    s->position = static_cast<std::size_t>(position);
    return 0;
}
std::uint64_t MemorySize(void* c) { return static_cast<MemoryStream*>(c)->bytes.size(); }

std::string DescriptionText() {
    // The description is a handle that the caller must close, or it stays in the live object
    // count. The text is copied out first, since it is read through that handle.
    const CsdkHandle d = CSDKException_GetErrorDescription();
    std::string text = d ? csdkstring_getstring(d) : "";
    if (d) csdkstring_close(d);
    return text;
}

class AntispamSdkTest : public ::testing::Test {
protected:
    CsdkHandle MakeMain(const std::string& rules) {
        // The rules must be on disk before the main object is created, since a bad rule file
        // already makes CSDKMain_Create fail. The server address is the file's name without its
        // extension, looked for in the folder that holds TempDir.
        dir.Write("CommTouch/resolver.rules", rules);
        return CSDKMain_Create(("ServerAddress=resolver;URI=/x;TempDir=" + dir / "CommTouch/Temp").c_str());
    }
    // One whole classification of the bytes; the class object (0 on failure).
    CsdkHandle Classify(CsdkHandle main, MemoryStream& stream) {
        // The handles go into members so that CloseAll can close them afterwards. A second call
        // overwrites them, so CloseAll has to run between two classifications.
        message = CSDKMain_CreateMessage(main);
        envelope = CSDKMessage_GetEnvelope(message);
        recipients = CSDKEnvelope_GetRecipients(envelope);
        CSDKRecipients_Add(recipients, "recip1@example.com");
        handle = CSDKStream_Create();
        // Only the address is handed over, so the stream must outlive the use of this handle.
        CSDKStream_SetContext(handle, &stream);
        CSDKStream_SetSeekCallback(handle, MemorySeek);
        CSDKStream_SetGetSizeCallback(handle, MemorySize);
        CSDKStream_SetReadCallback(handle, MemoryRead);
        CSDKMessage_SetStream(message, handle);
        return CSDKMain_ClassifyMessage(main, message, 1);
    }
    void CloseAll(CsdkHandle cls) {
        // A failed classification has no class object, but the other four handles were still made
        // and must be closed.
        if (cls) {
            EXPECT_EQ(CSDKClass_Close(cls), 1);
        }
        EXPECT_EQ(CSDKStream_Close(handle), 1);
        // Children go before their parents: recipients, then envelope, then message. The SDK
        // answers 0 when a parent is closed while its child is open.
        EXPECT_EQ(CSDKRecipients_Close(recipients), 1);
        EXPECT_EQ(CSDKEnvelope_Close(envelope), 1);
        EXPECT_EQ(CSDKMessage_Close(message), 1);
    }
    TempDir dir;
    CsdkHandle message = 0, envelope = 0, recipients = 0, handle = 0;
};

TEST_F(AntispamSdkTest, ThreadsMustAttachAndFailuresLeaveAnException) {
    const CsdkHandle main = MakeMain("class 4 BUY\n");
    ASSERT_NE(main, 0u);
    EXPECT_EQ(CSDKMain_CreateMessage(main), 0u);
    EXPECT_EQ(CSDKException_GetType(), kCsdkExceptionState);
    EXPECT_EQ(CSDKException_GetErrorCode(), 100);
    EXPECT_EQ(DescriptionText(), "the calling thread is not attached");
    // The main object is not part of the count, and DescriptionText has closed the description it
    // opened.
    EXPECT_EQ(CsdkLiveObjectCount(), 0);

    ASSERT_EQ(CSDKThread_Attach(main), 1);
    // A second attach by the same thread fails and leaves code 105, which is checked again after
    // the other thread has ended.
    EXPECT_EQ(CSDKThread_Attach(main), 0);
    // Another thread is not attached by this one's attach, and has its own exception.
    std::thread([&] {
        EXPECT_EQ(CSDKStream_Create(), 0u);
        EXPECT_EQ(CSDKException_GetErrorCode(), 100);
    }).join();
    // Still the code of this thread's failed second attach. The 100 raised in the other thread has
    // not replaced it.
    EXPECT_EQ(CSDKException_GetErrorCode(), 105);
    // A handle other than the attached one detaches nothing, so the proper detach after it still
    // succeeds, and only once.
    EXPECT_EQ(CSDKThread_Detach(main + 1), 0);
    EXPECT_EQ(CSDKThread_Detach(main), 1);
    EXPECT_EQ(CSDKThread_Detach(main), 0);
}

TEST_F(AntispamSdkTest, ClassifiesThroughTheCallbacksAndCountsItsObjects) {
    // The first message below holds both NEWSLETTER and EVIL. Its class is 3, although the later
    // class 4 rule matches as well, and the virus rule sets its level separately. A matching fail
    // rule ends the classification with its own number as the error code, even beside a class
    // match.
    const CsdkHandle main = MakeMain("# rules\n\nclass 3 NEWSLETTER\nvirus 2 EVIL\nclass 4 EVIL\nfail 9 BROKEN\n");
    ASSERT_NE(main, 0u);
    ASSERT_EQ(CSDKThread_Attach(main), 1);
    // Bytes past the first chunk are read too.
    MemoryStream stream{std::string(100000, 'x') + "NEWSLETTER EVIL"};
    const CsdkHandle cls = Classify(main, stream);
    ASSERT_NE(cls, 0u);
    EXPECT_GT(stream.reads, 1);
    EXPECT_EQ(CSDKClass_GetClass(cls), 3);
    EXPECT_EQ(CSDKClass_GetVirusThreatLevel(cls), 2);
    const std::string refId = CSDKClass_GetRefId(cls);
    EXPECT_EQ(refId.rfind("mv1-", 0), 0u);
    // Message, envelope, recipients, stream and class object.
    EXPECT_EQ(CsdkLiveObjectCount(), 5);
    // A parent is not closed before its child.
    EXPECT_EQ(CSDKMessage_Close(message), 0);
    // The envelope still has its recipients open. A refused close leaves the object as it was, so
    // CloseAll can close both afterwards.
    EXPECT_EQ(CSDKEnvelope_Close(envelope), 0);
    CloseAll(cls);
    EXPECT_EQ(CsdkLiveObjectCount(), 0);

    // The same bytes give the same RefID; other bytes another one.
    MemoryStream same{stream.bytes};
    CsdkHandle again = Classify(main, same);
    EXPECT_EQ(CSDKClass_GetRefId(again), refId);
    CloseAll(again);
    MemoryStream other{"plain"};
    again = Classify(main, other);
    EXPECT_NE(CSDKClass_GetRefId(again), refId);
    EXPECT_EQ(CSDKClass_GetClass(again), 0);
    EXPECT_EQ(CSDKClass_GetVirusThreatLevel(again), 0);
    CloseAll(again);

    MemoryStream broken{"BROKEN NEWSLETTER"};
    EXPECT_EQ(Classify(main, broken), 0u);
    EXPECT_EQ(CSDKException_GetType(), kCsdkExceptionClassification);
    EXPECT_EQ(CSDKException_GetErrorCode(), 9);
    CloseAll(0);
    // A description is an object of its own until it is closed.
    const CsdkHandle d = CSDKException_GetErrorDescription();
    EXPECT_EQ(CsdkLiveObjectCount(), 1);
    csdkstring_close(d);
    EXPECT_EQ(CsdkLiveObjectCount(), 0);
    CSDKThread_Detach(main);
}

TEST_F(AntispamSdkTest, ConnectionStringAndRuleFile) {
    // Code 0 means that the main object is made. The others are, in order: no server address, no
    // TempDir, a rule file that does not exist, and one whose second line has a word where a
    // number belongs. The last case shows that keys are matched without regard to case, and that a
    // full path to the rule file works with a TempDir that does not exist.
    const struct {
        std::string connection;
        int code;
    } cases[] = {
        {"URI=/x;TempDir=" + dir / "CommTouch/Temp", 201},
        {"ServerAddress=resolver;URI=/x", 202},
        {"ServerAddress=absent;TempDir=" + dir / "CommTouch/Temp", 203},
        {"ServerAddress=" + dir / "bad.rules" + ";TempDir=/nowhere/Temp", 204},
        {"serveraddress=" + dir / "good.rules" + ";tempdir=/nowhere/Temp", 0},
    };
    // The table above holds only paths, so the files may be written after it, but they must exist
    // before the loop creates the main objects.
    dir.Write("bad.rules", "class 4 FINE\nclass four WRONG\n");
    dir.Write("good.rules", "class 4 FINE\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection);
        const CsdkHandle main = CSDKMain_Create(c.connection.c_str());
        EXPECT_EQ(main == 0, c.code != 0);
        if (c.code) {
            EXPECT_EQ(CSDKException_GetErrorCode(), c.code);
        }
    }
}

TEST_F(AntispamSdkTest, ShortStreamIsAFailure) {
    const CsdkHandle main = MakeMain("class 4 BUY\n");
    ASSERT_EQ(CSDKThread_Attach(main), 1);
    MemoryStream stream{"BUY"};
    message = CSDKMain_CreateMessage(main);
    handle = CSDKStream_Create();
    CSDKStream_SetContext(handle, &stream);
    CSDKStream_SetSeekCallback(handle, MemorySeek);
    // Promises 10 bytes where MemoryRead can serve only 3, so the data ends 7 bytes early. The SDK
    // must report this as a stream failure, not classify the part it got.
    CSDKStream_SetGetSizeCallback(handle, [](void*) -> std::uint64_t { return 10; });
    CSDKStream_SetReadCallback(handle, MemoryRead);
    CSDKMessage_SetStream(message, handle);
    EXPECT_EQ(CSDKMain_ClassifyMessage(main, message, 1), 0u);
    EXPECT_EQ(CSDKException_GetType(), kCsdkExceptionStream);
    // CloseAll does not fit here: no envelope or recipients were made.
    EXPECT_EQ(CSDKStream_Close(handle), 1);
    EXPECT_EQ(CSDKMessage_Close(message), 1);
    EXPECT_EQ(CsdkLiveObjectCount(), 0);
    CSDKThread_Detach(main);
}

class SnfEngineTest : public ::testing::Test {
protected:
    // The engine is shared by the process, so it is stopped after each test. Stopping one that is
    // not running just returns 0.
    void TearDown() override { SnfStopEngine(); }
    int Start(const std::string& xml) { return SnfStartEngine(dir.Write("snf_engine.xml", xml).c_str()); }
    TempDir dir;
};

TEST_F(SnfEngineTest, ConfigurationFile) {
    EXPECT_EQ(SnfStartEngine((dir / "missing.xml").c_str()), 0);
    // The first two start: an unknown element is passed over, and a rule inside an XML comment is
    // not read. The rest are refused for an empty match, a missing result, an unclosed tag, an
    // unknown entity, a range that ends before it begins, a reputation that is no number, and a
    // header without its line.
    const struct {
        const char* xml;
        int started;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<!-- a note <rule/> -->\n<snf><other a='1'/></snf>", 1},
        {"<snf><rule match=\"x\" result=\"1\"/><range first=\"10.0.0.0\" last=\"10.255.255.255\"/></snf>", 1},
        {"<snf><rule match=\"\" result=\"1\"/></snf>", 0},
        {"<snf><rule match=\"x\"/></snf>", 0},
        {"<snf><rule match=\"x\" result=\"1\"</snf>", 0},
        {"<snf><rule match=\"a &bogus; b\" result=\"1\"/></snf>", 0},
        {"<snf><range first=\"10.0.0.9\" last=\"10.0.0.1\"/></snf>", 0},
        {"<snf><range first=\"10.0.0.1\" last=\"10.0.0.9\" reputation=\"high\"/></snf>", 0},
        {"<snf><header/></snf>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        // Without this stop, the engine of an earlier case could answer SnfScanBegin after a
        // refused start.
        SnfStopEngine();
        EXPECT_EQ(Start(c.xml), c.started);
        EXPECT_EQ(SnfScanBegin("x", 1, "n", 12) != 0, c.started == 1);
    }
    // The two cases that started left one scan open each. Their handles were not kept, so the loop
    // below tries the numbers from 1 up.
    SnfStopEngine();
    EXPECT_EQ(SnfOpenScans(), 2);
    // Scans begun before the stop stay readable until they end.
    for (int h = 1; h < 1000 && SnfOpenScans() > 0; ++h) SnfScanEnd(h);
    EXPECT_EQ(SnfOpenScans(), 0);
}

TEST_F(SnfEngineTest, ScansRangesAndHeaderText) {
    // The ranges overlap on purpose, and the character reference in the second rule stands for the
    // letter o, so it matches the word "second".
    ASSERT_EQ(Start("<snf>"
                    "<rule match=\"first\" result=\"20\"/><rule match=\"sec&#111;nd\" result=\"-5\"/>"
                    "<range first=\"192.0.2.0\" last=\"192.0.2.127\" result=\"4\" reputation=\"0.75\"/>"
                    "<range first=\"192.0.2.0\" last=\"192.0.2.255\" result=\"8\"/>"
                    "<header line=\"X-Result: {result}; scan {name} &lt;{result}&gt;\"/><header line=\"X-Two: y\"/>"
                    "</snf>"),
              1);
    const std::string text = "header with second and first";
    // The length given limits what is scanned.
    const int a = SnfScanBegin(text.data(), static_cast<int>(text.size()), "m1", 12);
    // These 19 bytes end after "second ", so only the second rule matches and gives -5. The whole
    // text matches both, and the rule listed first wins with 20, although its word comes later in
    // the text.
    const int b = SnfScanBegin(text.data(), 19, "m2", 12);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(SnfScanCheck(a), 20);
    const char* header = nullptr;
    int length = -1;
    EXPECT_EQ(SnfScanResult(b, &header, &length), -5);
    // The header is read by its length, not up to a terminator. Placeholders take the scan's own
    // result and name, and every line ends in CR LF.
    EXPECT_EQ(std::string(header, static_cast<std::size_t>(length)), "X-Result: -5; scan m2 <-5>\r\nX-Two: y\r\n");
    EXPECT_EQ(SnfScanResult(a, &header, &length), 20);
    EXPECT_EQ(SnfScanEnd(a), 1);
    // An ended handle is no longer known: ending it again gives 0, reading it gives -1 and sets
    // the length to 0.
    EXPECT_EQ(SnfScanEnd(a), 0);
    EXPECT_EQ(SnfScanCheck(a), -1);
    EXPECT_EQ(SnfScanResult(a, &header, &length), -1);
    EXPECT_EQ(length, 0);
    SnfScanEnd(b);

    EXPECT_EQ(SnfIpTest(0xC0000201u), 4);
    EXPECT_DOUBLE_EQ(SnfIpReputation(0xC0000201u), 0.75);
    EXPECT_EQ(SnfIpTest(0xC00002F0u), 8);
    EXPECT_DOUBLE_EQ(SnfIpReputation(0xC00002F0u), 0);
    EXPECT_EQ(SnfIpTest(0x0A000001u), 0);
    // Null text and a negative length are refused without opening a scan, as the count below
    // confirms.
    EXPECT_EQ(SnfScanBegin(nullptr, 5, "m", 12), 0);
    EXPECT_EQ(SnfScanBegin("x", -1, "m", 12), 0);
    EXPECT_EQ(SnfOpenScans(), 0);
    EXPECT_EQ(SnfStopEngine(), 1);
    EXPECT_EQ(SnfStopEngine(), 0);
    EXPECT_EQ(SnfIpTest(0xC0000201u), 0);
}

}  // namespace
