/*
 * Classifies messages by searching their bytes for the texts of a rule file, behind a C-style
 * interface of handles. A main object holds the parsed rules; a thread attaches to it, creates a
 * message and a stream, joins the two and asks for a classification, whose result is an object of
 * its own. Objects live in one store under one mutex, and each is closed by its handle, an
 * envelope before its message and recipients before their envelope. Failing calls generally return
 * 0 or null and leave their reason in a per-thread record that the exception functions read.
 */
#include "engines/antispam_sdk.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/text.h"
#include "platform/fs.h"

namespace {

// The engine examines at most this much of a message.
constexpr std::uint64_t kMaxClassifyBytes = 16u << 20;
// Upper limit for one call of the read callback. A 150000-byte message is asked for as 65536,
// 65536 and 18928 bytes if each call delivers in full.
constexpr std::size_t kReadChunk = 64u << 10;

// A class rule sets the classification, a virus rule the threat level, and a fail rule ends the
// classification with its number as the error code.
enum class RuleKind { kClass, kVirus, kFail };
struct Rule {
    RuleKind kind;
    int value;
    std::string text;
};

struct MainObject {
    std::vector<Rule> rules;
};

// Links between objects are handles, not pointers, and 0 means none. A handle may outlive its
// object, so it is looked up in the store before each use.
struct MessageObject {
    CsdkHandle main = 0;
    CsdkHandle envelope = 0;
    CsdkHandle stream = 0;
};
struct EnvelopeObject {
    CsdkHandle message = 0;
    CsdkHandle recipients = 0;
    std::string senderIp, mailFrom;
};
struct RecipientsObject {
    CsdkHandle envelope = 0;
    std::vector<std::string> addresses;
};
// The caller's callbacks and the context passed to each of them. They may be set in any order;
// CSDKMain_ClassifyMessage refuses a stream that lacks one.
struct StreamObject {
    void* context = nullptr;
    CsdkSeekCallback seek = nullptr;
    CsdkGetSizeCallback getSize = nullptr;
    CsdkReadCallback read = nullptr;
};
struct ClassObject {
    int classification = 0;
    int threatLevel = 0;
    std::string refId;
};
struct StringObject {
    std::string text;
};
using Object = std::variant<MessageObject, EnvelopeObject, RecipientsObject, StreamObject, ClassObject, StringObject>;

struct Store {
    std::mutex mutex;
    // Main objects and the others draw from this one counter, so their handles do not overlap. It
    // only counts up, so the handle of a closed object does not come to mean a newer one.
    CsdkHandle next = 0x1000;
    std::map<CsdkHandle, std::shared_ptr<const MainObject>> mains;
    // Objects are reached only under the mutex; a classification copies what
    // it needs out before it calls back into the caller's stream.
    std::unordered_map<CsdkHandle, Object> objects;
};
Store& TheStore() {
    // Never destroyed, so a call made while the program is shutting down still finds a usable
    // mutex and maps.
    static Store* store = new Store();
    return *store;
}

struct CurrentException {
    int type = kCsdkExceptionNone;
    int code = 0;
    std::string description;
};
// Both are per thread and need no lock. A successful call does not clear the exception, so it
// tells something only right after a call that reported failure.
thread_local CurrentException t_exception;
thread_local CsdkHandle t_attached = 0;

// Returns 0 so that a caller can record the error and return its failure value in one statement.
CsdkHandle Fail(int type, int code, std::string description) {
    t_exception = {type, code, std::move(description)};
    return 0;
}

bool CheckAttached() {
    if (t_attached != 0) return true;
    Fail(kCsdkExceptionState, 100, "the calling thread is not attached");
    return false;
}

// The caller must hold the mutex, as for Find. The counter is raised first, so the first handle
// given out is 0x1001 and none of the first ones is 0.
CsdkHandle Add(Store& s, Object object) {
    const CsdkHandle h = ++s.next;
    s.objects.emplace(h, std::move(object));
    return h;
}

// A handle of another kind is treated like an unknown one: both give null and record error 101.
// The pointer may be used only while the mutex is held, since another thread could close the
// object afterwards.
template <typename T>
T* Find(Store& s, CsdkHandle h, const char* what) {
    auto it = s.objects.find(h);
    T* object = it == s.objects.end() ? nullptr : std::get_if<T>(&it->second);
    if (!object) Fail(kCsdkExceptionArgument, 101, std::string("not a ") + what + " handle");
    return object;
}

std::string Trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// Finds `key` in "ServerAddress=local;TempDir=/opt/app/temp". Blanks around the key and its case
// do not matter, but the value is returned exactly as written. The first match wins, and a value
// may contain "=" but not ";".
std::optional<std::string> ConnectionValue(std::string_view connection, std::string_view key) {
    while (!connection.empty()) {
        const auto semi = connection.find(';');
        std::string_view item = connection.substr(0, semi);
        const auto eq = item.find('=');
        if (eq != std::string_view::npos && EqualsNoCase(Trim(item.substr(0, eq)), key))
            return std::string(item.substr(eq + 1));
        if (semi == std::string_view::npos) break;
        connection.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

// A path starting with "/" is used as it is. Any other address names a file beside the temp
// folder: "local" with "/opt/app/temp/" gives "/opt/app/local.rules", and with a bare "temp" gives
// "./local.rules". The final slashes must go first, or the cut at the last slash would remove
// nothing but the slash.
std::string RuleFilePath(const std::string& address, const std::string& tempDir) {
    if (!address.empty() && address.front() == '/') return address;
    std::string folder = tempDir;
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    const auto slash = folder.find_last_of("/\\");
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
    return folder + "/" + address + ".rules";
}

// Lines "<kind> <number> <text>"; false with the line number of the first bad line.
bool ParseRules(std::istream& in, std::vector<Rule>& rules, int& badLine) {
    std::string line;
    // The count goes up for blank and comment lines too, so badLine is the line number an editor
    // shows.
    for (int n = 1; std::getline(in, line); ++n) {
        const std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        std::istringstream fields(trimmed);
        std::string kind;
        int value = 0;
        // "class 4 cheap offer" gives the kind "class", the value 4 and, from the rest of the
        // line, the text "cheap offer". If the number is missing the stream has failed, and the
        // getline below leaves the text empty.
        const bool numbered = static_cast<bool>(fields >> kind >> value);
        std::string text;
        std::getline(fields, text);
        text = Trim(text);
        Rule rule{RuleKind::kClass, value, text};
        bool known = true;
        if (kind == "virus") rule.kind = RuleKind::kVirus;
        else if (kind == "fail") rule.kind = RuleKind::kFail;
        else known = kind == "class";
        // An empty text must be refused because a search for it succeeds in every message.
        if (!numbered || !known || text.empty()) {
            badLine = n;
            return false;
        }
        rules.push_back(std::move(rule));
    }
    return true;
}

// The same bytes and size give the same id. The size is the one the stream reported, so messages
// that differ only past the examined part still get different ids if their sizes differ.
std::string RefIdOf(std::string_view bytes, std::uint64_t size) {
    std::uint64_t h = 1469598103934665603ull;
    // The loop variable is unsigned so that bytes over 127 are not sign-extended before they enter
    // the hash.
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    // The longest result has 4 + 16 + 1 + 20 = 41 characters and its ending zero, so it fits.
    char text[64];
    std::snprintf(text, sizeof text, "mv1-%016llx-%llu", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(size));
    return text;
}

// Reads the message through the caller's callbacks: the size, back to the
// start, then chunks until the size (or the engine's limit) is reached.
std::optional<std::string> ReadStream(const StreamObject& stream, std::uint64_t& size) {
    // Asked before the seek, so a size callback that moves the stream's position does no harm.
    size = stream.getSize(stream.context);
    if (stream.seek(stream.context, 0) != 0) {
        Fail(kCsdkExceptionStream, 301, "the stream cannot seek to its start");
        return std::nullopt;
    }
    const std::uint64_t want = std::min(size, kMaxClassifyBytes);
    std::string bytes;
    std::vector<char> chunk(kReadChunk);
    while (bytes.size() < want) {
        std::size_t count = 0;
        const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), want - bytes.size()));
        const std::size_t got = stream.read(stream.context, chunk.data(), ask, &count);
        // The callback reports its count twice, and the two must agree. The test against `ask`
        // must come before the append, which would otherwise read past the chunk.
        if (got != count || got > ask) {
            Fail(kCsdkExceptionStream, 302, "the stream's read callback gave an inconsistent count");
            return std::nullopt;
        }
        // Fewer bytes than asked for are accepted and the loop asks again; none at all means the
        // end. If that comes too early, the check below turns it into error 303. A size of 0 never
        // enters the loop and gives an empty message, which is no error.
        if (got == 0) break;
        bytes.append(chunk.data(), got);
    }
    if (bytes.size() < want) {
        Fail(kCsdkExceptionStream, 303, "the stream ended before its size");
        return std::nullopt;
    }
    return bytes;
}

