#include "message/crash_report.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "message/context.h"
#include "message/log.h"
#include "message/process_wide.h"
#include "platform/fs.h"

// Everything reached from the fault handler works on fixed buffers and the
// safe platform calls only.
namespace {

constexpr std::size_t kMaxErrorText = 128;
// Frame lines are added while the report stays below this length.
constexpr std::size_t kFrameTextLimit = 8190;
constexpr std::size_t kMessageIdNote = 256;
constexpr std::size_t kLastLineNote = 2048;  // 2047 characters
// The closing line (message id and last log text) always fits after the frames.
constexpr std::size_t kReportSize = kFrameTextLimit + 2 + kMessageIdNote + 1 + kLastLineNote + 2;
constexpr std::size_t kRecordSize = kReportSize + 128;
constexpr std::size_t kMaxStackDump = 0x10000;
constexpr int kMaxFrames = 4096;
// "(%08X %08X (%08X %08X) )" and its line end: the shortest frame line.
constexpr std::size_t kFrameLineMin = 41;
constexpr std::size_t kPathSize = 4096;

template <std::size_t N>
class FixedText {
public:
    void Append(const char* s, std::size_t n) {
        n = std::min(n, N - len_);
        std::memcpy(buf_ + len_, s, n);
        len_ += n;
    }
    void Append(std::string_view s) { Append(s.data(), s.size()); }
    void AppendChar(char c) { Append(&c, 1); }
    void AppendHex(std::uint64_t v, int minDigits, bool upper) {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char tmp[20];
        int n = 0;
        do {
            tmp[n++] = digits[v & 0xF];
            v >>= 4;
        } while (v != 0);
        while (n < minDigits && n < 16) tmp[n++] = '0';
        while (n > 0) AppendChar(tmp[--n]);
    }
    void AppendDec(int v, int minDigits) {
        char tmp[16];
        int n = 0;
        unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
        do {
            tmp[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        while (n < minDigits && n < 15) tmp[n++] = '0';
        if (v < 0) AppendChar('-');
        while (n > 0) AppendChar(tmp[--n]);
    }
    const char* data() const { return buf_; }
    std::size_t size() const { return len_; }
    std::string_view view() const { return std::string_view(buf_, len_); }

private:
    char buf_[N];
    std::size_t len_ = 0;
};

char g_recordPath[kPathSize];
char g_stackPath[kPathSize];
std::atomic<int> g_pathsReady{0};

enum class Sink { Normal, Fault };

template <std::size_t N>
void AppendDateTime(FixedText<N>& out, const platform::LocalTime& t) {
    out.AppendDec(t.month, 2);
    out.AppendChar('/');
    out.AppendDec(t.day, 2);
    out.AppendChar('/');
    out.AppendDec(t.year, 4);
    out.AppendChar(' ');
    out.AppendDec(t.hour, 2);
    out.AppendChar(':');
    out.AppendDec(t.minute, 2);
    out.AppendChar(':');
    out.AppendDec(t.second, 2);
    out.AppendChar('.');
    out.AppendDec(t.millisecond, 3);
}

// A crash line in the fault handler goes straight to the daily spam-test
// log: the process ends, so nothing buffered would ever be written.
void FaultLogLine(std::string_view text) {
    const CrashNotesView notes = ThreadCrashNotes();
    int level = notes.spamLevelKnown ? notes.spamLevel : LOG_LOW;
    const char* path = NotedSpamLogPath();
    if (!path || !*path || LOG_ERROR > level) return;
    FixedText<512> line;
    AppendDateTime(line, platform::SafeNowLocal());
    line.AppendChar(' ');
    line.Append(notes.messageId);
    line.AppendChar(' ');
    line.Append(text);
    line.Append("\r\n", 2);
    int fd = platform::SafeOpenAppend(path);
    if (fd < 0) return;
    platform::SafeWrite(fd, line.data(), line.size());
    platform::SafeClose(fd);
}

void CrashLog(Sink sink, std::string_view text) {
    if (sink == Sink::Fault) {
        FaultLogLine(text);
        return;
    }
    LogMessage(kLogSpam | kSortCrash, LOG_ERROR, "%.*s", static_cast<int>(text.size()), text.data());
}

struct CrashFiles {
    const char* record;
    const char* stack;
};

void WriteReport(const platform::FaultContext& context, std::string_view crashText, Sink sink,
                 const CrashFiles& files, const platform::LocalTime& now, std::string_view messageId,
                 std::string_view lastLine) {
    FixedText<kReportSize> report;
    report.Append(crashText.substr(0, kFrameTextLimit));

    platform::MemoryProbe probe;
    std::uintptr_t code = context.instruction;
    std::uintptr_t frame = context.frame;
    const std::uintptr_t low = frame;
    std::uintptr_t high = 0;
    // A frame: the saved frame pointer, the return address, then the caller's
    // first two stack words.
    std::uintptr_t words[4] = {0, 0, 0, 0};
    bool readable = probe.Read(frame, words, sizeof words);
    for (int count = 0; count < kMaxFrames; ++count) {
        // The module is looked up only while a line can still be added.
        char module[kModuleNameSize] = "";
        if (report.size() + kFrameLineMin < kFrameTextLimit) platform::FindModuleOfAddress(code, module, sizeof module);
        FixedText<kModuleNameSize + 96> line;
        line.AppendChar('(');
        line.AppendHex(code, 8, true);
        line.AppendChar(' ');
        line.AppendHex(frame, 8, true);
        line.Append(" (", 2);
        line.AppendHex(words[2], 8, true);
        line.AppendChar(' ');
        line.AppendHex(words[3], 8, true);
        line.Append(") ", 2);
        line.Append(module, std::strlen(module));
        line.AppendChar(')');
        if (report.size() + line.size() < kFrameTextLimit) {
            report.Append(line.view());
            report.Append("\r\n", 2);
        }
        if (frame > high) high = frame;
        if (!readable) break;
        std::uintptr_t nextFrame = words[0];
        std::uintptr_t nextCode = words[1];
        if (nextFrame % sizeof(std::uintptr_t) != 0 || nextFrame <= frame) break;
        std::uintptr_t next[4] = {0, 0, 0, 0};
        if (!probe.Read(nextFrame, next, sizeof next)) break;
        frame = nextFrame;
        code = nextCode;
        std::memcpy(words, next, sizeof words);
    }

    unsigned char lowBytes[4];
    for (int i = 0; i < 4; ++i) lowBytes[i] = static_cast<unsigned char>((low >> (8 * i)) & 0xFF);

    if (high - low < kMaxStackDump) {
        int fd = platform::SafeCreate(files.stack);
        if (fd >= 0) {
            platform::SafeWrite(fd, lowBytes, sizeof lowBytes);
            if (high > low) platform::SafeWrite(fd, reinterpret_cast<const void*>(low), high - low);
            platform::SafeClose(fd);
            FixedText<kPathSize + 32> note;
            note.Append("(log part 2 saved as ");
            note.Append(files.stack, std::strlen(files.stack));
            note.AppendChar(')');
            CrashLog(sink, note.view());
        }
    }

    int fd = platform::SafeOpenAppend(files.record);
    if (fd < 0) return;
    report.Append("\r\n", 2);
    report.Append(messageId.substr(0, kMessageIdNote - 1));
    report.AppendChar(' ');
    report.Append(lastLine.substr(0, kLastLineNote - 1));
    report.Append("\r\n", 2);
    // One write for the whole record, so records of two crashes never mix.
    FixedText<kRecordSize> record;
    record.AppendChar('\n');
    AppendDateTime(record, now);
    record.Append("\t\n", 2);
    record.Append(reinterpret_cast<const char*>(lowBytes), sizeof lowBytes);
    record.Append(report.view());
    record.AppendChar('\n');
    for (int i = 0; i < 42; ++i) record.AppendChar('-');
    record.Append("\n\n", 2);
    platform::SafeWrite(fd, record.data(), record.size());
    platform::SafeClose(fd);
    FixedText<kPathSize + 32> note;
    note.Append("(log part 1 saved as ");
    note.Append(files.record, std::strlen(files.record));
    note.AppendChar(')');
    CrashLog(sink, note.view());
}

void WriteReportNormal(const platform::FaultContext& context, std::string_view crashText) {
    // GlobalLock, which the report's log lines take anyway, keeps two reports apart.
    std::lock_guard<GlobalMutex> lock(GlobalLock());
    std::string record = ProductPath(kCrashRecordFile);
    std::string stack = ProductPath(kCrashStackFile);
    auto& ctx = Core();
    WriteReport(context, crashText, Sink::Normal, CrashFiles{record.c_str(), stack.c_str()}, platform::NowLocal(),
                ctx.paths.messageId, ctx.log.LastLogLine);
}

int Filter(const platform::FaultInfo& info, int report, Sink sink) {
    if (info.code == platform::kFaultBreakpoint || info.code == platform::kFaultSingleStep) return 0;
    FixedText<kMaxErrorText> error;
    error.Append("(Error ");
    error.AppendHex(info.code & 0x3FFFFFFFu, 1, false);
    error.Append(" at ");
    error.AppendHex(info.address, 1, false);
    error.Append(" v");
    error.Append(kMailvetVersion, std::strlen(kMailvetVersion));
    error.AppendChar(')');
    if (report != 1) return 1;
    CrashLog(sink, error.view());

    FixedText<kMaxErrorText * 2> crashText;
    crashText.Append("\r\n", 2);
    crashText.Append(error.view());
    crashText.Append("\r\n", 2);
    if (info.code == platform::kFaultAccessViolation) {
        crashText.Append("(attempt to ");
        crashText.Append(info.information[0] ? "write" : "read");
        crashText.Append(" at ");
        crashText.AppendHex(info.information[1], 1, false);
        crashText.Append(")\r\n", 3);
    }
    if (sink == Sink::Normal) {
        WriteReportNormal(info.context, crashText.view());
    } else if (g_pathsReady.load()) {
        const CrashNotesView notes = ThreadCrashNotes();
        WriteReport(info.context, crashText.view(), Sink::Fault, CrashFiles{g_recordPath, g_stackPath},
                    platform::SafeNowLocal(), notes.messageId, notes.lastLine);
    }
    return 1;
}

void OnFault(const platform::FaultInfo& info) { Filter(info, 1, Sink::Fault); }

void SetPath(char* dest, const std::string& path) {
    std::size_t n = std::min(path.size(), kPathSize - 1);
    std::memcpy(dest, path.data(), n);
    dest[n] = '\0';
}

}  // namespace

int ExceptionFilter(const platform::FaultInfo& info, int report) { return Filter(info, report, Sink::Normal); }

void WriteCrashReport(const platform::FaultContext& context, std::string_view crashText) {
    WriteReportNormal(context, crashText);
}

bool InstallCrashReport() {
    g_pathsReady.store(0);
    SetPath(g_recordPath, ProductPath(kCrashRecordFile));
    SetPath(g_stackPath, ProductPath(kCrashStackFile));
    g_pathsReady.store(1);
    NoteCrashSpamLog(LogSettings().spamLogPath.Get(), Core().log.spamLevel);
    return platform::InstallFaultHandler(OnFault);
}
