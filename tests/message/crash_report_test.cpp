/*
 * Checks crash reporting in two ways: ExceptionFilter is called in this process with fault records
 * filled by hand, and a helper program is spawned that really faults and leaves its report behind.
 * Both ways end in the same outputs under the test folder: lines in the spam log, the text record
 * MAILVET.GP1 and the stack copy MAILVET.GP2. The in-process tests compare exact text, while the
 * spawned ones use patterns and then check the numbers in the two files against each other. The
 * remaining tests cover the module lookup, memory probe and clock from the platform layer.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_fixture.h"
#include "message/crash_report.h"
#include "platform/crash.h"
#include "platform/fs.h"

// POSIX leaves this declaration to the program. RunCrashHelper hands it to posix_spawn so that the
// helper gets the same environment as the test.
extern char** environ;

namespace {

// Gives each test its own log folder and a Mailvet folder, with readers for the two report files
// and the log.
class CrashReportTest : public LogFixture {
protected:
    // The base set-up has to come first because the later steps use its folder and logs. The id Q7
    // is set last and then shows up in the expected log lines and in the record.
    void SetUp() override {
        LogFixture::SetUp();
        ConfigureAllLogs();
        platform::CreateDirs(dir / "Mailvet");
        Core().paths.messageId = "Q7";
    }
    std::string Gp1() { return dir.Read("Mailvet/MAILVET.GP1"); }
    std::string Gp2() { return dir.Read("Mailvet/MAILVET.GP2"); }
    // Log lines are buffered, so they are flushed before the file is read; otherwise the newest
    // ones could be missing from the result.
    std::string SpamLog() {
        FlushSpamLogBuffer();
        return ReadLog("spam.log");
    }
};

// The closing rule of a record. It uses bare line feeds, unlike the report lines before it, which
// end in CR LF.
std::string Hyphens() { return "\n" + std::string(42, '-') + "\n\n"; }

// Builds the value from the highest byte down, so the bytes 10 4a 00 00 give 0x4a10. The cast to
// unsigned char keeps a byte of 0x80 or more from being sign-extended over the other bits. The
// caller must make sure that four bytes exist at the offset.
std::uint32_t Le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// Runs the helper that faults; returns its wait status.
int RunCrashHelper(const std::string& install, const std::string& spamLog, const char* mode) {
    // The strings own the text that argv points into. They must be complete before the pointers
    // are taken and must stay alive until posix_spawn returns.
    std::vector<std::string> args = {MAILVET_CRASH_HELPER, install, spamLog, mode};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawn returns the error number itself, and it does not search PATH, so the helper must
    // be given as a path.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error(std::string("cannot start ") + MAILVET_CRASH_HELPER);
    int status = 0;
    // The raw status is passed back because callers need to tell death by a signal from an
    // ordinary exit, such as the helper's exit code 3 when its handler cannot be installed.
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

// The return value follows the fault code, and the report argument decides whether a real fault is
// written down. A breakpoint gives 0 with either argument, while an access violation with report 0
// gives 1 and still leaves no trace.
TEST_F(CrashReportTest, BreakpointsAndSingleStepsArePassedOnAndWriteNothing) {
    struct Case {
        std::uint32_t code;
        int report;
        int result;
    } cases[] = {
        {platform::kFaultBreakpoint, 1, 0},
        {platform::kFaultSingleStep, 1, 0},
        {platform::kFaultBreakpoint, 0, 0},
        {platform::kFaultAccessViolation, 0, 1},
        {platform::kFaultIntDivideByZero, 0, 1},
        {platform::kFaultCppException, 0, 1},
    };
    for (const Case& c : cases) {
        platform::FaultInfo info;
        info.code = c.code;
        EXPECT_EQ(ExceptionFilter(info, c.report), c.result) << std::hex << c.code;
    }
    // Checked once after the loop, so a file or log line left by any of the six cases fails the
    // test.
    EXPECT_FALSE(platform::Exists(dir / "Mailvet/MAILVET.GP1"));
    EXPECT_FALSE(platform::Exists(dir / "Mailvet/MAILVET.GP2"));
    EXPECT_EQ(SpamLog(), "");
}

TEST_F(CrashReportTest, AnAccessViolationIsLoggedAndRecorded) {
    LogMessage(kLogSpam | kSortLine, LOG_LOW, "the last thing done");
    platform::FaultInfo info;
    info.code = platform::kFaultAccessViolation;
    info.address = 0x4a10;
    // For an access violation the first value tells a write (1) from a read (0), and the second is
    // the address that was touched.
    info.information[0] = 1;
    info.information[1] = 0;
    info.context.instruction = 0x4a10;  // no frame: nothing to walk
    EXPECT_EQ(ExceptionFilter(info, 1), 1);

    const std::string prefix = "03/07/2024 09:05:04.007 Q7 ";
    // Part 2, the stack copy, is logged before part 1, so the log also pins the order in which the
    // two files are reported.
    EXPECT_EQ(SpamLog(), prefix + "the last thing done\r\n" + prefix + "(Error 5 at 4a10 v4.10.72)\r\n" + prefix +
                             "(log part 2 saved as " + dir.path() + "/Mailvet/MAILVET.GP2)\r\n" + prefix +
                             "(log part 1 saved as " + dir.path() + "/Mailvet/MAILVET.GP1)\r\n");
    // The four zero bytes are the start address of the stack copy, zero here because there is no
    // frame. They are built as a counted string, since a literal would be cut at the first zero.
    // The last logged message is repeated near the end, without its time.
    EXPECT_EQ(Gp1(), std::string("\n03/07/2024 09:05:04.007\t\n") + std::string(4, '\0') +
                         "\r\n(Error 5 at 4a10 v4.10.72)\r\n(attempt to write at 0)\r\n" +
                         "(00004A10 00000000 (00000000 00000000) )\r\n" + "\r\nQ7 the last thing done\r\n" +
                         Hyphens());
    // With no frames walked there is no stack span, so the copy holds just its four-byte start
    // address.
    EXPECT_EQ(Gp2(), std::string(4, '\0'));

    // Records add up; the stack copy is replaced.
    info.information[0] = 0;
    // Addresses are printed in hexadecimal, so 0x10 must appear as 10.
    info.information[1] = 0x10;
    ExceptionFilter(info, 1);
    std::string both = Gp1();
    EXPECT_NE(both.find("(attempt to write at 0)"), std::string::npos);
    EXPECT_NE(both.find("(attempt to read at 10)"), std::string::npos);
    EXPECT_EQ(Gp2().size(), 4u);
}

TEST_F(CrashReportTest, ACaughtExceptionIsReportedAndTheProcessGoesOn) {
    platform::FaultInfo info;
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        // Taken inside the handler, while the exception is still the current one.
        info = platform::CaughtExceptionInfo();
    }
    EXPECT_EQ(ExceptionFilter(info, 1), 1);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(info.address));
    std::string error = std::string("(Error 206d7363 at ") + hex + " v4.10.72)";
    EXPECT_NE(SpamLog().find(error), std::string::npos);
    std::string record = Gp1();
    // The offset is 1 line feed + 23 characters of date and time + tab and line feed + 4 raw bytes
    // = 30.
    EXPECT_EQ(record.find("\r\n" + error + "\r\n("), 30u);  // after the date line and the 4 bytes
    // The read or write line belongs to access violations and must not appear for a C++ exception.
    EXPECT_EQ(record.find("attempt"), std::string::npos);
    // The walk starts in this test program.
    std::string self = std::filesystem::canonical("/proc/self/exe");
    EXPECT_NE(record.find(" " + self + ")\r\n"), std::string::npos);
}

// Covers the program itself, a shared library and addresses that belong to no file, for which the
// name comes back empty.
TEST_F(CrashReportTest, FindModuleOfAddressNamesTheLoadedFile) {
    char name[kModuleNameSize];
    platform::FindModuleOfAddress(reinterpret_cast<std::uintptr_t>(&RunCrashHelper), name, sizeof name);
    EXPECT_EQ(std::string(name), std::filesystem::canonical("/proc/self/exe").string());
    platform::FindModuleOfAddress(reinterpret_cast<std::uintptr_t>(&::getpid), name, sizeof name);
    EXPECT_NE(std::string(name).find("libc"), std::string::npos) << name;
    int onTheStack = 0;
    platform::FindModuleOfAddress(reinterpret_cast<std::uintptr_t>(&onTheStack), name, sizeof name);
    EXPECT_STREQ(name, "");
    platform::FindModuleOfAddress(0, name, sizeof name);
    EXPECT_STREQ(name, "");
    char tiny[5];
    // A name that does not fit is cut but still terminated: five bytes hold four characters and
    // the closing zero.
    platform::FindModuleOfAddress(reinterpret_cast<std::uintptr_t>(&RunCrashHelper), tiny, sizeof tiny);
    EXPECT_EQ(std::string(tiny), std::filesystem::canonical("/proc/self/exe").string().substr(0, 4));
}

// A bad address must come back as false instead of raising a second fault, since a stack walk may
// follow damaged pointers. Address 16 stands for a field reached through a null pointer, and 10000
// bytes is more than one common 4096-byte page.
TEST_F(CrashReportTest, TheMemoryProbeNeverFaults) {
    platform::MemoryProbe probe;
    std::uint64_t value = 0x1122334455667788ull, copy = 0;
    EXPECT_TRUE(probe.Read(reinterpret_cast<std::uintptr_t>(&value), &copy, sizeof copy));
    EXPECT_EQ(copy, value);
    EXPECT_FALSE(probe.Read(0, &copy, sizeof copy));
    EXPECT_FALSE(probe.Read(16, &copy, sizeof copy));
    std::vector<char> big(10000, 'b'), out(10000);
    EXPECT_TRUE(probe.Read(reinterpret_cast<std::uintptr_t>(big.data()), out.data(), out.size()));
    EXPECT_EQ(big, out);
}

TEST_F(CrashReportTest, AProcessThatWritesThroughNullLeavesItsReportAndEnds) {
    std::string spamLog = dir / "logs/spam.log";
    int status = RunCrashHelper(dir.path(), spamLog, "null");
    // The helper must still die from the signal after reporting, so that its parent sees a crash
    // and not a normal exit. WTERMSIG has a meaning only if this holds.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    std::string record = Gp1();
    const std::string helper = std::filesystem::canonical(MAILVET_CRASH_HELPER).string();
    std::smatch m;
    // Groups 1 to 3 are the date, 4 the raw start address, 5 the fault address and 6 the block of
    // frame lines. Group 4 accepts any byte, since an address may contain a line end. The message
    // in the record is the earlier of the two the helper logged, as the later one was logged with
    // kSortCrash.
    ASSERT_TRUE(std::regex_match(record, m,
                                 std::regex("\n(\\d\\d)/(\\d\\d)/(\\d{4}) \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\t\n"
                                            "([\\s\\S]{4})"
                                            "\r\n\\(Error 5 at ([0-9a-f]+) v4\\.10\\.72\\)\r\n"
                                            "\\(attempt to write at 0\\)\r\n"
                                            "((?:\\([0-9A-F]{8,} [0-9A-F]{8,} \\([0-9A-F]{8,} [0-9A-F]{8,}\\) "
                                            "[^\r\n]*\\)\r\n)+)"
                                            "\r\ncrashmsg about to fault\r\n"
                                            "\n-{42}\n\n")))
        << record;
    int month = std::stoi(m[1]), day = std::stoi(m[2]);
    EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31);

    // Frame lines: the faulting instruction first, then the callers in the helper.
    std::string frames = m[6];
    // The matches point into frames, so that string must stay unchanged while they are in use.
    std::vector<std::smatch> lines;
    std::regex frameLine("\\(([0-9A-F]+) ([0-9A-F]+) \\([0-9A-F]+ [0-9A-F]+\\) ([^\r\n]*)\\)\r\n");
    for (std::sregex_iterator it(frames.begin(), frames.end(), frameLine), end; it != end; ++it) lines.push_back(*it);
    ASSERT_GE(lines.size(), 3u) << frames;
    std::string faultAddress = m[5];
    // Compared as numbers because the error line prints plain lower-case hex and the frame line
    // prints padded upper-case hex.
    EXPECT_EQ(std::stoull(lines[0][1], nullptr, 16), std::stoull(faultAddress, nullptr, 16));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i][3], helper) << i;
    std::uint64_t low = std::stoull(lines[0][2], nullptr, 16);
    // Four bytes hold only the low half of a 64-bit address: 0x7ffc12345678 is stored as
    // 0x12345678.
    EXPECT_EQ(Le32(m[4], 0), static_cast<std::uint32_t>(low));
    // The stack grows downward, so each caller's frame must lie higher than the one before it.
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_GT(std::stoull(lines[i][2], nullptr, 16), std::stoull(lines[i - 1][2], nullptr, 16));

    // The stack copy: the start address, then the stack from the first frame to the last one walked.
    std::string stack = Gp2();
    std::uint64_t high = std::stoull(lines.back()[2], nullptr, 16);
    // If the first and last frames are 0x90 bytes apart, the file has 4 + 144 = 148 bytes.
    ASSERT_EQ(stack.size(), 4 + (high - low));
    EXPECT_EQ(stack.substr(0, 4), std::string(m[4]));

    std::string log = ReadLog("spam.log");
    std::regex logLines(
        "\\d\\d/\\d\\d/\\d{4} [0-9:.]{12} crashmsg about to fault\r\n"
        "\\d\\d/\\d\\d/\\d{4} [0-9:.]{12} crashmsg \\(not the last line\\)\r\n"
        "\\d\\d/\\d\\d/\\d{4} [0-9:.]{12} crashmsg \\(Error 5 at " +
        faultAddress +
        " v4\\.10\\.72\\)\r\n"
        "\\d\\d/\\d\\d/\\d{4} [0-9:.]{12} crashmsg \\(log part 2 saved as " +
        dir.path() +
        "/Mailvet/MAILVET\\.GP2\\)\r\n"
        "\\d\\d/\\d\\d/\\d{4} [0-9:.]{12} crashmsg \\(log part 1 saved as " +
        dir.path() + "/Mailvet/MAILVET\\.GP1\\)\r\n");
    // The whole log must match, so an extra, missing or reordered line fails the test.
    EXPECT_TRUE(std::regex_match(log, logLines)) << log;
}

// With the normal stack used up, a handler could not run on it, so a report here shows that the
// handler has a stack of its own.
TEST_F(CrashReportTest, AStackOverflowIsReportedFromTheAlternateStack) {
    int status = RunCrashHelper(dir.path(), dir / "logs/spam.log", "overflow");
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string record = Gp1();
    EXPECT_NE(record.find("\r\n(Error 5 at "), std::string::npos) << record;
    // The last message and the closing rule must follow the frame lines intact, however many
    // frames there are.
    EXPECT_NE(record.find(")\r\n\r\ncrashmsg about to fault\r\n" + Hyphens()), std::string::npos);
    // The report stays within its field; a span this deep is not copied.
    EXPECT_LT(record.size(), 8192u + 2200u);
    EXPECT_FALSE(platform::Exists(dir / "Mailvet/MAILVET.GP2"));
    EXPECT_NE(ReadLog("spam.log").find("(log part 1 saved as "), std::string::npos);
    EXPECT_EQ(ReadLog("spam.log").find("(log part 2 saved as "), std::string::npos);
}

TEST_F(CrashReportTest, TheFaultClockAgreesWithTheLocalClock) {
    platform::SetFakeClock(std::nullopt);
    platform::RefreshSafeClock();
    // The safe clock is refreshed and read just before the normal one, so the two should differ by
    // no more than the time between the calls.
    auto a = platform::SafeNowLocal();
    auto b = platform::NowLocal();
    // Gives a number for comparing, not a real time stamp. With 32 days a month and 400 a year,
    // December 31 counts as day 415 and the next January 1 as 433, so order is kept, and times on
    // the same day differ by real seconds. The long long cast is needed because the product
    // exceeds 32 bits.
    auto seconds = [](const platform::LocalTime& t) {
        return ((static_cast<long long>(t.year) * 400 + t.month * 32 + t.day) * 24 + t.hour) * 3600LL +
               t.minute * 60 + t.second;
    };
    EXPECT_LE(std::llabs(seconds(b) - seconds(a)), 5) << "date/time mismatch";
}
