// The Windows side of the platform layer, run under Wine: the real
// registry, file moves and listings, processes in job objects, Winsock on
// loopback and standard input read as key presses.
#include <gtest/gtest.h>

#include <windows.h>
#undef MoveFile
#undef DeleteFile
#undef ReplaceFile

#include <atomic>
#include <cctype>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/crash.h"
#include "platform/environment.h"
#include "platform/eventlog.h"
#include "platform/file_stamp.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/textfile.h"
#include "platform/threads.h"

using namespace platform;

namespace {

// Turns eight random bytes into sixteen hex digits, high half first, so a byte 0x3F gives "3f".
// The tests rely on the result being unique for folder, program and registry key names that must
// not collide between parallel runs.
std::string RandomHex() {
    unsigned char bytes[8];
    EXPECT_TRUE(RandomBytes(bytes, sizeof bytes));
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

class WinTempDir {
public:
    // Creation is exclusive, so an existing folder is never taken over. A constructor cannot use
    // the ASSERT macros, which return from the function, so failure is thrown and ends the test
    // there.
    WinTempDir() {
        path_ = JoinPath(EnvironmentValue("TEMP").value_or("C:\\windows\\temp"), "mailvet-test-" + RandomHex());
        if (!CreateDirExclusive(path_)) throw std::runtime_error("cannot create " + path_);
    }
    // Locals declared after the WinTempDir are destroyed before it, so files, locks and processes
    // are let go before the tree is removed. Keep it first in a test, as Windows can refuse to
    // delete what is still open.
    ~WinTempDir() { RemoveTree(path_); }
    std::string operator/(const std::string& name) const { return JoinPath(path_, name); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The helper program is expected in the same folder as the test executable.
std::string ChildProgram() { return JoinPath(DirName(service::ExecutablePath()), "win_test_child.exe"); }

// A copy of the helper under a name of its own, so that tests running side
// by side count only their own processes.
std::string UniqueChild(const WinTempDir& dir, std::string* name) {
    *name = "child-" + RandomHex() + ".exe";
    const std::string path = dir / *name;
    EXPECT_TRUE(CopyFileNoReplace(ChildProgram(), path));
    return path;
}

// The limit only ends a wait that failed: room for a loaded machine and Wine.
bool PollFor(const std::function<bool()>& condition, int ms = 60000) {
    // The condition is tested before each sleep and once more after the deadline, so a change
    // during the last 20 ms still counts as success.
    for (std::int64_t end = TickMs() + ms; TickMs() < end; SleepMs(20))
        if (condition()) return true;
    return condition();
}

}  // namespace

TEST(Win32Paths, BackslashIsTheSeparator) {
    EXPECT_EQ(JoinPath("C:\\Mailvet", "spool/proc", "a.hdr"), "C:\\Mailvet\\spool\\proc\\a.hdr");
    EXPECT_EQ(ToNativePath("a/b\\c"), "a\\b\\c");
    EXPECT_EQ(DirName("C:\\Mailvet\\x.cfg"), "C:\\Mailvet");
    // The root keeps its backslash: "C:" alone would mean the current folder of that drive.
    EXPECT_EQ(DirName("C:\\x.cfg"), "C:\\");
    EXPECT_EQ(BaseName("C:\\Mailvet\\x.cfg"), "x.cfg");
    EXPECT_TRUE(IsAbsolutePath("C:\\Mailvet"));
    // A path from the root counts as absolute even without a drive letter.
    EXPECT_TRUE(IsAbsolutePath("\\Mailvet"));
    EXPECT_FALSE(IsAbsolutePath("Mailvet\\x"));
}

TEST(Win32Fs, AMoveOntoAnExistingNameFailsAndChangesNothing) {
    WinTempDir dir;
    ASSERT_TRUE(CreateExclusive(dir / "a.eml", "first"));
    ASSERT_TRUE(CreateExclusive(dir / "b.eml", "second"));
    int err = 0;
    // B.EML differs from the existing b.eml only in case, so it names the same file and the move
    // must be refused with EEXIST.
    EXPECT_FALSE(MoveFile(dir / "a.eml", dir / "B.EML", &err));
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(*ReadFile(dir / "a.eml"), "first");
    EXPECT_EQ(*ReadFile(dir / "b.eml"), "second");

    // The same source now moves to a free name, with err still holding the earlier failure; the
    // return value is what tells.
    EXPECT_TRUE(MoveFile(dir / "a.eml", dir / "c.eml", &err));
    EXPECT_FALSE(Exists(dir / "a.eml"));
    EXPECT_EQ(*ReadFile(dir / "c.eml"), "first");
    EXPECT_FALSE(CreateExclusive(dir / "c.eml", "again", &err));
    EXPECT_EQ(err, EEXIST);
}

TEST(Win32Fs, ListingsMatchWithoutCaseAndAreSortedAsOnPosix) {
    WinTempDir dir;
    for (const char* name : {"b.hdr", "A.HDR", "c.eml", "a.hdr.tmp", ".hidden.hdr", "B2.Hdr"})
        ASSERT_TRUE(CreateExclusive(dir / name, "x")) << name;
    ASSERT_TRUE(CreateDirs(dir / "sub.hdr"));
    // The order is by byte value, capitals first: "B2.Hdr" comes before "b.hdr" because 'B' is
    // 0x42 and 'b' is 0x62. A leading dot is not matched by the star, "a.hdr.tmp" fails because
    // the pattern must cover the whole name, and the folder sub.hdr is listed like a file.
    EXPECT_EQ(ListFiles(dir.path(), "*.hdr"), (std::vector<std::string>{"A.HDR", "B2.Hdr", "b.hdr", "sub.hdr"}));
    // The question mark stands for exactly one character, so "B2.Hdr" drops out.
    EXPECT_EQ(ListFiles(dir.path(), "?.HDR"), (std::vector<std::string>{"A.HDR", "b.hdr"}));
    // A pattern that starts with a dot does find dotted names, but the entries "." and ".." are
    // not reported.
    EXPECT_EQ(ListFiles(dir.path(), ".*"), (std::vector<std::string>{".hidden.hdr"}));
    EXPECT_TRUE(ListFiles(dir / "missing", "*").empty());
}

TEST(Win32Fs, AtomicReplaceLeavesOnlyTheNewFile) {
    WinTempDir dir;
    ASSERT_TRUE(CreateExclusive(dir / "settings.xml", "old"));
    // The length is given because the text holds a zero byte: 3 + 1 + 7 = 11. Built from the bare
    // literal, the string would stop at "new" and the test would not show that binary content
    // survives.
    ASSERT_TRUE(AtomicReplace(dir / "settings.xml", std::string("new\0content", 11)));
    EXPECT_EQ(*ReadFile(dir / "settings.xml"), std::string("new\0content", 11));
    EXPECT_EQ(ListFiles(dir.path(), "*"), (std::vector<std::string>{"settings.xml"}));
    EXPECT_TRUE(SyncDir(dir.path()));
}

TEST(Win32Fs, FilesFoldersSizesAndTimes) {
    WinTempDir dir;
    ASSERT_TRUE(CreateDirs(dir / "x\\y\\z"));
    EXPECT_EQ(KindOf(dir / "x\\y"), FileKind::kDir);
    EXPECT_EQ(KindOf(dir / "none"), FileKind::kMissing);
    ASSERT_TRUE(WriteFileSynced(dir / "x\\f.bin", "12345"));
    EXPECT_TRUE(IsRegularFile(dir / "X\\F.BIN"));
    EXPECT_EQ(*FileSize(dir / "x\\f.bin"), 5u);
    ASSERT_TRUE(SetFileMTime(dir / "x\\f.bin", 1700000000));
    EXPECT_EQ(*FileMTime(dir / "x\\f.bin"), 1700000000);
    ASSERT_TRUE(AppendFile(dir / "x\\f.bin", "67"));
    // The append made the file "1234567", so a head of six bytes stops one short of the end.
    EXPECT_EQ(*ReadFileHead(dir / "x\\f.bin", 6), "123456");
    ASSERT_TRUE(CopyFileNoReplace(dir / "x\\f.bin", dir / "copy.bin"));
    EXPECT_FALSE(CopyFileNoReplace(dir / "x\\f.bin", dir / "copy.bin"));
    File folder;
    int err = 0;
    // Opening a folder as a file has to report EISDIR, the POSIX code, which callers can test for
    // on either platform.
    EXPECT_FALSE(folder.Open(dir / "x", Links::kFollow, &err));
    EXPECT_EQ(err, EISDIR);
    File file;
    ASSERT_TRUE(file.Open(dir / "copy.bin"));
    EXPECT_EQ(*file.Size(), 7u);
    char buf[4];
    // From offset 5 of 7 bytes two are left, so the read returns 2 although the buffer holds 4.
    EXPECT_TRUE(file.Seek(5));
    EXPECT_EQ(file.Read(buf, sizeof buf), 2);
    file.Close();
    EXPECT_TRUE(RemoveTree(dir / "x"));
    EXPECT_FALSE(Exists(dir / "x"));
}

TEST(Win32TextFile, WritesCrLfAndReadsItAsLf) {
    WinTempDir dir;
    TextWriter out;
    ASSERT_TRUE(out.Open(dir / "log.txt", "x"));
    // The input mixes both line ends. A bare \n gains a \r, while an existing \r\n stays as it is
    // and does not become \r\r\n.
    ASSERT_TRUE(out.Write("one\ntwo\r\nthree"));
    ASSERT_TRUE(out.Sync());
    ASSERT_TRUE(out.Close());
    EXPECT_EQ(*ReadFile(dir / "log.txt"), "one\r\ntwo\r\nthree");
    TextWriter again;
    // Mode "x" creates a new file and fails when the name is taken, so the finished log is not
    // overwritten.
    EXPECT_FALSE(again.Open(dir / "log.txt", "x"));
    TextReader in;
    ASSERT_TRUE(in.Open(dir / "log.txt"));
    EXPECT_EQ(*in.ReadLine(), "one\n");
    EXPECT_EQ(*in.ReadLine(), "two\n");
    // The last line has no line end in the file and none is added; the next read returns nothing,
    // which marks the end.
    EXPECT_EQ(*in.ReadLine(), "three");
    EXPECT_FALSE(in.ReadLine());
}

// gtest builds a new fixture for each test, so each works under its own random key. TearDown also
// runs after a failed ASSERT and removes whatever was written below that key.
class Win32Registry : public ::testing::Test {
protected:
    void TearDown() override { registry::DeleteKey(key_); }
    const std::string key_ = "SOFTWARE\\MailvetTest\\" + RandomHex();
};

TEST_F(Win32Registry, StringsDwordsAndMultiStringsByCaseInsensitiveNames) {
    const std::string service = key_ + "\\Services\\Mailvetproc";
    EXPECT_FALSE(registry::KeyExists(service));
    EXPECT_FALSE(registry::GetString(service, "ImagePath"));
    ASSERT_TRUE(registry::SetString(service, "ImagePath", "\"C:\\Mail Vet\\mailvetproc.exe\""));
    // The value is above the largest signed 32-bit number, so it would come back changed if a
    // signed conversion limited it on the way.
    ASSERT_TRUE(registry::SetDword(service + "\\Parameters", "Start", 0xFFFFFFFEu));
    ASSERT_TRUE(registry::SetMultiString(service, "Servers", {"127.0.0.1", "", "10.0.0.2"}));
    EXPECT_EQ(*registry::GetString(key_ + "\\SERVICES\\mailvetproc", "imagepath"),
              "\"C:\\Mail Vet\\mailvetproc.exe\"");
    EXPECT_EQ(*registry::GetDword(service + "\\parameters", "START"), 0xFFFFFFFEu);
    // A value is read only as the type it was written as.
    EXPECT_FALSE(registry::GetString(service + "\\Parameters", "Start"));
    EXPECT_FALSE(registry::GetDword(service, "ImagePath"));
    EXPECT_EQ(*registry::GetMultiString(service, "Servers"), (std::vector<std::string>{"127.0.0.1"}));
    // Text that cannot be stored is refused by the setters: a line break in a string, a comma in a
    // list entry.
    EXPECT_FALSE(registry::SetString(service, "Bad", "a\nb"));
    EXPECT_FALSE(registry::SetMultiString(service, "Bad", {"a,b"}));
    EXPECT_EQ(registry::ListSubkeys(key_ + "\\Services\\Mailvetproc"), (std::vector<std::string>{"Parameters"}));

    EXPECT_TRUE(registry::DeleteValue(service, "IMAGEPATH"));
    EXPECT_FALSE(registry::DeleteValue(service, "ImagePath"));
    EXPECT_TRUE(registry::DeleteKey(key_ + "\\Services"));  // with its subkeys
    EXPECT_FALSE(registry::KeyExists(service + "\\Parameters"));
    EXPECT_FALSE(registry::DeleteKey(key_ + "\\Services"));
    // Deleting Services takes what is below it but leaves the parent key, which the first
    // SetString had created along the way.
    EXPECT_TRUE(registry::KeyExists(key_));
}

TEST(Win32Process, ExitCodesAreFull32BitValues) {
    // 256 would turn into 0 if cut to eight bits as POSIX does, and 0xC0000005 has its top bit
    // set, so it is negative as an int and is cast back before comparing.
    for (std::uint32_t code : {0u, 7u, 255u, 256u, 0xC0000005u}) {
        Process p;
        ASSERT_TRUE(p.Start({ChildProgram(), "exit", std::to_string(code)}, {}));
        ASSERT_EQ(p.Wait(30000), Process::Waited::kExited);
        // None of the codes equals -1, so a result that was never filled in would show.
        int got = -1;
        ASSERT_TRUE(p.ExitCode(&got));
        EXPECT_EQ(static_cast<std::uint32_t>(got), code);
    }
}

TEST(Win32Process, AMissingProgramIsENOENT) {
    Process p;
    int err = 0;
    EXPECT_FALSE(p.Start({"C:\\no\\such\\program.exe"}, {}, &err));
    EXPECT_EQ(err, ENOENT);
    // A bare name, unlike the full path above, has to be looked up; the random part makes sure
    // that no such program exists.
    EXPECT_FALSE(p.Start({"no-such-program-" + RandomHex()}, {}, &err));
    EXPECT_EQ(err, ENOENT);
}

TEST(Win32Process, ATimeOutEndsTheWholeTree) {
    WinTempDir dir;
    std::string name;
    const std::string program = UniqueChild(dir, &name);
    const std::string pidFile = dir / "grandchild.pid";
    Process p;
    ASSERT_TRUE(p.Start({program, "tree", pidFile, "120000"}, dir.path()));
    // The file is the sign that the helper has got as far as its grandchild; counting earlier
    // could find one process instead of two.
    ASSERT_TRUE(PollFor([&] { return Exists(pidFile); }));
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Parent and grandchild run from the same uniquely named copy, hence 2. The upper-case name
    // shows that the count ignores case.
    EXPECT_EQ(CountProcessesByName(upper), 2);
    // Running out of time is only reported; the process stays alive until Kill, whose argument
    // becomes its exit code.
    EXPECT_EQ(p.Wait(200), Process::Waited::kTimedOut);
    ASSERT_TRUE(p.Kill(1234));
    int code = 0;
    ASSERT_TRUE(p.ExitCode(&code));
    EXPECT_EQ(code, 1234);
    // The grandchild went with it.
    EXPECT_TRUE(PollFor([&] { return CountProcessesByName(name) == 0; }));
}

TEST(Win32Process, ADestroyedProcessEndsItsProgram) {
    WinTempDir dir;
    std::string name;
    const std::string program = UniqueChild(dir, &name);
    {
        // The block ends without Wait or Kill, so the destructor alone has to stop the program.
        // The count must reach 1 first, or the later check for 0 could pass before the program had
        // appeared.
        Process p;
        ASSERT_TRUE(p.Start({program, "sleep", "120000"}, {}));
        EXPECT_TRUE(PollFor([&] { return CountProcessesByName(name) == 1; }));
    }
    EXPECT_TRUE(PollFor([&] { return CountProcessesByName(name) == 0; }));
}

TEST(Win32Net, UdpOnLoopback) {
    const std::uint32_t loopback = (127u << 24) | 1u;
    UdpSocket server, client;
    int error = 0;
    ASSERT_TRUE(server.Open(&error)) << error;
    // Port 0 lets the system pick a free port, which LocalPort then reports, so parallel runs do
    // not clash.
    ASSERT_TRUE(server.Bind(loopback, 0, &error)) << error;
    // Without this the first ReceiveFrom, made before anything was sent, would block.
    ASSERT_TRUE(server.SetNonBlocking(&error)) << error;
    ASSERT_NE(server.LocalPort(), 0);
    char buffer[16];
    std::size_t length = 0;
    std::uint32_t from = 0;
    std::uint16_t fromPort = 0;
    EXPECT_EQ(server.ReceiveFrom(buffer, sizeof buffer, &length, &from, &fromPort, &error),
              UdpSocket::Received::kWouldBlock);
    EXPECT_FALSE(server.WaitReadable(50));

    ASSERT_TRUE(client.Open(&error));
    ASSERT_TRUE(client.Bind(loopback, 0, &error));
    ASSERT_TRUE(client.SendTo("a datagram longer than sixteen bytes", 36, loopback, server.LocalPort(), &error));
    ASSERT_TRUE(server.WaitReadable(30000));
    // Winsock reports a datagram larger than the buffer as an error, WSAEMSGSIZE. Here 36 bytes
    // meet a buffer of 16, and the call must still return data.
    ASSERT_EQ(server.ReceiveFrom(buffer, sizeof buffer, &length, &from, &fromPort, &error),
              UdpSocket::Received::kData);
    // Cut to the buffer, as on POSIX.
    EXPECT_EQ(std::string(buffer, length), "a datagram longe");
    EXPECT_EQ(from, loopback);
    EXPECT_EQ(fromPort, client.LocalPort());
}

TEST(Win32Net, TcpConnectToAClosedPortFailsFast) {
    // A bound UDP socket supplies the port number. TCP has its own port space, so holding the
    // number for UDP does not open it to TCP connections.
    UdpSocket holder;
    int error = 0;
    ASSERT_TRUE(holder.Open(&error));
    ASSERT_TRUE(holder.Bind((127u << 24) | 1u, 0, &error));
    TcpConnection tcp;
    EXPECT_FALSE(tcp.Connect((127u << 24) | 1u, holder.LocalPort(), 5000, &error));
    // The failure has to be a refusal, not the 5000 ms limit running out.
    EXPECT_FALSE(IsNetTimeout(error));
    std::uint32_t address = 0;
    EXPECT_TRUE(ParseIpv4("10.1.2.3", &address));
    EXPECT_EQ(address, 0x0A010203u);
}

// Standard input that is not a console (a pipe here): line ends are not key
// presses, and words follow on from the keys read.
TEST(Win32Console, KeysAndWordsFromAPipe) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    const char input[] = "\r\n\nyes  word2\r\nz";
    DWORD written = 0;
    // The whole input fits in the pipe's buffer, so writing before anyone reads does not block.
    // The final zero byte is left out, and closing the write end afterwards gives the reader an
    // end of input.
    ASSERT_TRUE(::WriteFile(writeEnd, input, sizeof input - 1, &written, nullptr));
    ::CloseHandle(writeEnd);
    // The handle is put back before the first EXPECT, and no ASSERT stands between, so later tests
    // keep the real standard input.
    HANDLE saved = ::GetStdHandle(STD_INPUT_HANDLE);
    ::SetStdHandle(STD_INPUT_HANDLE, readEnd);
    // The three leading line ends are skipped and 'y' is returned; "es" stays for the next call.
    const auto key = ConsoleReadKey();
    const auto word = ConsoleReadWord(3);
    // The spaces before the word are skipped and three characters are kept. The rest of the word,
    // "d2", is thrown away, which is why the next key is 'z' and not 'd'.
    const auto next = ConsoleReadWord(3);
    const auto last = ConsoleReadKey();
    const auto none = ConsoleReadKey();
    ::SetStdHandle(STD_INPUT_HANDLE, saved);
    ::CloseHandle(readEnd);
    EXPECT_EQ(key, 'y');
    EXPECT_EQ(word, "es");
    EXPECT_EQ(next, "wor");
    EXPECT_EQ(last, 'z');
    EXPECT_FALSE(none);
}

TEST(Win32EventLog, ASourceRegistersAndReports) {
    EventSource source;
    ASSERT_TRUE(source.Register("MailvetTest"));
    EXPECT_TRUE(source.IsRegistered());
    EXPECT_TRUE(source.Report(EventType::Information, 0, 105, {"The service was started.\r\n"}));
    source.Deregister();
    EXPECT_FALSE(source.IsRegistered());
    // After Deregister a report fails with false, so a late caller gets an answer it can check.
    EXPECT_FALSE(source.Report(EventType::Error, 0, 104, {"x"}));
}

TEST(Win32FileLock, OneHolderAtATimeAndTheFileGoesWithTheLock) {
    WinTempDir dir;
    FileLock first, second;
    ASSERT_TRUE(first.TryLock(dir / "run.lock", "4242"));
    // Both locks belong to the same process, so the lock must hold between FileLock objects and
    // not just between processes.
    EXPECT_FALSE(second.TryLock(dir / "run.lock"));
    first.UnlockAndDelete();
    EXPECT_FALSE(Exists(dir / "run.lock"));
    // Once the file is gone, the name can be locked again by the object that was refused before.
    EXPECT_TRUE(second.TryLock(dir / "run.lock", "7"));
    EXPECT_TRUE(second.Held());
}

TEST(Win32FileStamp, AnotherFileUnderTheNameChangesTheIdentity) {
    WinTempDir dir;
    ASSERT_TRUE(CreateExclusive(dir / "main.cvd", "one"));
    const auto before = StampOf(dir / "main.cvd");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->size, 3u);
    // Stamps can be compared as a whole, and the spelling of the name has no part in them.
    EXPECT_EQ(StampOf(dir / "MAIN.CVD"), before);
    ASSERT_TRUE(CreateExclusive(dir / "new.cvd", "two"));
    // Both files are three bytes long, so size cannot tell them apart; the identity has to.
    ASSERT_TRUE(ReplaceFile(dir / "new.cvd", dir / "main.cvd"));
    const auto after = StampOf(dir / "main.cvd");
    ASSERT_TRUE(after);
    EXPECT_NE(after->identity, before->identity);
    EXPECT_FALSE(StampOf(dir / "new.cvd"));
}

TEST(Win32Fs, FoldersBeneathAKnownOneIdentitiesAndPinnedFolders) {
    WinTempDir dir;
    // These calls return 0 for success and an errno value otherwise, so a true result means
    // failure.
    EXPECT_EQ(CreateDirsBeneath(dir.path(), dir / "spool\\spam\\hold1"), 0);
    EXPECT_EQ(KindOf(dir / "spool\\spam\\hold1"), FileKind::kDir);
    EXPECT_EQ(CheckDirsBeneath(dir.path(), dir / "SPOOL\\spam"), 0);
    EXPECT_NE(CheckDirsBeneath(dir.path(), dir / "spool\\missing"), 0);
    ASSERT_TRUE(CreateExclusive(dir / "spool\\file", "x"));
    EXPECT_EQ(CreateDirsBeneath(dir.path(), dir / "spool\\file\\below"), ENOTDIR);
    // The target has to lie below the first folder. The next line starts with the right prefix but
    // climbs out through "..", so comparing prefixes alone would let it pass.
    EXPECT_EQ(CheckDirsBeneath(dir / "spool", dir / "elsewhere"), EINVAL);
    EXPECT_EQ(CheckDirsBeneath(dir / "spool", dir / "spool\\..\\elsewhere"), EINVAL);

    // Another file renamed into a name has another identity; a folder has none.
    ASSERT_TRUE(CreateExclusive(dir / "m.eml", "one"));
    const auto first = RegularFileIdentity(dir / "m.eml");
    ASSERT_TRUE(first);
    EXPECT_EQ(RegularFileIdentity(dir / "M.EML"), first);
    ASSERT_TRUE(CreateExclusive(dir / "n.eml", "two"));
    ASSERT_TRUE(ReplaceFile(dir / "n.eml", dir / "m.eml"));
    EXPECT_NE(RegularFileIdentity(dir / "m.eml"), first);
    EXPECT_FALSE(RegularFileIdentity(dir / "spool"));
    EXPECT_FALSE(RegularFileIdentity(dir / "none"));

    // A pinned folder is made, and made again when it went; a file in its place goes.
    PinnedFolder pinned;
    ASSERT_TRUE(CreateExclusive(dir / "EngineTemp", "planted"));
    ASSERT_TRUE(pinned.Pin(dir / "EngineTemp"));
    EXPECT_EQ(KindOf(pinned.Path()), FileKind::kDir);
    // Pinning does not stop the folder from being removed, so a user of the path needs Refresh to
    // bring it back.
    ASSERT_TRUE(RemoveDir(dir / "EngineTemp"));
    EXPECT_TRUE(pinned.Refresh());
    EXPECT_EQ(KindOf(dir / "EngineTemp"), FileKind::kDir);

    // A fresh temp name each time: nothing is left beside the replaced file.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(AtomicReplace(dir / "m.eml", "again"));
    // The pattern would also catch a temporary file named after m.eml with something added.
    EXPECT_EQ(ListFiles(dir.path(), "m.eml*"), std::vector<std::string>{"m.eml"});
}

TEST(Win32Clock, LocalAndUtcAgree) {
    const LocalTime utc = NowUtc();
    const std::int64_t seconds = UnixSeconds();
    EXPECT_GE(utc.year, 2024);
    EXPECT_GE(seconds, 1700000000);
    const int offset = UtcOffsetMinutes();
    EXPECT_GE(offset, -14 * 60);
    EXPECT_LE(offset, 14 * 60);
    // The fake time is taken as UTC. 2026 starts at 1767225600; 350 days add 30240000 and 05:06:07
    // adds 18367, which gives 1797483967.
    SetFakeClock(LocalTime{2026, 12, 17, 5, 6, 7, 0, 4, 350});
    EXPECT_EQ(UnixSeconds(), 1797483967);
    EXPECT_EQ(UtcOffsetMinutes(), 0);
    // The fake clock is shared by the process, so it is taken away before other tests run.
    SetFakeClock(std::nullopt);
    // Under Wine the tick count is refreshed by the wine server, which can lag
    // behind on a loaded machine: the tick must move on, within a few seconds.
    const std::int64_t tick = TickMs();
    SleepMs(20);
    std::int64_t moved = TickMs() - tick;
    // Up to 250 more sleeps of 20 ms allow about five seconds. The bound of 15 is below the 20
    // slept because the tick moves in coarse steps.
    for (int i = 0; i < 250 && moved < 15; ++i) {
        SleepMs(20);
        moved = TickMs() - tick;
    }
    EXPECT_GE(moved, 15);
}

TEST(Win32Crash, ProbesAndModulesWithoutFaulting) {
    MemoryProbe probe;
    char out[8] = {};
    // Address 0 cannot be read, and the probe must say so with false instead of crashing the
    // process.
    EXPECT_FALSE(probe.Read(0, out, sizeof out));
    const char source[] = "readable";
    ASSERT_TRUE(probe.Read(reinterpret_cast<std::uintptr_t>(source), out, sizeof out));
    // Eight bytes were copied without a closing zero, so the length has to be given.
    EXPECT_EQ(std::string(out, 8), "readable");
    char module[512];
    FindModuleOfAddress(reinterpret_cast<std::uintptr_t>(&RandomHex), module, sizeof module);
    EXPECT_EQ(BaseName(module), "platform_win32_tests.exe");
    // An address in no module must clear the buffer, which still holds the name found above.
    FindModuleOfAddress(0, module, sizeof module);
    EXPECT_STREQ(module, "");
}

namespace {

thread_local int t_sibling = 0;
// Must not be zero, since zero is what newly made thread storage would hold.
constexpr int kSiblingValue = 7;

// Tells, when destroyed, whether the thread's thread_local storage is still
// there: its own mark whole, and a sibling still holding what the thread put
// in it rather than a freshly made zero.
struct ThreadEndProbe {
    static constexpr std::uint32_t kMark = 0x5A17E11Du;
    std::uint32_t words[16];
    // Shared by all threads and atomic, because destructors on different threads add to them while
    // the test thread reads.
    static std::atomic<int> ended;
    static std::atomic<int> whole;