// Shared by the close functions of all kinds but strings. Children come first: a message with an
// open envelope, or an envelope with open recipients, is refused and stays as it is. A stream may
// be closed before its message, which then only keeps a handle that finds nothing.
template <typename T>
int CloseObject(CsdkHandle h, const char* what) {
    if (!CheckAttached()) return 0;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    T* object = Find<T>(s, h, what);
    if (!object) return 0;
    if constexpr (std::is_same_v<T, MessageObject>) {
        // The handle alone does not tell whether the envelope is open, as closing the envelope
        // does not reset it here; the look-up does.
        if (object->envelope != 0 && s.objects.count(object->envelope))
            return static_cast<int>(Fail(kCsdkExceptionState, 102, "the message's envelope is still open"));
    }
    if constexpr (std::is_same_v<T, EnvelopeObject>) {
        if (object->recipients != 0 && s.objects.count(object->recipients))
            return static_cast<int>(Fail(kCsdkExceptionState, 103, "the envelope's recipients are still open"));
    }
    s.objects.erase(h);
    return 1;
}

}  // namespace

// Needs no attached thread, since a thread can attach only to a main object that exists. The file
// is read and parsed before the mutex is taken, so other threads are not held up, and a failure
// stores nothing. A null connection string is treated as an empty one and fails with error 201.
CsdkHandle CSDKMain_Create(const char* connectionString) {
    const std::string connection = connectionString ? connectionString : "";
    const auto address = ConnectionValue(connection, "ServerAddress");
    const auto tempDir = ConnectionValue(connection, "TempDir");
    if (!address || address->empty()) return Fail(kCsdkExceptionConfiguration, 201, "no ServerAddress");
    if (!tempDir || tempDir->empty()) return Fail(kCsdkExceptionConfiguration, 202, "no TempDir");
    const std::string path = RuleFilePath(*address, *tempDir);
    const std::optional<std::string> text = platform::ReadFile(path);
    if (!text) return Fail(kCsdkExceptionConfiguration, 203, "cannot read the rule file " + path);
    std::istringstream in(*text);
    auto main = std::make_shared<MainObject>();
    int badLine = 0;
    if (!ParseRules(in, main->rules, badLine))
        return Fail(kCsdkExceptionConfiguration, 204, "bad line " + std::to_string(badLine) + " in " + path);
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    const CsdkHandle h = ++s.next;
    s.mains.emplace(h, std::move(main));
    return h;
}

