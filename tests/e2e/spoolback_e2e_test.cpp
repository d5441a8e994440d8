// spoolback run over a spool tree whose spam/hold2 holds messages as the
// hijack control names them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "tool_run.h"

namespace {

// The tests compare the program's whole output with these texts, so each newline, tab and double
// space in them counts.
const std::string kMenu = "\nSelect the Platform.\n1.   Imail\n2.   SmarterMail\nE.   Exit\n";
const std::string kReleaseMenu = "Select the release type\n1.   ALL\n2.   IP\n";
const std::string kNotFound = "Did not find the Spool directory path\nMake sure you select the correct product\n";
const std::string kUsage =
    "\nspoolback <Platform>  <ReleaseType> [<IpAddress>]\n"
    "   <Platform>\t : Imail Or smail\n\t"
    "       Where 'Imail' is for Imail\n"
    "             'smail' is for Smarter Mail\n"
    "   <ReleaseType> : All Or IP\n\t\tWhere All is to release all Emails\n\tIP is to release by IP address\n"
    "\t    If ReleaseType is IP then the IpAddress field is required field\n"
    "\t<IpAddress>\t  : Ip address \n"
    "Example: Imail platform and release by ip address where ip is 192.4.5.8\n"
    "\tspoolback imail ip 192.4.5.8\n";

// Each TEST_F gets a fresh install and an empty hold2, so nothing released in one test shows up in
// another. A test holds messages, runs the tool, then compares the spool and hold2 listings with
// the expected names.
class SpoolbackE2e : public ::testing::Test {
protected:
    void SetUp() override {
        hold2 = inst.tree.spool + "/spam/hold2";
        platform::CreateDirs(hold2);
        // The imail platform finds its spool through this registry value, while smail takes it
        // from the configuration file. Both lead to the same tree here, so either platform can
        // release the held pairs.
        platform::registry::SetString("software\\Ipswitch\\IMail\\Global", "SpoolDir", inst.tree.spool);
    }
    // Two held messages: abc from 10.0.0.7 and def from 10.0.0.70.
    void HoldTwo() {
        Hold("10.0.0.7IP.1a2b.", "abc");
        Hold("10.0.0.70IP.3c.", "def");
    }
    // Each file contains its own name without the prefix, so a released abc.hdr can be checked to
    // hold "abc.hdr".
    void Hold(const std::string& prefix, const std::string& base) {
        for (const char* ext : {".eml", ".hdr"}) inst.dir.Write(Rel(hold2) + "/" + prefix + base + ext, base + ext);
    }
    // Drops the install directory and the slash after it, since dir.Write is given relative names.
    // The path must lie under that directory.
    std::string Rel(const std::string& path) const { return path.substr(inst.dir.path().size() + 1); }
    // Leaving out input gives the tool an empty standard input, so a prompt meets the end of input
    // instead of waiting.
    ToolRun Run(const std::vector<std::string>& arguments, const std::optional<std::string>& input = std::nullopt) {
        return RunTool(SPOOLBACK_BINARY, arguments, input, inst.dir.path());
    }
    // The search restarts at the beginning after each replacement, so the new text must not
    // contain the old one or the loop would not end. A failed ASSERT leaves just this helper, not
    // the calling test.
    void EditConfig(const std::string& from, const std::string& to) {
        std::string text = platform::ReadFile(inst.tree.configPath).value_or("");
        for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
        ASSERT_TRUE(platform::WriteFile(inst.tree.configPath, text));
    }
    std::vector<std::string> Spool() const { return inst.Files(inst.tree.spool); }
    std::vector<std::string> Held() const { return inst.Files(hold2); }

