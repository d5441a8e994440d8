#pragma once
// A 127.0.0.x address whose port 53 (UDP and TCP) is free, held for the life
// of the object through a lock file, so that test processes running side by
// side (ctest -j) never get the same one. Binding port 53 needs root, as in CI.
#include <cstdint>
#include <string>

class LoopbackLease {
public:
    LoopbackLease();
    ~LoopbackLease();
    LoopbackLease(const LoopbackLease&) = delete;
    LoopbackLease& operator=(const LoopbackLease&) = delete;

    bool ok() const { return lockFd_ != -1; }
    const std::string& address() const { return address_; }
    std::uint32_t number() const { return number_; }
    // Why no address could be had.
    const std::string& error() const { return error_; }

private:
    int lockFd_ = -1;
    std::uint32_t number_ = 0;
    std::string address_;
    std::string error_;
};
