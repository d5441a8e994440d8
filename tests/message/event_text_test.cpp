/*
 * Checks the event text, a per-message collection of log lines that leaves as one syslog datagram
 * over a Unix socket. A text has to be allocated first; log calls then append to it, and reporting
 * sends it and frees it, even when the send fails. The fixture points the sender at a socket path
 * in the test directory, where a listener exists only while a test holds a SyslogSocket.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "log_fixture.h"
#include "support/syslog_socket.h"
#include "message/event_text.h"
#include "platform/registry.h"

namespace {

class EventTextTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        ConfigureAllLogs();
        Core().paths.messageId = "Q42";
        platform::SetEventLogSocketPath(dir / "log.sock");
    }
};

// Priority 30 is facility 3 (daemon) times 8 plus severity 6 (informational). A day below 10 is
// padded with a space, hence the two spaces before the 7.
constexpr const char* kSyslogHead = "<30>Mar  7 09:05:04 MailvetSpamWard: ";

}  // namespace

TEST_F(EventTextTest, TheEventStartsWithTheMessageIdAndHoldsTheWrittenLines) {
    SyslogSocket syslog(dir / "log.sock");
    LogSettings().EVENTLOG = 1;
    ASSERT_EQ(AllocEventText(), 0);
    LogMessage(kLogSpam | kSortLine, LOG_LOW, "first");
    LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "dropped by its level");
    LogVirusMessage(kLogVirus | kSortLine, LOG_LOW, "second");
    EXPECT_EQ(ReportEventText(), 0);
    EXPECT_EQ(Core().log.eventText, nullptr);
    auto sent = syslog.Receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, std::string(kSyslogHead) + "Q42\n03/07/2024 09:05:04.007 Q42 first\n" +
                         "03/07/2024 09:05:04.007 Q42 second\n");
    EXPECT_FALSE(syslog.Receive()) << "one datagram per event";
}

TEST_F(EventTextTest, WholeLinesAreDroppedPastTheLimit) {
    ASSERT_EQ(AllocEventText(), 0);
    // The id line is taken from the first appended line, not from Core(), whose id is Q42 here.
    // Date and time fill 24 characters and the id runs from there to the next space: 24 + 60 + 1 +
    // 914 + 1 = 1000.
    std::string line = "01/01/2024 00:00:00.000 " + std::string(60, 'I') + " " + std::string(914, 'x') + "\n";
    ASSERT_EQ(line.size(), 1000u);
    // The id line keeps 50 characters of the id and a line feed.
    for (int i = 0; i < 31; ++i) ASSERT_EQ(AppendEventText(line), 0) << i;
    EXPECT_EQ(Core().log.eventText->size(), 51u + 31000u);
    // The text now holds 31051 characters, so 1000 more would pass 32000 and the line is refused
    // whole. The 949 that follow still fit.
    EXPECT_EQ(AppendEventText(line), 1);
    EXPECT_EQ(AppendEventText(std::string(949, 'y')), 0);  // exactly 32000
    EXPECT_EQ(AppendEventText("z"), 1);
    const std::string& text = *Core().log.eventText;
    EXPECT_EQ(text.size(), kEventTextMax);
    EXPECT_EQ(text.substr(0, 51), std::string(50, 'I') + "\n");
}

TEST_F(EventTextTest, ServiceThreadLinesGiveAnEmptyIdLine) {
    ASSERT_EQ(AllocEventText(), 0);
    // Two spaces after the time mean an empty id, so the id line is a bare line feed.
    EXPECT_EQ(AppendEventText("03/07/2024 09:05:04.007  text\n"), 0);
    EXPECT_EQ(*Core().log.eventText, "\n03/07/2024 09:05:04.007  text\n");
}

TEST_F(EventTextTest, WithoutATextOrASocketNothingIsReported) {
    EXPECT_EQ(AppendEventText("line\n"), -1);
    {
        SyslogSocket syslog(dir / "log.sock");
        EXPECT_EQ(ReportEventText(), 1);
        EXPECT_FALSE(syslog.Receive());
    }
    ASSERT_EQ(AllocEventText(), 0);
    EXPECT_EQ(ReportEventText(), 1);  // the socket is gone
    EXPECT_EQ(Core().log.eventText, nullptr);
}

TEST_F(EventTextTest, EnsureEventSourceCreatesTheRegistryKey) {
    std::string store = dir / "etc/registry.conf";
    setenv("MAILVET_REGISTRY", store.c_str(), 1);
    platform::CreateDirs(dir / "etc");
    EXPECT_EQ(EnsureEventSource(), 0);
    EXPECT_TRUE(platform::registry::KeyExists(kEventSourceKey));
    EXPECT_EQ(EnsureEventSource(), 0);
    // A plain file stands where a directory is needed, so the store cannot be created and the call
    // must return 1.
    dir.Write("plainfile", "");
    setenv("MAILVET_REGISTRY", (dir / "plainfile/registry.conf").c_str(), 1);
    EXPECT_EQ(EnsureEventSource(), 1);
    unsetenv("MAILVET_REGISTRY");
}
