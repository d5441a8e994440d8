#pragma once
// End-to-end harness: a temp install tree (registry file, fake mail-server
// tree with its spool, the product folder "Mailvet"), the real mailvetproc
// run in the foreground over it, and helpers to drop message pairs and wait
// for their results.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "message/spool_binding.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "support/base64.h"
#include "support/eicar.h"
#include "support/mailserver_tree.h"
#include "support/refusing_dns_server.h"
#include "support/temp_dir.h"

#ifndef MAILVET_PROC_BINARY
#error "MAILVET_PROC_BINARY must name the mailvetproc binary"
#endif

extern char** environ;

// Text that the database of InstallVirusDatabase finds.
inline constexpr const char* kTestVirusMarker = "MAILVET-MADE-UP-TEST-SIGNATURE";

class E2eInstall {
public:
    explicit E2eInstall(const std::string& mailvetCfg = "") {
        tree = InstallMailServerTree(dir.path());
        // The mail server's DNS server answers at once and knows no names; a
        // test that serves names of its own names its server in global.CFG.
        EXPECT_TRUE(dns.Ready());
        std::string config = TempDir::Slurp(tree.configPath);
        const std::string dns1 = "<dns1>127.0.0.1</dns1>";
        if (dns.Ready() && config.find(dns1) != std::string::npos)
            config.replace(config.find(dns1), dns1.size(), "<dns1>" + dns.address() + "</dns1>");
        TempDir::WriteFile(tree.configPath, config);
        program = dir / "Program";
        product = program + "/Mailvet";
        platform::CreateDirs(product + "/logs");
        platform::CreateDirs(dir / "Program/spool");
        platform::registry::SetString("SYSTEM\\CurrentControlSet\\Services\\Mailvetproc", "ImagePath",
                                      "\"" + program + "/mailvetproc\"");
        WriteProductFile("Mailvet.CFG", "WAITFORMAIL 50\r\nWAITFORTHREADS 10\r\nAVGUPDATE OFF\r\n" + mailvetCfg);
        proc = tree.spool + "/proc";
    }
    ~E2eInstall() {
        if (pid_ > 0) Stop();
    }

    void WriteProductFile(const std::string& rel, const std::string& content) const {
        dir.Write("Program/Mailvet/" + rel, content);
    }

    // A database for the built-in engine, so that a Virus.CFG with the engine
    // on scans for real (without one, every message is a scanner error). Its
    // one made-up signature matches kTestVirusMarker.
    void InstallVirusDatabase() const {
        WriteProductFile("scanners/AVG/db/local.ndb", "Mailvet.Test.Marker:0:*:" + HexOf(kTestVirusMarker) + "\n");
    }

    // A pair appears in proc whole: the envelope first, the data file renamed in.
    void DropPair(const std::string& name, const std::string& envelope, const std::string& data,
                  const std::string& folder = "") const {
        std::string target = folder.empty() ? proc : folder;
        platform::CreateDirs(target);
        if (!envelope.empty()) TempDir::WriteFile(target + "/" + name + ".hdr", envelope);
        std::string tmp = dir / ("drop-" + name + ".tmp");
        TempDir::WriteFile(tmp, data);
        std::filesystem::rename(tmp, target + "/" + name + ".eml");
    }

    // An envelope alone, as a mail server writes it after the data file.
    void DropEnvelope(const std::string& name, const std::string& envelope) const {
        TempDir::WriteFile(proc + "/" + name + ".hdr", envelope);
    }

