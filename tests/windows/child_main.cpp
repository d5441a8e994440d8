// The program that the process tests start.
//   sleep <ms>              sleeps, then exits 0
//   exit <code>             exits with the (32-bit) code
//   tree <pidfile> <ms>     starts "sleep <ms>" as a child of its own, writes
//                           the child's id to pidfile, then sleeps
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    if (mode == "sleep") {
        platform::SleepMs(std::atoll(argv[2]));
        return 0;
    }
    if (mode == "exit") return static_cast<int>(std::strtoul(argv[2], nullptr, 10));
    if (mode == "tree" && argc >= 4) {
        // Left running on purpose: only the job object may end it.
        auto* child = new platform::Process;
        if (!child->Start({platform::service::ExecutablePath(), "sleep", argv[3]}, {})) return 3;
        platform::CreateExclusive(argv[2], std::to_string(child->Id()));
        platform::SleepMs(std::atoll(argv[3]));
        return 0;
    }
    return 2;
}
