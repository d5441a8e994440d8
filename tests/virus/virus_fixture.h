#pragma once
// A fresh install folder with an empty product folder, a virus log at debug
// level, and an envelope the test fills. The fixture owns the virus state,
// the Commtouch verdict and the spam settings it hands to the code under
// test; the thread's core keeps what the virus module still reads through
// Core() (the virus log's path and level, the decode budget, Mailvet.CFG's
// settings) and the envelope, which DoAv reads from the core it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "message/context.h"
#include "message/decode_budget.h"
#include "message/log.h"
#include "message/process_wide.h"
#include "platform/fs.h"
#include "spamtests/commtouch_state.h"
#include "spamtests/test_run_state.h"
#include "support/temp_dir.h"
#include "virus/message_scan.h"
#include "virus/scan_findings.h"
#include "virus/scanners.h"
#include "virus/virus_cfg.h"

class VirusFixture : public ::testing::Test {
protected:
    void SetUp() override {
        NewMessage();
        SetInstallDirectory(dir.path());
        platform::CreateDirs(dir / "Mailvet");
        SetScanFolderRetryPause(0);
    }
    void TearDown() override {
        SetScannerRunHook({});
        SetScanFolderRetryPause(1000);
        ResetContext();
        SetInstallDirectory("");
    }

    // A fresh message: the thread's core back to its start values with the
    // virus log at `level` in the test's folder, and the fixture's own state
    // fresh.
    void NewMessage(int level = LOG_DEBUG) {
        ResetMessage();
        Core().log.virusLogPath = dir / "virus.log";
        Core().log.virusLevel = level;
    }
    // The same with the virus log as a fresh core has it.
    void ResetMessage() {
        ResetContext();
        virus = VirusState();
        commtouch = CommtouchState();
        spam = SpamTestSettings();
    }

    // The envelope of the message: the thread's core's, where DoAv reads it.
    static EnvelopeInfo& Env() { return Core().env; }

    // Reads <install>/Mailvet/Virus.CFG into the fixture's state.
    int LoadConfig() { return LoadVirusConfig(Core(), virus, spam); }

    // Scans the message whose data file is given with the fixture's state.
    int RunScan(const std::string& dataPath) { return DoAv(Core(), virus, commtouch, dataPath); }

    // Runs one step of the MIME walk over the fixture's virus state and the
    // envelope the way the scan does: from the findings so far, merged back
    // afterwards. The cursor is the step's own unless one is given.
    template <typename Step>
    void WalkStep(Step step, MimeWalkCursor* cursor = nullptr) {
        MimeWalkCursor own;
        MimeWalkResult walk = StartMimeWalk(virus, Env());
        DecodeBudgetLimit(Core());
        step(MimeWalk{virus.settings, cursor ? *cursor : own, walk, Core().decodeBudget});
        MergeMimeWalk(virus, Env(), std::move(walk));
    }

    std::string Log() const { return TempDir::Slurp(dir / "virus.log"); }
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
    void ClearLog() const { platform::DeleteFile(dir / "virus.log"); }

    // Sender and recipients; the message is incoming when a recipient is local.
    static void SetEnvelope(const std::string& from, const std::vector<std::pair<std::string, bool>>& recipients) {
        FillEnvelope(Env(), from, recipients);
    }
    static void FillEnvelope(EnvelopeInfo& env, const std::string& from,
                             const std::vector<std::pair<std::string, bool>>& recipients) {
        env.mailFrom = from;
        auto at = from.find('@');
        env.senderHost = at == std::string::npos ? "Unknown" : from.substr(at + 1);
        env.recipients.clear();
        env.flags = 0;
        for (const auto& [address, local] : recipients) {
            RecipientEntry r;
            r.address = r.localAddress = address;
            auto a = address.find('@');
            r.domainOffset = r.localDomainOffset = a == std::string::npos ? 0 : static_cast<int>(a + 1);
            r.flags = local ? kRecipLocal : 0;
            if (local) env.flags |= kEnvIncoming;
            env.recipients.push_back(r);
        }
        env.recipCount = static_cast<int>(env.recipients.size());
    }

    // Writes a data file into a spool-like folder and sets the header text
    // the way the header read does.
    std::string WriteMessage(const std::string& name, const std::string& content) {
        std::string path = dir.Write("spool/proc/work/" + name, content);
        auto& env = Env();
        env.headerText = content.substr(0, 30000);
        std::size_t best = std::string::npos;
        for (const char* end : {"\r\n\r\n", "\n\r\n", "\n\n"}) {
            std::size_t p = env.headerText.find(end);
            if (p != std::string::npos) best = std::min(best, p + std::string(end).size());
        }
        env.bodyStart = best == std::string::npos ? 0 : best;
        return path;
    }

    TempDir dir;
    VirusState virus;
    CommtouchState commtouch;
    SpamTestSettings spam;
};

// What the scan left in the scan folder when the scanners ran, and the
// entries of the decoded parts.
struct ScanRun {
    int result = -1;
    std::map<std::string, std::string> files;  // scan-folder file name -> bytes
    std::vector<MimePart> parts;                // entries 0 to the part index
    std::vector<std::string> names;             // attachment-name rows 0 to the file count
    int fileCount = 0;
    bool scannersRan = false;
};

class ScanFixture : public VirusFixture {
protected:
    void SetUp() override {
        VirusFixture::SetUp();
        SetEnvelope("a@remote.test", {{"u@example.test", true}});
    }

    // Reads Virus.CFG (when given) and scans the message.
    ScanRun Scan(const std::string& message, const std::string& cfg = "") {
        NewMessage();
        SetEnvelope("a@remote.test", {{"u@example.test", true}});
        dir.Write("Mailvet/Virus.CFG", cfg);
        LoadConfig();
        ScanRun run;
        SetScannerRunHook([&] {
            auto& scan = virus.scan;
            run.scannersRan = true;
            for (const auto& name : platform::ListFiles(scan.scanFolder, "*"))
                run.files[name] = TempDir::Slurp(scan.scanFolder + name);
        });
        std::string path = WriteMessage("scan.eml", message);
        run.result = RunScan(path);
        auto& scan = virus.scan;
        run.parts.assign(scan.parts.begin(), scan.parts.begin() + scan.partIndex + 1);
        run.fileCount = scan.fileCount;
        for (int i = 0; i < std::min(scan.fileCount, static_cast<int>(kMaxAttachmentNames)); ++i)
            run.names.push_back(Env().attachmentNames[static_cast<std::size_t>(i)]);
        return run;
    }

    static std::string Multipart(const std::string& boundary, const std::vector<std::string>& parts,
                                 const std::string& preamble = "", const std::string& postamble = "") {
        std::string m = "From: a@remote.test\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n" + preamble;
        for (const auto& p : parts) m += "--" + boundary + "\r\n" + p;
        return m + "--" + boundary + "--\r\n" + postamble;
    }
};
