/*
 * Checks that the log lines of a message first go to files of its own in a TempLogs folder and
 * reach the daily logs later, in batches. SetupTempLogs names three .LOG files after the data
 * file, and ConcatenateLogs ends the message, after which they wait as .DONE files. Once enough
 * messages wait, their texts are appended under a lock file and the .DONE files are deleted or
 * kept as .SAVE. RunMessage plays this path for one message; the lock tests call AppendDoneLogs
 * directly to control when the appending happens.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log_fixture.h"
#include "message/strings.h"
#include "message/temp_logs.h"
#include "platform/filelock.h"
#include "platform/fs.h"

namespace {

class TempLogsTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        ConfigureAllLogs();
        work = dir / "spool/proc/work";
        temp = work + "/TempLogs";
    }
    // One message of a worker: its own context, lines in all three logs, then the end of the message.
    void RunMessage(const std::string& id, int threshold, int keep, const std::string& folder = "") {
        // The reset comes first because the settings and the virus log path below belong to the
        // context and have to be set anew for each message.
        ResetContext();
        auto& ctx = Core();
        ctx.settings.CONCATENATELOGS = 1;
        ctx.settings.CONCATENATELOGSTHRESHOLD = threshold;
        ctx.settings.KEEPINDIVIDUALLOGS = keep;
        ctx.log.virusLogPath = dir / "logs/virus.log";
        ctx.paths.messageId = id;
        // The temporary files must be named before the first line is logged, or that line would go
        // straight to the daily log.
        SetupTempLogs(Core(), (folder.empty() ? work : folder) + "/" + id + ".eml");
        LogMessage(kLogSpam | kSortLine, LOG_LOW, "spam of %s", id.c_str());
        LogVirusMessage(kLogVirus | kSortLine, LOG_LOW, "virus of %s", id.c_str());
        LogMessage(kLogHijack | kSortLine, LOG_LOW, "hijack of %s", id.c_str());
        // Spam lines are buffered, so they are written out before the message ends and its files
        // are handed over.
        FlushSpamLogBuffer();
        ConcatenateLogs(Core());
    }
    std::vector<std::string> TempFiles(const std::string& pattern) { return platform::ListFiles(temp, pattern); }
    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
        return n;
    }

    std::string work, temp;
};

}  // namespace

TEST_F(TempLogsTest, SetupNamesTheThreeFilesAfterTheDataFile) {
    Core().settings.CONCATENATELOGS = 1;
    SetupTempLogs(Core(), work + "/Q123.eml");
    auto& log = Core().log;
    EXPECT_EQ(log.tempLogFolder, temp);
    EXPECT_TRUE(platform::IsDir(temp));
    EXPECT_EQ(log.tempSpamLog, temp + "/SW_Q123.LOG");
    EXPECT_EQ(log.tempVirusLog, temp + "/VIR_Q123.LOG");
    EXPECT_EQ(log.tempHijackLog, temp + "/HI_Q123.LOG");
}

TEST_F(TempLogsTest, SetupDoesNothingWhenTheSwitchIsOff) {
    SetupTempLogs(Core(), work + "/Q123.eml");
    EXPECT_EQ(Core().log.tempLogFolder, "");
    EXPECT_FALSE(platform::Exists(temp));
}

TEST_F(TempLogsTest, APathWithoutAFolderTurnsTheModeOffAndSaysSo) {
    Core().settings.CONCATENATELOGS = 1;
    Core().paths.messageId = "M1";
    // A bare file name gives no folder to put TempLogs in. The mode is switched off in the
    // settings, and the notice goes to the ordinary spam log.
    SetupTempLogs(Core(), "Q123.eml");
    EXPECT_EQ(Core().settings.CONCATENATELOGS, 0);
    FlushSpamLogBuffer();
    EXPECT_EQ(ReadLog("spam.log"),
              "03/07/2024 09:05:04.007 M1 ParsePathFile failed on [Q123.eml]. Log files will not be concatenate in "
              "the new format.\r\n");
}

TEST_F(TempLogsTest, LogsWaitForTheThresholdThenGoToTheDailyLogs) {
    struct Case {
        int threshold;
        int keep;
    } cases[] = {{1, 0}, {3, 0}, {3, 1}, {10, 0}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold << " keep " << c.keep);
        // This removes TempLogs and its parent folders too, so SetupTempLogs has to create the
        // whole path again for each case.
        platform::RemoveTree(dir / "spool");
        platform::RemoveTree(dir / "logs");
        platform::CreateDirs(dir / "logs");
        // A threshold below 1 acts as 1, so the case with 0 expects the first message to be
        // appended at once.
        const int threshold = c.threshold < 1 ? 1 : c.threshold;
        // Runs one message fewer than the threshold. With 3, m1 and m2 leave two spam files
        // waiting and the daily logs empty, and m3 then sends all three messages. With 1 the loop
        // does not run at all.
        for (int i = 1; i < threshold; ++i) RunMessage("m" + std::to_string(i), c.threshold, c.keep);
        EXPECT_EQ(TempFiles("SW_*.DONE").size(), static_cast<std::size_t>(threshold - 1));
        EXPECT_EQ(TempFiles("*.LOG").size(), 0u);
        EXPECT_EQ(ReadLog("spam.log") + ReadLog("virus.log") + ReadLog("hijack.log"), "");

        RunMessage("m" + std::to_string(threshold), c.threshold, c.keep);
        std::string spam = ReadLog("spam.log"), virus = ReadLog("virus.log"), hijack = ReadLog("hijack.log");
        for (int i = 1; i <= threshold; ++i) {
            std::string id = "m" + std::to_string(i);
            // A count of exactly 1 rules out both lost and doubled lines. The blanks after the
            // name and the line end keep m1 from matching the line of m10.
            EXPECT_EQ(Count(spam, "09:05:04.007 " + id + "  spam of " + id + "\r\n"), 1) << id;
            EXPECT_EQ(Count(virus, "09:05:04.007 " + id + "  virus of " + id + "\r\n"), 1) << id;
            EXPECT_EQ(Count(hijack, "09:05:04.007 " + id + "  hijack of " + id + "\r\n"), 1) << id;
        }
        EXPECT_EQ(TempFiles("*.DONE").size(), 0u);
        // Each message has three files, so keeping them with threshold 3 leaves nine.
        EXPECT_EQ(TempFiles("*_m*.SAVE").size(), c.keep ? 3u * threshold : 0u);
        EXPECT_FALSE(platform::Exists(temp + "/LockLogging.dat"));
    }
}

TEST_F(TempLogsTest, OnlyTheExtensionChangesNeverAFolderName) {
    // The folder name itself contains .LOG, so replacing the first match in the full path would
    // change the folder instead of the file's extension.
    std::string folder = dir / "queue.LOG.d/work";
    // With threshold 2 a single message stays waiting, which leaves its .DONE file to look at.
    RunMessage("m1", 2, 0, folder);
    EXPECT_TRUE(platform::Exists(folder + "/TempLogs/SW_m1.DONE"));
    EXPECT_TRUE(platform::IsDir(dir / "queue.LOG.d"));
    EXPECT_FALSE(platform::Exists(dir / "queue.DONE.d"));
}

TEST_F(TempLogsTest, ALiveLockLeavesTheFilesForLater) {
    for (int i = 1; i <= 2; ++i) RunMessage("m" + std::to_string(i), 5, 0);
    platform::FileLock held;
    ASSERT_TRUE(held.TryLock(temp + "/LockLogging.dat", "boo"));
    Core().settings.CONCATENATELOGSTHRESHOLD = 5;
    // While another holder has the lock, the call must return without appending or deleting
    // anything; the same call after the release does the work.
    AppendDoneLogs(Core().settings, dir / "logs/spam.log", temp, "SW_*.DONE");
    EXPECT_EQ(ReadLog("spam.log"), "");
    EXPECT_EQ(TempFiles("SW_*.DONE").size(), 2u);
    held.UnlockAndDelete();
    AppendDoneLogs(Core().settings, dir / "logs/spam.log", temp, "SW_*.DONE");
    EXPECT_EQ(Count(ReadLog("spam.log"), "spam of"), 2);
    EXPECT_EQ(TempFiles("SW_*.DONE").size(), 0u);
}

TEST_F(TempLogsTest, ALockLeftByADeadProcessDoesNotStopTheAppending) {
    for (int i = 1; i <= 2; ++i) RunMessage("m" + std::to_string(i), 5, 0);
    std::string lockPath = temp + "/LockLogging.dat";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Takes the lock and dies without letting go, as a crash would.
        auto* lock = new platform::FileLock();
        // Leaving through _exit runs no destructors, so the lock file stays on disk. The exit
        // status tells the parent whether the lock was really taken.
        _exit(lock->TryLock(lockPath, "boo") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Confirms that the lock file was left behind; without it the appending below would prove
    // nothing.
    ASSERT_EQ(dir.Read("spool/proc/work/TempLogs/LockLogging.dat"), "boo");

    Core().settings.CONCATENATELOGSTHRESHOLD = 5;
    AppendDoneLogs(Core().settings, dir / "logs/spam.log", temp, "SW_*.DONE");
    EXPECT_EQ(Count(ReadLog("spam.log"), "spam of"), 2);
    EXPECT_FALSE(platform::Exists(lockPath));
}

TEST_F(TempLogsTest, AtMostThresholdFilesPerAppendAndUnopenableLogsKeepTheirFiles) {
    // The high threshold keeps all five messages waiting, so the direct calls below decide what is
    // appended.
    for (int i = 1; i <= 5; ++i) RunMessage("m" + std::to_string(i), 100, 0);
    Core().settings.CONCATENATELOGSTHRESHOLD = 2;
    // The target's folder does not exist, so the log cannot be opened. No waiting file may be
    // lost, and the lock file must still be removed, or later calls would find it.
    AppendDoneLogs(Core().settings, dir / "no/such/folder/spam.log", temp, "SW_*.DONE");
    EXPECT_EQ(TempFiles("SW_*.DONE").size(), 5u);
    EXPECT_FALSE(platform::Exists(temp + "/LockLogging.dat"));
    // The threshold also caps the files taken per call: of five, two are appended and three
    // remain.
    AppendDoneLogs(Core().settings, dir / "logs/spam.log", temp, "SW_*.DONE");
    EXPECT_EQ(TempFiles("SW_*.DONE").size(), 3u);
    EXPECT_EQ(Count(ReadLog("spam.log"), "spam of"), 2);
}

TEST_F(TempLogsTest, AppendLogLineAddsABlankAndALineFeed) {
    // The blank is added even after a prefix that ends in one, hence two blanks in the result. A
    // line feed within the text becomes CR LF and the ending is still added, so the second line is
    // followed by an empty one.
    AppendLogLine(dir / "logs/x.log", "prefix ", "text");
    AppendLogLine(dir / "logs/x.log", "p", "t\n");
    AppendLogLine(dir / "no/such/x.log", "p", "t");
    EXPECT_EQ(ReadLog("x.log"), "prefix  text\r\np t\r\n\r\n");
}