    ThreadEndProbe() {
        for (std::uint32_t& w : words) w = kMark;
    }
    ~ThreadEndProbe() {
        bool intact = t_sibling == kSiblingValue;
        for (std::uint32_t w : words) intact = intact && w == kMark;
        // Counted before ended: a reader that sees ended reach 4 can then rely on whole being
        // final.
        if (intact) ++whole;
        ++ended;
    }
};
std::atomic<int> ThreadEndProbe::ended{0};
std::atomic<int> ThreadEndProbe::whole{0};

thread_local ThreadEndProbe t_probe;

// The probe is built in a thread when first used, and only then is its destructor due at thread
// end. The write puts back the same mark, so it forces that use without changing the contents.
void UseThreadLocals() {
    t_sibling = kSiblingValue;
    t_probe.words[0] = ThreadEndProbe::kMark;
}

}  // namespace

TEST(Win32Threads, ThreadLocalObjectsAreDestroyedBeforeTheirMemoryIsFreed) {
    ThreadEndProbe::ended = 0;
    ThreadEndProbe::whole = 0;
    // Joined one at a time, while the detached thread below cannot be joined and has to be polled
    // for. Three and one make the expected 4.
    for (int i = 0; i < 3; ++i) std::thread(UseThreadLocals).join();
    ASSERT_TRUE(StartDetachedThread(UseThreadLocals));
    ASSERT_TRUE(PollFor([] { return ThreadEndProbe::ended.load() == 4; }));
    EXPECT_EQ(ThreadEndProbe::whole.load(), 4);
}
