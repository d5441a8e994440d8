#include "platform/file_cache.h"

#include <atomic>
#include <algorithm>
#include <chrono>

#include "platform/fs.h"

namespace platform {

namespace {

std::atomic<std::int64_t> g_trustMarginNs{kDefaultFileCacheTrustMarginNs};

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t next = path.find('/', i);
        if (next == std::string::npos) next = path.size();
        if (next > i) parts.push_back(path.substr(i, next - i));
        i = next + 1;
    }
    return parts;
}

}  // namespace

Cached<void> FileCacheCore::Get(std::string_view path, const Reader& read) {
    const std::string key = ToNativePath(path);
    std::shared_ptr<const Entry> entry;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (auto it = entries_.find(key); it != entries_.end()) entry = it->second;
    }
    if (entry) {
        bool current = true;
        for (const Check& check : entry->checks) {
            if (StampOfExact(check.path) != check.stamp) {
                current = false;
                break;
            }
        }
        if (current) return Cached<void>{entry->resolved, entry->value};
    }

    // The stamps are taken before the path is resolved again and the file
    // read: whatever changes after them changes a stamp, so the next look-up
    // sees it.
    const std::int64_t started = NowNs();
    const std::string first = Resolve(key);
    auto fresh = std::make_shared<Entry>();
    const std::optional<FileStamp> target = StampOfExact(first);
    const std::vector<std::string> given = Components(key);
    const std::vector<std::string> found = Components(first);
    std::size_t same = 0;
    while (same < given.size() && same < found.size() && given[same] == found[same]) ++same;
    bool grounded = true;
    if (same == found.size() && same == given.size() && target) {
        // Found as spelt: only the file itself can change the answer.
        fresh->checks.push_back({first, target});
    } else {
        // Every folder from the first one searched for another spelling, or
        // the one where the first missing name would be, down to the deepest
        // one there: a name added to, removed from or renamed in any of them
        // changes its stamp.
        const bool absolute = !first.empty() && first[0] == '/';
        std::string folder = absolute ? "/" : ".";
        std::vector<Check> chain{{folder, StampOfExact(folder)}};
        std::size_t missing = found.size() - (target ? 0 : 1);
        for (std::size_t i = 0; i + 1 < found.size(); ++i) {
            folder = folder == "/" ? "/" + found[i] : (folder == "." ? found[i] : folder + "/" + found[i]);
            std::optional<FileStamp> stamp = StampOfExact(folder);
            if (!stamp) {
                missing = i;
                break;
            }
            chain.push_back({folder, stamp});
        }
        // chain[k] is the folder that holds component k.
        const std::size_t from = std::min(same, missing);
        std::vector<Check> folders;
        for (std::size_t k = from; k < chain.size(); ++k)
            if (chain[k].stamp) folders.push_back(chain[k]);
        grounded = !folders.empty();
        fresh->checks = std::move(folders);
        if (target) fresh->checks.push_back({first, target});
    }
    fresh->resolved = Resolve(key);
    if (read && target) fresh->value = read(fresh->resolved);

    const std::int64_t margin = g_trustMarginNs.load();
    bool trusted = grounded && fresh->resolved == first;
    for (const Check& check : fresh->checks)
        if (check.stamp && (check.stamp->modifiedNs + margin >= started || check.stamp->changedNs + margin >= started))
            trusted = false;
    if (trusted) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (entries_.size() >= maxEntries_ && !entries_.count(key)) entries_.clear();
        entries_[key] = fresh;
    }
    return Cached<void>{fresh->resolved, fresh->value};
}

void FileCacheCore::Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.clear();
}

std::string ResolveCached(std::string_view path) {
    static FileCacheCore* cache = new FileCacheCore(4096);
    return cache->Get(path, {}).path;
}

Cached<std::string> CachedFileText(std::string_view path) {
    static FileCache<std::string>* cache = new FileCache<std::string>(4096);
    return cache->Get(path, [](const std::string& resolved) -> std::shared_ptr<const std::string> {
        std::optional<std::string> text = ReadFile(resolved);
        if (!text) return nullptr;
        return std::make_shared<const std::string>(std::move(*text));
    });
}

std::int64_t SetFileCacheTrustMargin(std::int64_t ns) { return g_trustMarginNs.exchange(ns); }

}  // namespace platform
