/*
 * Hands a message's data file to the anti-spam SDK and turns the answer into a bit mask and a
 * reference id. ClassifyMessageOnce keeps the result per message; below it ClassifyWithCommtouch
 * checks the folder and connection string and obtains the shared SDK object, ClassifyOnSdkThread
 * attaches the thread, and CommtouchClassifyFile does the work. The SDK reads the file through the
 * stream callbacks, so the file must stay open as long as the stream. Failures end in mask 0 and a
 * log line, not in an error for the caller.
 */
#include "spamtests/commtouch.h"

#include <atomic>
#include <mutex>
#include <string_view>

#include "base/format.h"
#include "message/log.h"
#include "message/process_wide.h"
#include "platform/console.h"
#include "platform/file_cache.h"
#include "platform/fs.h"
#include "platform/registry.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;
constexpr LogKind kVirusLine = kLogVirus | kSortLine;

// Every SDK call goes through this table. It is read without a lock, which is why it may be
// replaced only between classifications.
CommtouchSdkCalls g_sdk;
// The one SDK main object of the process, published once it is complete.
std::atomic<CsdkHandle> g_commtouchSdk{0};

// A missing value and an empty one both give the fallback. The store is asked on each call, so
// nothing is kept here.
std::string Setting(const char* name, const char* fallback) {
    const auto value = platform::registry::GetString(kCommtouchSettingsKey, name);
    return value && !value->empty() ? *value : std::string(fallback);
}

struct SdkException {
    int type = 0;
    int code = 0;
    std::string description;
};

// The calling thread's current SDK exception; the description object is
// released once its text is copied.
SdkException CurrentException() {
    SdkException e;
    // Without a description the text stays empty, but type and code are still reported.
    const CsdkHandle description = g_sdk.CSDKException_GetErrorDescription();
    const char* text = description ? g_sdk.csdkstring_getstring(description) : nullptr;
    if (text) e.description = text;
    e.type = g_sdk.CSDKException_GetType();
    e.code = g_sdk.CSDKException_GetErrorCode();
    if (description) g_sdk.csdkstring_close(description);
    return e;
}

// The failure text goes to the spam-test log and, when asked, to standard
// output, where it keeps its line end.
void ReportFailure(const std::string& line, bool toConsole) {
    // The log line loses its line end while the console gets the text whole. The trimmed view has
    // no terminator of its own, so the log call passes its length.
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    LogMessage(kLine, LOG_DEBUG, "%.*s", static_cast<int>(text.size()), text.data());
    if (toConsole) platform::ConsoleWrite(line);
}

// "<call> Failed: Type=%d, Code=%d, Desc=%s\n" with the SDK's current exception.
void ReportSdkFailure(const char* call, bool toConsole) {
    const SdkException e = CurrentException();
    ReportFailure(Format("%s Failed: Type=%d, Code=%d, Desc=%s\n", call, e.type, e.code, e.description.c_str()),
                  toConsole);
}

// What one classification has built, closed in reverse order on every way out.
struct ClassifyObjects {
    CsdkHandle message = 0, envelope = 0, recipients = 0, stream = 0, classObject = 0;
    platform::File* file = nullptr;

    ~ClassifyObjects() {
        if (classObject) g_sdk.CSDKClass_Close(classObject);
        if (stream) g_sdk.CSDKStream_Close(stream);
        // The file goes after the stream, whose callbacks hold it as their context. A file never
        // opened is nullptr, which delete accepts.
        close_file_stream(file);
        if (recipients) g_sdk.CSDKRecipients_Close(recipients);
        if (envelope) g_sdk.CSDKEnvelope_Close(envelope);
        if (message) g_sdk.CSDKMessage_Close(message);
    }
};

CommtouchResultMask MaskOfClass(int classification) {
    switch (classification) {
        case 1: return kCommtouchUnknown;
        case 2: return kCommtouchSuspect;
        case 3: return kCommtouchBulk;
        case 4: return kCommtouchSpam;
        // A class outside 1 to 4 adds no bit and so looks the same as no classification.
        default: return 0;
    }
}

}  // namespace

std::string CommtouchServerAddress() { return Setting("ServerAddress", kCommtouchDefaultServerAddress); }
std::string CommtouchSampleDomain() { return Setting("SampleDomain", kCommtouchDefaultSampleDomain); }

void SetCommtouchSdkCalls(const CommtouchSdkCalls& calls) {
    g_sdk = calls;
    g_commtouchSdk.store(0);
}

// The caller owns the file returned and gives it back through close_file_stream.
platform::File* open_file_stream(const std::string& path, int* err) {
    auto* file = new platform::File();
    if (file->Open(path, platform::Links::kNoFollow, err)) return file;
    delete file;
    return nullptr;
}

