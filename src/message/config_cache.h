#pragma once
// The values read from a .CFG file, kept per file stamp (platform::FileCache)
// so that a message whose files did not change takes them without reading
// and parsing the files again; a changed, new or deleted file counts from
// the next message on.
//
// A file is read, and so its warnings and the read's other log lines are
// written, when it changed: once per change, no longer for every message.
// The lines go to the log of the message that read it.
//
// What a read takes from anything but the file is not frozen with it:
// - a log file name with a date ("####") is expanded by the read, so values
//   that expanded one are kept for the day they were read on only;
// - values the caller marks as not to be kept (global.CFG with EVENTLOG ON,
//   whose later lines begin the message's own event text; a test table that
//   could not be had) are read again for each message;
// - a missing file is looked for, and its absence reported, per message.
#include <functional>
#include <memory>
#include <string>

#include "platform/file_cache.h"

namespace config_cache_detail {

// The day (year * 10000 + month * 100 + day) a log file name read on this
// thread was expanded with since the last call, 0 when none was; clears it.
int TakeExpandedLogDay();
// Today as TakeExpandedLogDay gives it.
int Today();

}  // namespace config_cache_detail

// Called by ExpandLogDate with the day it expanded a name with.
void NoteLogDateExpanded(int day);

template <class T>
class ConfigValuesCache {
public:
    using Read = std::function<T(const std::string& path)>;
    using Keep = std::function<bool(const T&)>;

    explicit ConfigValuesCache(Keep keep = {}) : keep_(std::move(keep)) {}

    // The values of the file at `path`: the kept ones while its stamp stands
    // and they may still be used, else those `read` gives now.
    T Get(const std::string& path, const Read& read) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::shared_ptr<const T> readNow;
            const platform::Cached<Kept> found =
                cache_.Get(path, [&](const std::string& resolved) -> std::shared_ptr<const Kept> {
                    config_cache_detail::TakeExpandedLogDay();
                    auto kept = std::make_shared<Kept>();
                    kept->values = read(resolved);
                    kept->day = config_cache_detail::TakeExpandedLogDay();
                    kept->keep = !keep_ || keep_(kept->values);
                    readNow = std::shared_ptr<const T>(kept, &kept->values);
                    return kept;
                });
            // Read by this look-up: these values are this message's own.
            if (readNow) return *readNow;
            if (!found.value || !found.value->keep) break;
            if (found.value->day == 0 || found.value->day == config_cache_detail::Today()) return found.value->values;
            // The day of a dated log name has passed: read again, and keep
            // what the new day gives.
            cache_.Clear();
        }
        return read(path);
    }

    void Clear() { cache_.Clear(); }

private:
    struct Kept {
        T values;
        int day = 0;  // the day a dated log file name was expanded with; 0: none
        bool keep = true;
    };
    Keep keep_;
    platform::FileCache<Kept> cache_{64};
};