// A thread is attached to one main object at a time, even the same one cannot be attached twice,
// and it must detach before it attaches to another. Several threads may share one main object.
int CSDKThread_Attach(CsdkHandle main) {
    Store& s = TheStore();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.mains.count(main)) return static_cast<int>(Fail(kCsdkExceptionArgument, 104, "not a main handle"));
    }
    if (t_attached != 0)
        return static_cast<int>(Fail(kCsdkExceptionState, 105, "the calling thread is attached already"));
    t_attached = main;
    return 1;
}

int CSDKThread_Detach(CsdkHandle main) {
    if (t_attached == 0 || t_attached != main)
        return static_cast<int>(Fail(kCsdkExceptionState, 106, "the calling thread is not attached to this object"));
    // The thread's objects stay in the store. Closing them needs an attached thread, so they are
    // normally closed before this call.
    t_attached = 0;
    return 1;
}

CsdkHandle CSDKMain_CreateMessage(CsdkHandle main) {
    if (!CheckAttached()) return 0;
    if (main != t_attached) return Fail(kCsdkExceptionArgument, 104, "not the attached main handle");
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The message remembers its main object, and CSDKMain_ClassifyMessage refuses to classify it
    // under a different one.
    return Add(s, MessageObject{main, 0, 0});
}

// Each call creates an envelope, so it works again once the previous one is closed and then gives
// an empty one. The caller closes it before the message.
CsdkHandle CSDKMessage_GetEnvelope(CsdkHandle message) {
    if (!CheckAttached()) return 0;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    MessageObject* m = Find<MessageObject>(s, message, "message");
    if (!m) return 0;
    if (m->envelope != 0 && s.objects.count(m->envelope))
        return Fail(kCsdkExceptionState, 107, "the message's envelope is open already");
    // Element pointers of the map stay valid when it grows.
    m->envelope = Add(s, EnvelopeObject{message, 0, {}, {}});
    return m->envelope;
}

int CSDKEnvelope_SetSenderIP(CsdkHandle envelope, const char* ip) {
    if (!CheckAttached()) return 0;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    EnvelopeObject* e = Find<EnvelopeObject>(s, envelope, "envelope");
    if (!e) return 0;
    // The text is copied, so the caller's buffer need not outlive the call; null is stored as an
    // empty text.
    e->senderIp = ip ? ip : "";
    return 1;
}

