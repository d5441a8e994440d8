/*
 * Gives a test its own temp folder holding a database of one body signature, and a reset context
 * whose virus log goes to that folder at debug level. Tests open an instance, load the folder
 * named by db and scan files written to dir. The log is then read back from disk, so a test can
 * count what the engine wrote.
 */
#pragma once
// A database folder written by the test: a body signature for the anti-virus
// test string and, when asked, a hash signature for a harmless sample.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "engines/antivirus.h"
#include "pipeline/message_context.h"
#include "message/log.h"
#include "support/eicar.h"
#include "support/temp_dir.h"
#include "virus/engine_host.h"

inline const std::string kHashSample = "Mailvet hash signature sample.\r\n";
// The middle field is the sample's length, 32 bytes with its CR and LF. Changing the sample means
// changing both hash and length.
inline const std::string kHashSignature = "4b098330c9e0e9682c82dc951378598a:32:Mailvet.Test.Hash\n";

inline std::string BodySignature() {
    return "Mailvet.Test.Eicar:0:*:" + HexOf("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") + "\n";
}

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ConnectAvEngine();
        ResetContext();
        Ctx().log.virusLogPath = dir / "virus.log";
        Ctx().log.virusLevel = LOG_DEBUG;
        db = dir.Write("db/local.ndb", BodySignature());
        db = dir / "db";
    }
    void TearDown() override { ResetContext(); }

    std::unique_ptr<AvInstance> Open() {
        std::unique_ptr<AvInstance> instance;
        EXPECT_EQ(OpenAvInstance(&instance), 0);
        return instance;
    }
    // The result code and the name found.
    static std::pair<int, std::string> Scan(AvInstance& instance, const std::string& path) {
        const AvScanResult* result = nullptr;
        int rc = instance.ScanFile(path, path, &result);
        return {rc, result ? result->infectionName : std::string()};
    }
    std::string Log() const { return TempDir::Slurp(dir / "virus.log"); }
    int LogCount(const std::string& text) const {
        std::string log = Log();
        int n = 0;
        // Moves on by one character, so overlapping finds count too.
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    TempDir dir;
    std::string db;
};
