#pragma once
// A fresh install folder with an empty product folder, a virus log at debug
// level, and an envelope the test fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "pipeline/message_context.h"
#include "message/decode_budget.h"
#include "message/log.h"
#include "message/process_wide.h"
#include "platform/fs.h"
#include "support/temp_dir.h"
#include "virus/message_scan.h"
#include "virus/scan_findings.h"
#include "virus/scanners.h"
#include "virus/virus_cfg.h"

class VirusFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ResetContext();
        SetInstallDirectory(dir.path());
        platform::CreateDirs(dir / "Mailvet");
        Ctx().log.virusLogPath = dir / "virus.log";
        Ctx().log.virusLevel = LOG_DEBUG;
        SetScanFolderRetryPause(0);
    }
    void TearDown() override {
        SetScannerRunHook({});
        SetScanFolderRetryPause(1000);
        ResetContext();
        SetInstallDirectory("");
    }

    // Runs one step of the MIME walk over the thread's virus state and
    // envelope the way the scan does: from the findings so far, merged back
    // afterwards. The cursor is the step's own unless one is given.
    template <typename Step>
    static void WalkStep(Step step, MimeWalkCursor* cursor = nullptr) {
        MimeWalkCursor own;
        MimeWalkResult walk = StartMimeWalk(Ctx().virus, Ctx().env);
        DecodeBudgetLimit(Ctx());
        step(MimeWalk{Ctx().virus.settings, cursor ? *cursor : own, walk, Ctx().decodeBudget});
        MergeMimeWalk(Ctx().virus, Ctx().env, std::move(walk));
    }

    std::string Log() const { return TempDir::Slurp(dir / "virus.log"); }
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
    void ClearLog() const { platform::DeleteFile(dir / "virus.log"); }

    // Sender and recipients; the message is incoming when a recipient is local.
    void SetEnvelope(const std::string& from, const std::vector<std::pair<std::string, bool>>& recipients) {
        auto& env = Ctx().env;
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
        auto& env = Ctx().env;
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
        ResetContext();
        Ctx().log.virusLogPath = dir / "virus.log";
        Ctx().log.virusLevel = LOG_DEBUG;
        SetEnvelope("a@remote.test", {{"u@example.test", true}});
        dir.Write("Mailvet/Virus.CFG", cfg);
        LoadVirusConfig(Ctx(), Ctx().virus, Ctx().spam);
        ScanRun run;
        SetScannerRunHook([&] {
            auto& scan = Ctx().virus.scan;
            run.scannersRan = true;
            for (const auto& name : platform::ListFiles(scan.scanFolder, "*"))
                run.files[name] = TempDir::Slurp(scan.scanFolder + name);
        });
        std::string path = WriteMessage("scan.eml", message);
        run.result = DoAv(Ctx(), Ctx().virus, Ctx().commtouch, path);
        auto& scan = Ctx().virus.scan;
        run.parts.assign(scan.parts.begin(), scan.parts.begin() + scan.partIndex + 1);
        run.fileCount = scan.fileCount;
        for (int i = 0; i < std::min(scan.fileCount, static_cast<int>(kMaxAttachmentNames)); ++i)
            run.names.push_back(Ctx().env.attachmentNames[static_cast<std::size_t>(i)]);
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
