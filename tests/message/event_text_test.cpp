#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "log_fixture.h"
#include "message/event_text.h"
#include "platform/registry.h"

namespace {

// A syslog socket of the test's own, in place of /dev/log.
class SyslogSocket {
public:
    explicit SyslogSocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot bind the test syslog socket");
        int size = 1 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~SyslogSocket() {
        close(fd_);
        unlink(path_.c_str());
    }
    // The next datagram already sent, if any.
    std::optional<std::string> Receive() {
        std::string buf(1 << 17, '\0');
        ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

private:
    std::string path_;
    int fd_ = -1;
};

class EventTextTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        ConfigureAllLogs();
        Ctx().paths.messageId = "Q42";
        platform::SetEventLogSocketPath(dir / "log.sock");
    }
};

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
    EXPECT_EQ(Ctx().log.eventText, nullptr);
    auto sent = syslog.Receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, std::string(kSyslogHead) + "Q42\n03/07/2024 09:05:04.007 Q42 first\n" +
                         "03/07/2024 09:05:04.007 Q42 second\n");
    EXPECT_FALSE(syslog.Receive()) << "one datagram per event";
}

TEST_F(EventTextTest, WholeLinesAreDroppedPastTheLimit) {
    ASSERT_EQ(AllocEventText(), 0);
    std::string line = "01/01/2024 00:00:00.000 " + std::string(60, 'I') + " " + std::string(914, 'x') + "\n";
    ASSERT_EQ(line.size(), 1000u);
    // The id line keeps 50 characters of the id and a line feed.
    for (int i = 0; i < 31; ++i) ASSERT_EQ(AppendEventText(line), 0) << i;
    EXPECT_EQ(Ctx().log.eventText->size(), 51u + 31000u);
    EXPECT_EQ(AppendEventText(line), 1);
    EXPECT_EQ(AppendEventText(std::string(949, 'y')), 0);  // exactly 32000
    EXPECT_EQ(AppendEventText("z"), 1);
    const std::string& text = *Ctx().log.eventText;
    EXPECT_EQ(text.size(), kEventTextMax);
    EXPECT_EQ(text.substr(0, 51), std::string(50, 'I') + "\n");
}

TEST_F(EventTextTest, ServiceThreadLinesGiveAnEmptyIdLine) {
    ASSERT_EQ(AllocEventText(), 0);
    EXPECT_EQ(AppendEventText("03/07/2024 09:05:04.007  text\n"), 0);
    EXPECT_EQ(*Ctx().log.eventText, "\n03/07/2024 09:05:04.007  text\n");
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
    EXPECT_EQ(Ctx().log.eventText, nullptr);
}

TEST_F(EventTextTest, EnsureEventSourceCreatesTheRegistryKey) {
    std::string store = dir / "etc/registry.conf";
    setenv("MAILVET_REGISTRY", store.c_str(), 1);
    platform::CreateDirs(dir / "etc");
    EXPECT_EQ(EnsureEventSource(), 0);
    EXPECT_TRUE(platform::registry::KeyExists(kEventSourceKey));
    EXPECT_EQ(EnsureEventSource(), 0);
    dir.Write("plainfile", "");
    setenv("MAILVET_REGISTRY", (dir / "plainfile/registry.conf").c_str(), 1);
    EXPECT_EQ(EnsureEventSource(), 1);
    unsetenv("MAILVET_REGISTRY");
}