int CSDKEnvelope_SetMailfrom(CsdkHandle envelope, const char* mailFrom) {
    if (!CheckAttached()) return 0;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    EnvelopeObject* e = Find<EnvelopeObject>(s, envelope, "envelope");
    if (!e) return 0;
    e->mailFrom = mailFrom ? mailFrom : "";
    return 1;
}

CsdkHandle CSDKEnvelope_GetRecipients(CsdkHandle envelope) {
    if (!CheckAttached()) return 0;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    EnvelopeObject* e = Find<EnvelopeObject>(s, envelope, "envelope");
    if (!e) return 0;
    if (e->recipients != 0 && s.objects.count(e->recipients))
        return Fail(kCsdkExceptionState, 108, "the envelope's recipients are open already");
    // As with envelopes, new recipients can be opened only after the earlier ones are closed, and
    // they start with an empty list.
    e->recipients = Add(s, RecipientsObject{envelope, {}});
    return e->recipients;
}

int CSDKRecipients_Add(CsdkHandle recipients, const char* address) {
    if (!CheckAttached()) return 0;
    if (!address || !*address) return static_cast<int>(Fail(kCsdkExceptionArgument, 109, "empty recipient"));
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    RecipientsObject* r = Find<RecipientsObject>(s, recipients, "recipients");
    if (!r) return 0;
    r->addresses.emplace_back(address);
    return 1;
}

CsdkHandle CSDKStream_Create() {
    if (!CheckAttached()) return 0;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    return Add(s, StreamObject{});
}

namespace {
// Finds the stream and applies `change` to it under the mutex. `change` must not call another
// function that takes the mutex, because a std::mutex cannot be locked twice by one thread.
template <typename F>
int WithStream(CsdkHandle stream, F change) {
    if (!CheckAttached()) return 0;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    StreamObject* st = Find<StreamObject>(s, stream, "stream");
    if (!st) return 0;
    change(*st);
    return 1;
}
}  // namespace

int CSDKStream_SetContext(CsdkHandle stream, void* context) {
    return WithStream(stream, [&](StreamObject& st) { st.context = context; });
}
int CSDKStream_SetSeekCallback(CsdkHandle stream, CsdkSeekCallback callback) {
    return WithStream(stream, [&](StreamObject& st) { st.seek = callback; });
}
int CSDKStream_SetGetSizeCallback(CsdkHandle stream, CsdkGetSizeCallback callback) {
    return WithStream(stream, [&](StreamObject& st) { st.getSize = callback; });
}
int CSDKStream_SetReadCallback(CsdkHandle stream, CsdkReadCallback callback) {
    return WithStream(stream, [&](StreamObject& st) { st.read = callback; });
}

int CSDKMessage_SetStream(CsdkHandle message, CsdkHandle stream) {
    if (!CheckAttached()) return 0;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    MessageObject* m = Find<MessageObject>(s, message, "message");
    if (!m) return 0;
    if (!Find<StreamObject>(s, stream, "stream")) return 0;
    // Only the handle is kept. The stream is looked up again at classification, so callbacks set
    // after this call still count, and a second call replaces the first stream.
    m->stream = stream;
    return 1;
}

