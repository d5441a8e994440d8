// The start-up check of the configuration files.
#include "pipeline/config_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/worker.h"
#include "spamtests/actions_fixture.h"
#include "virus/virus_cfg.h"

namespace {

using Strings = std::vector<std::string>;

class ConfigCheckTest : public ActionsFixture {
protected:
    void TearDown() override {
        LogSettings().hijackLogPath.Set("");
        LogSettings().hijackLevel = LOG_LOW;
        LogSettings().confirmLogPath.Set("");
        LogSettings().confirmLevel = LOG_LOW;
        VirusProcess().BUILTINSCANNER = 1;
        ActionsFixture::TearDown();
    }
};

}  // namespace

// Without global.CFG and Virus.CFG their components are off: the check says
// so with the paths; a file that cannot be read is told apart.
TEST_F(ConfigCheckTest, MissingFilesTurnComponentsOff) {
    EXPECT_EQ(CheckConfigurationFiles(), (Strings{Product("global.CFG") + " does not exist: spam tests are off",
                                                  Product("Virus.CFG") + " does not exist: virus scanning is off"}));
    platform::CreateDirs(Product("Virus.CFG"));
    WriteProduct("global.CFG", "MINWEIGHTZERO ON\n");
    EXPECT_EQ(CheckConfigurationFiles(), Strings{Product("Virus.CFG") + " cannot be read: virus scanning is off"});
}

// Every file is read once, as a worker reads it: each mistake is one
// warning with its place, in the order of the files. Nothing reaches a log,
// the process-wide values are as before and the calling thread keeps its
// own context.
TEST_F(ConfigCheckTest, EveryFileIsReadOnceWithoutATrace) {
    WriteProduct("global.CFG", "LOGFILE " + (dir / "check-spam.log") +
                                   "\nLOGLEVEL DEBUG\nDNS 127.0.0.99\nF filter rules.txt 5 0\nLOGLEVLE MID\n"
                                   "EVENTLOG ON\n");
    WriteProduct("Virus.CFG",
                 "LOGFILE " + (dir / "check-virus.log") + "\nLOGLEVEL DEBUG\nBUILTINSCANNER OFF\nBUILTINSCANER ON\n" +
                     "VIRDIR " + (dir / "check-virdir") + "\n");
    WriteProduct("Hijack.CFG", "LOGFILE " + (dir / "check-hijack.log") + "\nLOGLEVEL LOUD\n");
    WriteProduct("Confirm.CFG", "LOGFILE " + (dir / "check-confirm.log") + "\nCONFIRM MAYBE\n");
    WriteProduct("$default$.spamward", "F DELTE\n");
    // The check reads into a context of its own; the thread's, which it
    // sets aside and brings back, is what must come through unchanged.
    Ctx().settings.THREADS = 15;
    Ctx().log.spamLevel = LOG_LOW;
    const std::string spamLog = LogSettings().spamLogPath.Get();

    const Strings warnings = CheckConfigurationFiles();
    EXPECT_EQ(
        warnings,
        (Strings{"Unknown test type MID: test LOGLEVLE never fires (Mailvet/global.CFG line 5: LOGLEVLE MID)",
                 "Could not load filter file rules.txt. " + (dir / "install/rules.txt") +
                     " does not exist (Mailvet/global.CFG line 4: F filter rules.txt 5 0)",
                 "Warning: misconfiguration in following line in configuration file ('DELTE' is not an ACTION). May "
                 "be a duplicate test definition? (Mailvet/$default$.spamward line 1: F DELTE)",
                 "Unknown keyword BUILTINSCANER; line ignored (Mailvet/Virus.CFG line 4: BUILTINSCANER ON)",
                 "Warning: Log Level in CFG file invalid; setting to debug level. (Mailvet/Hijack.CFG line 2: "
                 "LOGLEVEL LOUD)",
                 "Confirm setting MAYBE not ON or OFF; setting to OFF (Mailvet/Confirm.CFG line 2: CONFIRM MAYBE)"}));
    for (const char* log : {"check-spam.log", "check-virus.log", "check-hijack.log", "check-confirm.log"})
        EXPECT_FALSE(platform::Exists(dir / log)) << log;
    EXPECT_FALSE(platform::Exists(dir / "check-virdir"));
    EXPECT_EQ(LogSettings().spamLogPath.Get(), spamLog);
    EXPECT_EQ(LogSettings().hijackLevel.load(), LOG_LOW);
    EXPECT_EQ(LogSettings().EVENTLOG.load(), 0);
    EXPECT_EQ(MailServer().DnsServer.Get(), "127.0.0.1");
    EXPECT_EQ(VirusProcess().BUILTINSCANNER.load(), 1);
    EXPECT_EQ(Ctx().settings.THREADS, 15);
    EXPECT_EQ(Ctx().log.spamLevel, LOG_LOW);
    EXPECT_TRUE(Ctx().testRun.table.tests.empty());
}
