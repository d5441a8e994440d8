// The reference docs/configuration.md names every keyword of every
// configuration file's table. On failure the tables are printed whole, row
// by row, as the reference describes them.
#include <gtest/gtest.h>

#include <string>

#include "message/config_file.h"
#include "message/mailvet_cfg.h"
#include "pipeline/confirm.h"
#include "pipeline/hijack.h"
#include "platform/fs.h"
#include "spamtests/spamward_cfg.h"
#include "virus/virus_cfg.h"

#ifndef MAILVET_SOURCE_DIR
#error "MAILVET_SOURCE_DIR must name the source tree"
#endif

namespace {

const ConfigTable kFiles[] = {MailvetCfgTable(), GlobalCfgTable(), VirusCfgTable(), HijackCfgTable(),
                              ConfirmCfgTable()};

// keyword, kind, value, default, where it lands, what it does (tab-separated).
std::string Tables() {
    std::string text;
    for (const ConfigTable& file : kFiles) {
        text += "== " + std::string(file.name) + "\n";
        for (const ConfigRowDoc& row : file.rows) text += DescribeConfigRow(row) + "\n";
    }
    return text;
}

}  // namespace

TEST(ConfigReference, EveryKeywordIsInTheReference) {
    const std::string path = std::string(MAILVET_SOURCE_DIR) + "/docs/configuration.md";
    const auto reference = platform::ReadFile(path);
    ASSERT_TRUE(reference.has_value()) << path << " cannot be read. The tables:\n" << Tables();
    std::string missing;
    for (const ConfigTable& file : kFiles) {
        for (const ConfigRowDoc& row : file.rows) {
            // A keyword with a number behind it (SCANFILEn) may be written with its number.
            const std::string mark = "`" + std::string(row.keyword) + (row.prefix ? "" : "`");
            if (reference->find(mark) == std::string::npos)
                missing += "  " + std::string(file.name) + " " + std::string(row.keyword) + "\n";
        }
    }
    EXPECT_TRUE(missing.empty()) << "Keywords that " << path << " does not name in backticks:\n"
                                 << missing << "The tables:\n"
                                 << Tables();
}