std::size_t ReadFileStream(void* file, void* buffer, std::size_t size, std::size_t* count) {
    const long n = static_cast<platform::File*>(file)->Read(static_cast<char*>(buffer), size);
    // A failed read and the end of the file both come out as 0 bytes, so the SDK can't tell them
    // apart through this callback.
    const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (count) *count = got;
    return got;
}

int SeekFileStream(void* file, std::uint64_t position) {
    return static_cast<platform::File*>(file)->Seek(position) ? 0 : -1;
}

// A size that can't be found is reported as 0.
std::uint64_t GetFileStreamSize(void* file) { return static_cast<platform::File*>(file)->Size().value_or(0); }

void close_file_stream(platform::File* file) { delete file; }

CommtouchResultMask CommtouchClassifyFile(CommtouchState& commtouch, CsdkHandle sdk, const std::string& dataPath,
                                          const std::string& senderIp, const std::string& mailFrom,
                                          const std::string& /*recipient*/) {
    // Emptied before anything can fail, so that no early return leaves the id of an earlier
    // classification.
    commtouch.refId.clear();
    ClassifyObjects o;

    o.message = g_sdk.CSDKMain_CreateMessage(sdk);
    if (!o.message) {
        ReportSdkFailure("CSDKMain_create_message", false);
        return 0;
    }
    o.envelope = g_sdk.CSDKMessage_GetEnvelope(o.message);
    if (!o.envelope) {
        ReportSdkFailure("CSDKMessage_get_envelope", true);
        return 0;
    }
    // Without a sender address the mail-from is left out too, even when it is known.
    if (!senderIp.empty()) {
        g_sdk.CSDKEnvelope_SetSenderIP(o.envelope, senderIp.c_str());
        g_sdk.CSDKEnvelope_SetMailfrom(o.envelope, mailFrom.c_str());
    }
    o.recipients = g_sdk.CSDKEnvelope_GetRecipients(o.envelope);
    if (!o.recipients) {
        ReportSdkFailure("CSDKEnvelope_get_recipients", true);
        return 0;
    }
    // The SDK is told of two sample recipients, never the message's own.
    const std::string domain = CommtouchSampleDomain();
    g_sdk.CSDKRecipients_Add(o.recipients, ("recip1@" + domain).c_str());
    g_sdk.CSDKRecipients_Add(o.recipients, ("recip2@" + domain).c_str());

    int err = 0;
    o.file = open_file_stream(dataPath, &err);
    if (!o.file) {
        ReportFailure(Format("open_file_stream Failed: Error number=%d\n", err), true);
        return 0;
    }
    o.stream = g_sdk.CSDKStream_Create();
    if (!o.stream) {
        ReportSdkFailure("CSDKStream_create", true);
        return 0;
    }
    // The callbacks cast this context back to platform::File, so it must be exactly that type.
    // Context and callbacks are set before the message gets the stream, and so before
    // classification can read from it.
    g_sdk.CSDKStream_SetContext(o.stream, o.file);
    g_sdk.CSDKStream_SetSeekCallback(o.stream, SeekFileStream);
    g_sdk.CSDKStream_SetGetSizeCallback(o.stream, GetFileStreamSize);
    g_sdk.CSDKStream_SetReadCallback(o.stream, ReadFileStream);
    g_sdk.CSDKMessage_SetStream(o.message, o.stream);

    o.classObject = g_sdk.CSDKMain_ClassifyMessage(sdk, o.message, 1);
    if (!o.classObject) {
        ReportSdkFailure("CSDKMain_classifyMessage", true);
        return 0;
    }
    if (const char* refId = g_sdk.CSDKClass_GetRefId(o.classObject)) {
        // A longer id is cut to the limit rather than refused, unlike the paths.
        commtouch.refId = std::string(refId).substr(0, kCommtouchMaxRefId);
        LogMessage(kLine, LOG_DEBUG, "COMMTOUCH: RefID = %s ", commtouch.refId.c_str());
    }
    const int classification = g_sdk.CSDKClass_GetClass(o.classObject);
    LogMessage(kLine, LOG_DEBUG, "COMMTOUCH: Spam classification = %d", classification);
    CommtouchResultMask mask = MaskOfClass(classification);
    const int level = g_sdk.CSDKClass_GetVirusThreatLevel(o.classObject);
    LogVirusMessage(kVirusLine, LOG_DEBUG, "COMMTOUCH: Virus classification = %d", level);
    // The virus bit is added to the spam bits, not put in their place: class 4 with level 2 gives
    // 0x1 | 0x10000 = 0x10001. Other levels leave the mask as it was.
    if (level >= 1 && level <= 3) mask |= kCommtouchVirus;
    else LogVirusMessage(kVirusLine, LOG_DEBUG, "COMMTOUCH: Virus Classification: Unknown");
    return mask;
}

