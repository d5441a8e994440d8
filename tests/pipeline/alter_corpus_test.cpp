// Messages made by the system python's email package are rewritten, then
// checked by its parser (same tree, texts where they belong, tag and header
// lines once) and by munpack (attachments byte for byte as before).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "alter_fixture.h"
#include "pipeline/alter_message.h"
#include "platform/fs.h"

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Runs a command, returns its exit status and fills output with what it printed.
int RunCommand(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AlterCorpusTest : public AlterFixture {};

TEST_F(AlterCorpusTest, RewrittenCorpusParsesAndKeepsItsAttachments) {
    ASSERT_TRUE(platform::Exists(kPython)) << kPython << " is missing; the corpus test needs the system python3";
    const std::string script = ALTER_CORPUS_SCRIPT;
    const std::string folder = dir / "corpus";
    std::string output;
    ASSERT_EQ(RunCommand(std::string(kPython) + " '" + script + "' make '" + folder + "'", output), 0) << output;

    auto text = [&](const char* name) { return platform::ReadFile(folder + "/texts/" + name).value_or(""); };
    const AlterTexts texts{text("block"), text("subject"), text("top"), text("footer")};
    ASSERT_FALSE(texts.subjectTag.empty());

    const auto names = platform::ListFiles(folder + "/original", "*.eml");
    ASSERT_GE(names.size(), 10u);
    platform::CreateDirs(folder + "/rewritten");
    for (const auto& name : names) {
        const std::string target = folder + "/rewritten/" + name;
        ASSERT_TRUE(platform::CopyFileNoReplace(folder + "/original/" + name, target));
        AlterDataFile(target, texts, Quick());
        EXPECT_NE(platform::ReadFile(target).value_or(""), platform::ReadFile(folder + "/original/" + name).value_or(""))
            << name << " was not rewritten";
    }
    const int status = RunCommand(std::string(kPython) + " '" + script + "' check '" + folder + "'", output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(" 0 faults"), std::string::npos) << output;
}

}  // namespace
