#pragma once
// A data file in a temp folder, rewritten by AlterDataFile with short retry
// timing; both logs at DEBUG in files of the folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/context.h"
#include "message/log.h"
#include "pipeline/alter_message.h"
#include "platform/fs.h"
#include "platform/write_fault.h"
#include "support/temp_dir.h"

class AlterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ResetContext();
        LogSettings().spamLogPath.Set(dir / "spam.log");
        // The log writers read the thread's core.
        auto& log = Core().log;
        log.spamLevel = LOG_DEBUG;
        log.virusLevel = LOG_DEBUG;
        log.virusLogPath = dir / "virus.log";
        dataPath = dir / "work/M100.eml";
        // The name a rewrite once always used; it now takes a fresh one each time.
        tempPath = dir / "work/M100.em$";
        platform::CreateDirs(dir / "work");
    }
    void TearDown() override {
        FlushSpamLogBuffer();
        platform::SetMoveFailHook(nullptr);
        platform::SetWriteFailHook(nullptr);
        LogSettings().spamLogPath.Set("");
        ResetContext();
    }

    static AlterTexts Texts(std::string subjectTag = "[SPAM] ",
                            std::string headerBlock = "X-Mailvet-Test: yes\r\n", std::string bodyTop = "TOP\r\n",
                            std::string footer = "FOOT\r\n") {
        return AlterTexts{std::move(headerBlock), std::move(subjectTag), std::move(bodyTop), std::move(footer)};
    }
    static AlterTiming Quick() { return AlterTiming{3, 1, 3}; }

    // Writes the data file, rewrites it and returns what is then under its name.
    std::string Rewrite(const std::string& message, const AlterTexts& texts = Texts(),
                        const ExpandFunction& expand = {}) {
        EXPECT_TRUE(platform::WriteFile(dataPath, message));
        AlterDataFile(dataPath, texts, Quick(), expand);
        EXPECT_EQ(TempFiles(), std::vector<std::string>{}) << "temporary file left behind";
        return platform::ReadFile(dataPath).value_or("(missing)");
    }

    // The rewrite's temp files in the folder ("M100.<random>.em$").
    std::vector<std::string> TempFiles() const { return platform::ListFiles(dir / "work", "M100.*.em$"); }

    std::string SpamLog() {
        FlushSpamLogBuffer();
        return platform::ReadFile(dir / "spam.log").value_or("");
    }
    std::string VirusLog() { return platform::ReadFile(dir / "virus.log").value_or(""); }

    TempDir dir;
    std::string dataPath;
    std::string tempPath;
};