CommtouchResultMask ClassifyOnSdkThread(CommtouchState& commtouch, CsdkHandle sdk, const std::string& dataPath,
                                        const std::string& senderIp, const std::string& mailFrom,
                                        const std::string& recipient) {
    g_sdk.CSDKThread_Attach(sdk);
    const std::string path = dataPath;
    // All handles of the classification are closed by the time this returns, so they are closed
    // while the thread is still attached.
    const CommtouchResultMask mask = CommtouchClassifyFile(commtouch, sdk, path, senderIp, mailFrom, recipient);
    g_sdk.CSDKThread_Detach(sdk);
    return mask;
}

CommtouchResultMask ClassifyWithCommtouch(CommtouchState& commtouch, const std::string& dataPath,
                                          const std::string& senderIp, const std::string& mailFrom,
                                          const std::string& firstRecipient, const std::string& installFolder) {
    // Spelled as the product folder is, and kept per folder stamp: looked up
    // for every message.
    const std::string tempDir =
        platform::ResolveCached(platform::JoinPath(installFolder, "Mailvet", "scanners", "CommTouch", "Temp"));
    // A longer path or connection string is refused, never cut: a cut one
    // would name some other folder.
    if (tempDir.size() > kCommtouchMaxPath) {
        // CommtouchClassifyFile, which otherwise empties the id, isn't reached on this way out, so
        // it is done here. The same holds for the two later refusals.
        commtouch.refId.clear();
        LogMessage(kLine, LOG_ERROR, "ERROR: CommTouch Temp Directory path is longer than %zu characters: %s",
                   kCommtouchMaxPath, tempDir.c_str());
        return 0;
    }
    // A folder that can't be created is only logged, and the classification goes on.
    if (!platform::IsDir(tempDir) && !platform::CreateDirs(tempDir))
        LogMessage(kLine, LOG_DEBUG, "ERROR: Cannot create CommTouch Temp Directory");
    // The SDK sees this string only when its main object is created. While that object lives, a
    // changed server address alters the length check below but not the connection.
    const std::string connection = "ServerAddress=" + CommtouchServerAddress() +
                                   ";URI=/SpamResolverNG/SpamResolverNG.dll?DoNewRequest;TempDir=" + tempDir;
    if (connection.size() > kCommtouchMaxPath) {
        commtouch.refId.clear();
        LogMessage(kLine, LOG_ERROR, "ERROR: CommTouch connection string is longer than %zu characters: %s",
                   kCommtouchMaxPath, connection.c_str());
        return 0;
    }

    // The common case takes no lock: this acquire load pairs with the release store below, so a
    // thread that sees the handle also sees the finished creation.
    CsdkHandle sdk = g_commtouchSdk.load(std::memory_order_acquire);
    if (sdk == 0) {
        std::lock_guard<std::mutex> lock(CommtouchLock());
        // Another thread may have created the object while this one waited for the lock; without
        // the second look there would be two.
        sdk = g_commtouchSdk.load(std::memory_order_acquire);
        if (sdk == 0) {
            sdk = g_sdk.CSDKMain_Create(connection.c_str());
            // A failed creation isn't stored, so the next message tries again.
            if (sdk != 0) g_commtouchSdk.store(sdk, std::memory_order_release);
        }
    }
    if (sdk == 0) {
        commtouch.refId.clear();
        ReportSdkFailure("CSDKMain_create", false);
        return 0;
    }
    return ClassifyOnSdkThread(commtouch, sdk, dataPath, senderIp, mailFrom, firstRecipient);
}

int GetCommtouchRefId(const CommtouchState& commtouch, std::string& destination) {
    destination = commtouch.refId;
    return 0;
}

CommtouchResultMask ClassifyMessageOnce(CommtouchState& commtouch, const EnvelopeInfo& env,
                                        const std::string& dataPath) {
    if (commtouch.classified) return commtouch.mask;
    // Set before the attempt, so a failure counts as the answer: the mask stays 0 and the SDK
    // isn't asked again for this message.
    commtouch.classified = true;
    // front() on an empty list is undefined, hence the empty text for a message without
    // recipients.
    const std::string firstRecipient = env.recipients.empty() ? std::string() : env.recipients.front().address;
    commtouch.mask =
        ClassifyWithCommtouch(commtouch, dataPath, env.remoteip, env.mailFrom, firstRecipient, InstallDirectory());
    return commtouch.mask;
}
