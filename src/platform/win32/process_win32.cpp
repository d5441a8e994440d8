// Programs on Windows: started without a window, their standard handles on
// the null device, each in a job object of its own so that ending it ends
// everything it started. Exit codes are the full 32-bit values.
#include "platform/process.h"

#include "platform/win32/win32_util.h"

#include <tlhelp32.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/fs.h"

namespace platform {

namespace {

// The job object of each running program, by the program's process id.
std::mutex g_jobMutex;
// The map owns each handle until TakeJob removes it. A program whose job could not be set up has
// no entry, and callers then work on the process alone.
std::map<std::int64_t, HANDLE> g_jobs;

void SetErr(int* err, int value) {
    if (err) *err = value;
}

HANDLE ProcessHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Removes the entry and hands the job over: the caller must close it. Null when the id has no job.
HANDLE TakeJob(std::int64_t id) {
    std::lock_guard<std::mutex> lock(g_jobMutex);
    auto it = g_jobs.find(id);
    if (it == g_jobs.end()) return nullptr;
    HANDLE job = it->second;
    g_jobs.erase(it);
    return job;
}

// Only lends the handle. The entry stays in the map, so the caller must not close it.
HANDLE JobOf(std::int64_t id) {
    std::lock_guard<std::mutex> lock(g_jobMutex);
    auto it = g_jobs.find(id);
    return it == g_jobs.end() ? nullptr : it->second;
}

// A FILETIME counts units of 100 nanoseconds, so 10000 make a millisecond. The rest is dropped:
// 156250 units give 15.
std::int64_t Milliseconds(const FILETIME& ft) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) /
           10000;
}

// Folds only A to Z, whatever the locale; other letters must match exactly.
bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x + 32);
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// One argument as the C runtime of the started program splits it again.
std::wstring QuoteArgument(const std::wstring& arg) {
    // Backslashes are special only before a quote, so an argument without blanks or quotes can go
    // out as it is. An empty one still needs its quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // The backslashes are doubled and one more escapes the quote itself: a\"b, with one
            // backslash, becomes "a\\\"b", with three.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

// The full path of the program, or empty when there is none.
std::wstring FindProgram(const std::string& program) {
    // A bare name is looked for along the system's search path, with .exe added when it has no
    // extension. A slash of either kind makes it a path, which is not searched for.
    const bool search = program.find('/') == std::string::npos && program.find('\\') == std::string::npos;
    if (search) {
        const std::wstring name = win32::Wide(program);
        wchar_t found[MAX_PATH * 4];
        DWORD n = ::SearchPathW(nullptr, name.c_str(), L".exe", MAX_PATH * 4, found, nullptr);
        // When the buffer is too small the call returns the size it needs, so a number that large
        // means there is no usable path in it.
        if (n == 0 || n >= MAX_PATH * 4) return {};
        return std::wstring(found, n);
    }
    std::string path = Resolve(program);
    // A path still relative here counts from this process's current directory, not from the
    // working directory given to Start.
    if (!IsAbsolutePath(path)) path = JoinPath(CurrentDir(), path);
    if (IsRegularFile(path)) return win32::Wide(path);
    // The name as given wins: bin/tool is taken before bin/tool.exe.
    if (IsRegularFile(path + ".exe")) return win32::Wide(path + ".exe");
    return {};
}

}  // namespace

// A program still running is killed with exit code 0. Kill waits for its end, so destruction can
// block for a moment.
Process::~Process() {
    if (id_ > 0 && !ended_) Kill(0);
    if (waitHandle_ != -1) ::CloseHandle(ProcessHandle(waitHandle_));
    // Closing the job ends whatever the program left running.
    if (HANDLE job = TakeJob(id_)) ::CloseHandle(job);
}

// Creates the program suspended, puts it into its job and only then lets it run, so that it cannot
// start a child outside the job. Since id_ stays set after Wait or Kill has seen the end, a second
// Start on the same object gives EBUSY.
bool Process::Start(const std::vector<std::string>& argv, std::string_view workingDir, int* err) {
    if (argv.empty() || argv[0].empty()) {
        SetErr(err, ENOENT);
        return false;
    }
    if (id_ > 0) {
        SetErr(err, EBUSY);
        return false;
    }
    const std::wstring program = FindProgram(argv[0]);
    if (program.empty()) {
        SetErr(err, ENOENT);
        return false;
    }
    // The program sees the full path found above as its argument zero, not argv[0] as the caller
    // wrote it.
    std::wstring commandLine = QuoteArgument(program);
    for (std::size_t i = 1; i < argv.size(); ++i) commandLine += L" " + QuoteArgument(win32::Wide(argv[i]));
    const std::wstring dir = workingDir.empty() ? std::wstring() : win32::Wide(Resolve(workingDir));

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) {
        SetErr(err, win32::ErrnoFromWin32(::GetLastError()));
        return false;
    }
    // Only the null device is handed down, not whatever else is inheritable.
    SIZE_T listSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    // The call above has no list to fill and only reports the size needed.
    std::vector<char> listMemory(listSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    // The list is optional: if it cannot be set up, the start goes on without it and without the
    // extended flag.
    bool haveList = listSize > 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &listSize) &&
                    ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nul, sizeof nul, nullptr,
                                                nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul;
    si.StartupInfo.hStdOutput = nul;
    si.StartupInfo.hStdError = nul;
    if (haveList) si.lpAttributeList = list;
    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP |
                        (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);
    // CreateProcessW may write into the command line, so it gets the string's own buffer. The path
    // is passed separately, so the command line has no say in which file is run.
    BOOL created = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                    dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    // Taken before the clean-up calls, which could replace the last error.
    DWORD createError = created ? 0 : ::GetLastError();
    if (haveList) ::DeleteProcThreadAttributeList(list);
    ::CloseHandle(nul);
    if (!created) {
        SetErr(err, win32::ErrnoFromWin32(createError));
        return false;
    }
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // Closing the last handle of the job then ends every process in it, which the destructor
        // relies on.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
            !::AssignProcessToJobObject(job, pi.hProcess)) {
            // Without a job a time-out still ends the program itself.
            ::CloseHandle(job);
            job = nullptr;
        }
    }
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    id_ = pi.dwProcessId;
    // The process handle stays open until the destructor: waiting, the exit code and the times all
    // need it.
    waitHandle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
    ended_ = false;
    exitCode_ = 0;
    times_ = {};
    if (job) {
        std::lock_guard<std::mutex> lock(g_jobMutex);
        g_jobs[id_] = job;
    }
    return true;
}

