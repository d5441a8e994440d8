#include <memory>
#include <system_error>
#include <thread>

#include "platform/process.h"

namespace platform {

bool StartDetachedProgram(const std::vector<std::string>& argv, int* err) {
    auto process = std::make_unique<Process>();
    if (!process->Start(argv, {}, err)) return false;
    // A thread of its own collects the program's end: a Process that went out
    // of scope would end the program instead. Without that thread the
    // Process is left alone, and the program still runs.
    Process* running = process.release();
    try {
        std::thread([running] {
            running->Wait(-1);
            delete running;
        }).detach();
    } catch (const std::system_error&) {
    }
    return true;
}

}  // namespace platform