// Works in three steps: under the mutex it checks the handles and copies what it needs, without
// the mutex it reads and searches the message, and under the mutex again it stores the result. The
// callbacks can therefore call functions here without a deadlock. The stream's context belongs to
// the caller and must stay valid until this returns.
CsdkHandle CSDKMain_ClassifyMessage(CsdkHandle main, CsdkHandle message, int /*flags*/) {
    if (!CheckAttached()) return 0;
    if (main != t_attached) return Fail(kCsdkExceptionArgument, 104, "not the attached main handle");
    Store& s = TheStore();
    std::shared_ptr<const MainObject> rules;
    StreamObject stream;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        MessageObject* m = Find<MessageObject>(s, message, "message");
        if (!m) return 0;
        if (m->main != main) return Fail(kCsdkExceptionArgument, 110, "the message belongs to another main object");
        StreamObject* st = m->stream ? Find<StreamObject>(s, m->stream, "stream") : nullptr;
        // For a stream that has been closed, this replaces the error 101 that Find recorded, so
        // the caller gets 111 in both cases.
        if (!st) return Fail(kCsdkExceptionState, 111, "the message has no stream");
        if (!st->read || !st->seek || !st->getSize)
            return Fail(kCsdkExceptionState, 112, "the message's stream lacks a callback");
        stream = *st;
        // The entry exists: `main` equals t_attached, which CSDKThread_Attach checked against this
        // map, and nothing here removes entries from it.
        rules = s.mains.at(main);
    }
    std::uint64_t size = 0;
    const auto bytes = ReadStream(stream, size);
    if (!bytes) return 0;
    ClassObject result;
    bool classFound = false, virusFound = false;
    // Rules apply in file order, and the first match of each kind counts. With "class 2 offer"
    // before "class 5 cheap offer", a message with "cheap offer" gets 2, so narrower rules belong
    // first. A matching fail rule ends the call even after others have matched.
    for (const Rule& rule : rules->rules) {
        // An exact search of the raw bytes: case matters, and encoded parts of a message are not
        // decoded.
        if (bytes->find(rule.text) == std::string::npos) continue;
        if (rule.kind == RuleKind::kFail)
            return Fail(kCsdkExceptionClassification, rule.value, "the resolver refused the message");
        if (rule.kind == RuleKind::kClass && !classFound) {
            result.classification = rule.value;
            classFound = true;
        } else if (rule.kind == RuleKind::kVirus && !virusFound) {
            result.threatLevel = rule.value;
            virusFound = true;
        }
    }
    result.refId = RefIdOf(*bytes, size);
    std::lock_guard<std::mutex> lock(s.mutex);
    return Add(s, std::move(result));
}

// The pointer belongs to the class object; a caller that needs the text for longer copies it
// before CSDKClass_Close.
const char* CSDKClass_GetRefId(CsdkHandle classObject) {
    if (!CheckAttached()) return nullptr;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    ClassObject* c = Find<ClassObject>(s, classObject, "class");
    // The text stays put until the class object is closed: map nodes do not move.
    return c && !c->refId.empty() ? c->refId.c_str() : nullptr;
}

int CSDKClass_GetClass(CsdkHandle classObject) {
    if (!CheckAttached()) return 0;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    ClassObject* c = Find<ClassObject>(s, classObject, "class");
    // 0 is also the value when no class rule matched, so it does not by itself mean an error.
    return c ? c->classification : 0;
}

int CSDKClass_GetVirusThreatLevel(CsdkHandle classObject) {
    if (!CheckAttached()) return 0;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    ClassObject* c = Find<ClassObject>(s, classObject, "class");
    // 0 likewise when no virus rule matched.
    return c ? c->threatLevel : 0;
}

int CSDKClass_Close(CsdkHandle classObject) { return CloseObject<ClassObject>(classObject, "class"); }
int CSDKStream_Close(CsdkHandle stream) { return CloseObject<StreamObject>(stream, "stream"); }
int CSDKRecipients_Close(CsdkHandle recipients) { return CloseObject<RecipientsObject>(recipients, "recipients"); }
int CSDKEnvelope_Close(CsdkHandle envelope) { return CloseObject<EnvelopeObject>(envelope, "envelope"); }
int CSDKMessage_Close(CsdkHandle message) { return CloseObject<MessageObject>(message, "message"); }

// Works without attachment, so a thread whose attach failed can still learn why. Each call creates
// a new string object with a copy of the text, which the caller releases with csdkstring_close.
CsdkHandle CSDKException_GetErrorDescription() {
    if (t_exception.type == kCsdkExceptionNone) return 0;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    return Add(s, StringObject{t_exception.description});
}

const char* csdkstring_getstring(CsdkHandle string) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.objects.find(string);
    // Looked up without Find, which would record error 101 over the very exception the caller is
    // reading. The returned pointer is valid until the string is closed.
    const StringObject* text = it == s.objects.end() ? nullptr : std::get_if<StringObject>(&it->second);
    return text ? text->text.c_str() : nullptr;
}

int csdkstring_close(CsdkHandle string) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.objects.find(string);
    // Handles of other kinds are refused, so this cannot be used to get round the order that
    // CloseObject keeps.
    if (it == s.objects.end() || !std::holds_alternative<StringObject>(it->second)) return 0;
    s.objects.erase(it);
    return 1;
}

// For a message stopped by a fail rule this is the number from that rule, so it can equal one of
// the codes used here; the type tells them apart.
int CSDKException_GetErrorCode() { return t_exception.code; }
int CSDKException_GetType() { return t_exception.type; }

int CsdkLiveObjectCount() {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counts messages, envelopes, recipients, streams, results and strings, but not main objects,
    // which are kept in their own map.
    return static_cast<int>(s.objects.size());
}