// Stores the exit code and times once the process has ended and sets ended_, after which Wait and
// Kill no longer touch the process. False means either that it still runs, with err left alone, or
// that the wait failed, with err set.
bool Process::Reap(bool block, int* err) {
    HANDLE h = ProcessHandle(waitHandle_);
    DWORD rc = ::WaitForSingleObject(h, block ? INFINITE : 0);
    if (rc == WAIT_TIMEOUT) return false;
    if (rc != WAIT_OBJECT_0) {
        SetErr(err, win32::ErrnoFromWin32(::GetLastError()));
        return false;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(h, &code);
    ended_ = true;
    // Codes from 0x80000000 up turn negative: 0xC0000005 is kept as -1073741819.
    exitCode_ = static_cast<int>(code);
    FILETIME created, exited, kernel, user;
    if (::GetProcessTimes(h, &created, &exited, &kernel, &user)) {
        times_.kernelMs = Milliseconds(kernel);
        times_.userMs = Milliseconds(user);
    }
    return true;
}

// A negative time-out waits without limit, and 0 only looks. After kTimedOut the program still
// runs, so the caller may wait again or call Kill.
Process::Waited Process::Wait(std::int64_t timeoutMs, int* err) {
    if (id_ <= 0) {
        SetErr(err, ECHILD);
        return Waited::kFailed;
    }
    if (ended_) return Waited::kExited;
    HANDLE h = ProcessHandle(waitHandle_);
    // INFINITE is 0xFFFFFFFF, so a plain cast of 4294967295 would wait for ever. Longer time-outs
    // are cut to 2147483647 ms, about 24.8 days.
    DWORD slice = timeoutMs < 0 ? INFINITE : timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(timeoutMs);
    DWORD rc = ::WaitForSingleObject(h, slice);
    if (rc == WAIT_TIMEOUT) return Waited::kTimedOut;
    if (rc != WAIT_OBJECT_0) {
        SetErr(err, win32::ErrnoFromWin32(::GetLastError()));
        return Waited::kFailed;
    }
    return Reap(false, err) ? Waited::kExited : Waited::kFailed;
}

// Ends the whole job, or the program alone when it has no job or the job cannot be ended, then
// waits until the program is gone. If the end was already collected, this succeeds and the earlier
// exit code stays.
bool Process::Kill(int exitCode, int* err) {
    if (id_ <= 0) {
        SetErr(err, ESRCH);
        return false;
    }
    if (ended_) return true;
    const UINT code = static_cast<UINT>(exitCode);
    HANDLE job = JobOf(id_);
    if (!(job && ::TerminateJobObject(job, code)) && !::TerminateProcess(ProcessHandle(waitHandle_), code)) {
        DWORD e = ::GetLastError();
        // Already ending by itself.
        if (::WaitForSingleObject(ProcessHandle(waitHandle_), 0) != WAIT_OBJECT_0) {
            // The error reported is that of the failed termination, saved before the wait could
            // replace it.
            SetErr(err, win32::ErrnoFromWin32(e));
            return false;
        }
    }
    if (!Reap(true, err)) return false;
    // The code asked for is kept even when the program ended by itself with another one just
    // before.
    exitCode_ = exitCode;
    return true;
}

// Reports only what Reap has stored and does not look at the process, so a program that has ended
// but was not waited for still gives EBUSY.
bool Process::ExitCode(int* code, int* err) const {
    if (!ended_) {
        SetErr(err, id_ > 0 ? EBUSY : ECHILD);
        return false;
    }
    *code = exitCode_;
    return true;
}

// The whole file name has to match, extension included: tool does not count tool.exe. Returns 0
// when none runs and -1 when the list cannot be had.
int CountProcessesByName(std::string_view name, int* err) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        SetErr(err, win32::ErrnoFromWin32(::GetLastError()));
        return -1;
    }
    const std::wstring wanted = win32::Wide(name);
    int count = 0;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        std::wstring_view module = entry.szExeFile;
        std::size_t slash = module.find_last_of(L"\\/");
        if (slash != std::wstring_view::npos) module.remove_prefix(slash + 1);
        if (EqualNoCase(module, wanted)) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

}  // namespace platform
