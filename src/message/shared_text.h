/*
 * Keeps one string behind a mutex that reads and writes both take, so a reader gets the old text
 * or the new one, not a mix.
 */
#pragma once
// A process-wide text setting that workers rewrite while others read it.
#include <mutex>
#include <string>
#include <string_view>

class SharedText {
public:
    SharedText() = default;
    explicit SharedText(std::string initial) : value_(std::move(initial)) {}
    // Returns a copy made under the lock; a reference would be read after the lock is gone and
    // race with Set.
    std::string Get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void Set(std::string_view value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_.assign(value);
    }
    bool Empty() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::string value_;
};