    E2eInstall inst;
    std::string hold2;
    const std::vector<std::string> kNone{};
    const std::vector<std::string> kAbc{"abc.eml", "abc.hdr"};
    const std::vector<std::string> kAll{"abc.eml", "abc.hdr", "def.eml", "def.hdr"};
    const std::vector<std::string> kDefHeld{"10.0.0.70IP.3c.def.eml", "10.0.0.70IP.3c.def.hdr"};
};

// Three runs share one hold2, and each depends on what the run before left there.
TEST_F(SpoolbackE2e, ReleasesAllOrThoseOfOneAddress) {
    HoldTwo();
    ToolRun run = Run({"imail", "ip", "10.0.0.7"});
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(Spool(), kAbc);
    EXPECT_EQ(Held(), kDefHeld);  // 10.0.0.70 is another address
    EXPECT_EQ(platform::ReadFile(inst.tree.spool + "/abc.hdr").value_or(""), "abc.hdr");

    // The platform and the release type are accepted in other letter case too.
    run = Run({"SMAIL", "All"});
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(Spool(), kAll);
    EXPECT_EQ(Held(), kNone);

    // An empty hold2 and, below, a missing one give the same message, and neither counts as an
    // error.
    run = Run({"smail", "all"});
    EXPECT_EQ(run.output, "\nDid not find any file\n");
    EXPECT_EQ(run.exitCode, 0);
    platform::RemoveDir(hold2);
    run = Run({"imail", "ip", "10.0.0.7"});
    EXPECT_EQ(run.output, "\nDid not find any file\n");
    EXPECT_EQ(run.exitCode, 0);
}

TEST_F(SpoolbackE2e, ATakenNameStopsTheRelease) {
    HoldTwo();
    // def is listed first; its taken name stops the release before abc.
    ASSERT_TRUE(platform::WriteFile(inst.tree.spool + "/def.hdr", "taken"));
    const ToolRun run = Run({"smail", "all"});
    EXPECT_EQ(run.output, "\nFile can not be moved.\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(Spool(), (std::vector<std::string>{"def.hdr"}));
    EXPECT_EQ(Held().size(), 4u);
    EXPECT_EQ(platform::ReadFile(inst.tree.spool + "/def.hdr").value_or(""), "taken");
}

// Help and version exit with 0, a syntax error with 1. An ip release without an address and a
// platform without a release type are both syntax errors.
TEST_F(SpoolbackE2e, CommandLineAnswers) {
    const struct {
        std::vector<std::string> arguments;
        std::string output;
        int exitCode;
    } cases[] = {
        {{"-v"}, "\nVersion:   1.4\n", 0},
        {{"-h"}, kUsage, 0},
        {{"-HELP"}, kUsage, 0},
        {{"smail", "ip"}, "\nThe syntax of the command is incorrect.\n", 1},
        {{"smail"}, "\nThe syntax of the command is incorrect.\n", 1},
        {{"imail", "some"}, "\nThe syntax of the command is incorrect.\n", 1},
        {{"exchange", "all"}, "\nThe syntax of the command is incorrect.\n", 1},
    };
    // With messages waiting, a wrongly accepted command line would show as a shorter hold2 listing
    // at the end.
    HoldTwo();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
        const ToolRun run = Run(c.arguments);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.exitCode, c.exitCode);
    }
    EXPECT_EQ(Held().size(), 4u);
}

// Takes away each platform's source of the spool path in turn: the registry key for imail, then
// the spoolPath element for smail.
TEST_F(SpoolbackE2e, ASpoolThatCannotBeFound) {
    HoldTwo();
    platform::registry::DeleteKey("software\\Ipswitch\\IMail\\Global");
    ToolRun run = Run({"imail", "all"});
    EXPECT_EQ(run.output, kNotFound);
    EXPECT_EQ(run.exitCode, 1);
    // A configuration file without a spool path names no spool.
    EditConfig("<spoolPath>", "<spoolDir>");
    run = Run({"smail", "all"});
    EXPECT_EQ(run.output, kNotFound);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(Held().size(), 4u);
}

TEST_F(SpoolbackE2e, MenuMode) {
    const struct {
        const char* what;
        std::optional<std::string> input;
        std::string output;
        std::vector<std::string> spool;
        bool imailKnown = true;
    } cases[] = {
        {"no input", std::nullopt, kMenu, {}},
        {"exit", "e", kMenu, {}},
        {"all of SmarterMail", "2\n1\n\n",
         kMenu + kReleaseMenu + "\nRename and Move ALL" + "\nPress any key to Exit.\n",
         {"abc.eml", "abc.hdr", "def.eml", "def.hdr"}},
        {"one address of IMail", "x12\n10.0.0.70\nq",
         kMenu + "\nIncorrect Platform\n" + kMenu + kReleaseMenu + "\nEnter IP Address:  " +
             "ReName and Move using Ip address" + "\nPress any key to Exit.\n",
         {"def.eml", "def.hdr"}},
        {"another release type", "13", kMenu + kReleaseMenu + "\nPress any key to Exit.\n", {}},
        {"the input ends at the address", "12", kMenu + kReleaseMenu + "\nEnter IP Address:  ", {}},
        {"IMail not installed", "1E", kMenu + kNotFound + kMenu, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one install. Files released by an earlier case would otherwise hold the
        // names abc and def and stop the next release.
        for (const std::string& name : Spool()) platform::DeleteFile(inst.tree.spool + "/" + name);
        for (const std::string& name : Held()) platform::DeleteFile(hold2 + "/" + name);
        HoldTwo();
        // The key is not put back afterwards, so this case has to stay behind those that need
        // IMail.
        if (!c.imailKnown) platform::registry::DeleteKey("software\\Ipswitch\\IMail\\Global");
        const ToolRun run = Run({}, c.input);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(Spool(), c.spool);
    }
}

}  // namespace