    void Start() {
        std::string log = dir / "mailvetproc.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string bin = MAILVET_PROC_BINARY;
        char* argv[] = {bin.data(), nullptr};
        if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    void Signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }
    // SIGTERM and wait; the exit code, or -1 when it had to be killed.
    int Stop(int waitSeconds = 90) {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < waitSeconds * 10; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    // Runs the binary to its end (start-up failures); the exit code.
    int RunToExit(int waitSeconds = 30) {
        Start();
        int status = 0;
        for (int i = 0; i < waitSeconds * 10; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return Stop();
    }

    // True as soon as done() holds; the limit only ends a wait that failed,
    // so it leaves room for a loaded machine.
    static bool WaitFor(const std::function<bool()>& done, int seconds = 120) {
        for (int i = 0; i < seconds * 20; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }
    // True once proc, work and the workers' folders in it hold no data file.
    bool Drained() const {
        if (!platform::ListFiles(proc, "*.eml").empty()) return false;
        for (const std::string& folder : spool::WorkFoldersIn(proc + "/work"))
            if (!platform::ListFiles(folder, "*.eml").empty()) return false;
        return true;
    }
    std::vector<std::string> Files(const std::string& folder, const std::string& pattern = "*") const {
        std::vector<std::string> out;
        for (auto& n : platform::ListFiles(folder, pattern))
            if (!platform::IsDir(folder + "/" + n)) out.push_back(n);
        return out;
    }
    // What is left in work and the workers' folders in it: every entry but
    // the workers' folders and the built-in engine's temp folders, which
    // stay between messages; anything left inside those is listed too.
    std::vector<std::string> WorkLeftovers() const {
        std::vector<std::string> out;
        const std::string work = proc + "/work";
        for (const std::string& folder : spool::WorkFoldersIn(work)) {
            const std::string prefix = folder == work ? "" : platform::BaseName(folder) + "/";
            for (auto& n : platform::ListFiles(folder, "*")) {
                if (folder == work && spool::IsWorkerFolderName(n) && platform::IsDir(work + "/" + n)) continue;
                if (n != kEngineTempFolderName) out.push_back(prefix + n);
                else
                    for (auto& inner : platform::ListFiles(folder + "/" + n, "*")) out.push_back(prefix + n + "/" + inner);
            }
        }
        return out;
    }
    // Every file directly in work and in the workers' folders in it, as "NAME" or "wN/NAME".
    std::vector<std::string> WorkFiles(const std::string& pattern = "*") const {
        std::vector<std::string> out;
        const std::string work = proc + "/work";
        for (const std::string& folder : spool::WorkFoldersIn(work))
            for (auto& n : Files(folder, pattern)) out.push_back((folder == work ? "" : platform::BaseName(folder) + "/") + n);
        return out;
    }
    std::string Output() const { return TempDir::Slurp(dir / "mailvetproc.out"); }
    // The running binary's process id; -1 when it is not running.
    pid_t Pid() const { return pid_; }
    // Every log file of the product folder, one after another.
    std::string Logs() const {
        std::string all;
        for (const auto& n : platform::ListFiles(product + "/logs", "*")) all += TempDir::Slurp(product + "/logs/" + n);
        return all;
    }

    RefusingDnsServer dns;
    TempDir dir;
    MailServerTree tree;
    std::string program, product, proc;

private:
    pid_t pid_ = -1;
};

inline std::string Envelope(const std::string& from, const std::string& recipients,
                            const std::string& extra = "") {
    return "Written\r\n" + from + "\r\n" + recipients + "\r\n" + extra;
}

inline std::string Message(const std::string& subject, const std::string& ip = "192.0.2.10",
                           const std::string& body = "Hello.\r\n") {
    return "Received: from mail.sender.test [" + ip + "] by mx.example.test with SMTP id abc123;\r\n"
           "From: Sender <sender@sender.test>\r\nTo: <alice@example.test>\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@sender.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n\r\n" + body;
}

// A multipart message named `name` (its Subject, Message-ID and SMTP id):
// `firstBodyLine` first (where a message asks for its tests), then a text
// part and the attachment a.bin holding `attachment`, base64-encoded.
inline std::string SampleMail(const std::string& name, const std::string& firstBodyLine,
                              const std::string& attachment = "ABCD") {
    return "Received: from mail.sender.test [192.0.2.10] by mx.example.test with SMTP id " + name + ";\r\n"
           "From: Sender <sender@sender.test>\r\nTo: <alice@example.test>\r\nSubject: " + name +
           "\r\nMessage-ID: <" + name + "@sender.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n" + firstBodyLine +
           "\r\n--b1\r\nContent-Type: text/plain\r\n\r\nHello.\r\n"
           "--b1\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Encode(attachment) + "\r\n--b1--\r\n";
}

// The value of the first header line NAME in a CRLF message, or a text that
// says it is missing.
inline std::string HeaderValue(const std::string& message, const std::string& name) {
    const std::size_t at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "(no " + name + " header)";
    const std::size_t start = at + name.size() + 4;
    return message.substr(start, message.find("\r\n", start) - start);
}

// A message as the final actions hand it back: the added header lines
// (always the RefID line) at the end of its header section.
inline std::string WithAddedHeaders(const std::string& message, const std::string& lines = "X-Mailvet-RefID: \r\n") {
    const std::size_t end = message.find("\r\n\r\n");
    if (end == std::string::npos) return message + lines;
    return message.substr(0, end + 2) + lines + message.substr(end + 2);
}
