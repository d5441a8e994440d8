// The loopback lease of the DNS tests on Windows. Wine binds a 127.0.0.x
// address other than the interface's own 127.0.0.1 as the wildcard address,
// which any 127.0.0.x:53 of the machine blocks, so every lease here is
// 127.0.0.1. Its lease file is held open without sharing; test processes
// running side by side wait for it in turn.
#include "support/loopback_lease.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <string>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/net.h"

namespace {

constexpr std::uint32_t kLoopback = (127u << 24) | 1u;
constexpr std::int64_t kWaitMs = 90000;

bool Port53Free(int* error) {
    platform::UdpSocket probe;
    return probe.Open(error) && probe.Bind(kLoopback, 53, error);
}

}  // namespace

LoopbackLease::LoopbackLease() {
    const std::string folder =
        platform::JoinPath(platform::EnvironmentValue("TEMP").value_or("C:\\windows\\temp"), "mailvet-dns-leases");
    platform::CreateDirs(folder);
    const std::string lockPath = platform::JoinPath(folder, "127.0.0.1");
    const std::int64_t end = platform::TickMs() + kWaitMs;
    int fd = -1;
    while ((fd = ::_sopen(lockPath.c_str(), _O_RDWR | _O_CREAT | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE)) < 0) {
        if (platform::TickMs() > end) {
            error_ = "the lease file " + lockPath + " stayed taken";
            return;
        }
        platform::SleepMs(50);
    }
    int error = 0;
    if (!Port53Free(&error)) {
        ::_close(fd);
        error_ = "cannot bind 127.0.0.1:53, error " + std::to_string(error);
        return;
    }
    lockFd_ = fd;
    number_ = kLoopback;
    address_ = "127.0.0.1";
}

LoopbackLease::~LoopbackLease() {
    if (lockFd_ != -1) ::_close(lockFd_);
}
