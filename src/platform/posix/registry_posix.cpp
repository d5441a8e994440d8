// The store is one text file: "[key path]" section lines followed by
// "name=value" lines; a value written as a DWORD is stored as "dword:N", a
// multi-string as "multi:" followed by its strings separated by commas.
// Every change rewrites the whole file atomically under an advisory lock.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/syserr.h"

namespace platform::registry {

namespace {

struct Value {
    std::string name;
    std::string data;
};
struct Key {
    std::string path;
    std::vector<Value> values;
};

// Taken by readers and by Modify, so threads of this process never overlap. Readers do not take
// FileLock: because Save replaces the file in one step, a load sees the old store or the new one.
std::recursive_mutex g_mutex;

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Brings a path to its stored form: "/SYSTEM/Services/" becomes "SYSTEM\Services". Case is kept,
// so paths must be compared with SameKey or IsUnder.
std::string NormKey(std::string_view key) {
    std::string k(key);
    for (char& c : k)
        if (c == '/') c = '\\';
    while (!k.empty() && k.back() == '\\') k.pop_back();
    while (!k.empty() && k.front() == '\\') k.erase(0, 1);
    return k;
}

bool SameKey(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// The backslash test after the prefix keeps "A\BC" from counting as under "A\B", while "a\b" and
// "A\B\C" do count.
bool IsUnder(std::string_view key, std::string_view parent) {
    std::string k = Lower(key), p = Lower(parent);
    return k == p || (k.size() > p.size() && k.compare(0, p.size(), p) == 0 && k[p.size()] == '\\');
}

std::vector<Key> Load() {
    std::vector<Key> keys;
    auto text = ReadFile(StorePath());
    // With no text to read the store counts as empty, so the first write can create the file.
    if (!text) return keys;
    std::size_t pos = 0;
    while (pos < text->size()) {
        std::size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(pos, end - pos);
        // After a last line without a newline this lands past the end, which stops the loop.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Comment lines are not kept in memory, so the next Save writes the file without them.
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        // A lone "[" fails the second test, so the length minus 2 below cannot wrap.
        if (line.front() == '[' && line.back() == ']') {
            keys.push_back({NormKey(line.substr(1, line.size() - 2)), {}});
            continue;
        }
        // The first "=" splits the line, so data may hold more of them but a name may not. Values
        // before the first section are dropped.
        auto eq = line.find('=');
        if (eq == std::string::npos || keys.empty()) continue;
        keys.back().values.push_back({line.substr(0, eq), line.substr(eq + 1)});
    }
    return keys;
}

bool Save(const std::vector<Key>& keys) {
    std::string out;
    for (const auto& k : keys) {
        out += "[" + k.path + "]\n";
        for (const auto& v : k.values) out += v.name + "=" + v.data + "\n";
        out += "\n";
    }
    std::string path = StorePath();
    std::string dir = DirName(path);
    if (!dir.empty()) CreateDirs(dir);
    return AtomicReplace(path, out);
}

// Returns the first matching section. The pointer is into the vector and goes stale once a key is
// added.
Key* Find(std::vector<Key>& keys, std::string_view key) {
    for (auto& k : keys)
        if (SameKey(k.path, key)) return &k;
    return nullptr;
}

// Serialises read-modify-write cycles of several processes.
class FileLock {
public:
    FileLock() {
        // The lock sits on a file of its own because Save replaces the store: a lock on the
        // replaced file would not stop a process that opens the new one.
        std::string lockPath = StorePath() + ".lock";
        std::string dir = DirName(lockPath);
        if (!dir.empty()) CreateDirs(dir);
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }

private:
    int fd_ = -1;
};

// Loads the store afresh under both locks, lets change edit it and saves. When change returns
// false nothing is written. The locks are held until Save has returned.
template <typename F>
bool Modify(F&& change) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    FileLock fileLock;
    auto keys = Load();
    if (!change(keys)) return false;
    return Save(keys);
}

// A line break in a value would split its line: "a\n[X]" would load as the value "a" and a new
// section X.
bool ValueOk(std::string_view s) {
    return s.find('\n') == std::string_view::npos && s.find('\r') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
}

bool SetRaw(std::string_view key, std::string_view name, const std::string& data) {
    if (!ValueOk(name) || !ValueOk(data) || name.find('=') != std::string_view::npos) return false;
    std::string k = NormKey(key);
    return Modify([&](std::vector<Key>& keys) {
        Key* found = Find(keys, k);
        if (!found) {
            keys.push_back({k, {}});
            // Fetched after the insertion, which may have moved the entries.
            found = &keys.back();
        }
        for (auto& v : found->values) {
            if (Lower(v.name) == Lower(name)) {
                // A match keeps the spelling of the stored name; only the data changes.
                v.data = data;
                return true;
            }
        }
        found->values.push_back({std::string(name), data});
        return true;
    });
}

// Returns the data as stored, type prefix included; the typed getters check and strip it.
std::optional<std::string> GetRaw(std::string_view key, std::string_view name) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    auto keys = Load();
    Key* k = Find(keys, NormKey(key));
    if (!k) return std::nullopt;
    for (const auto& v : k->values)
        if (Lower(v.name) == Lower(name)) return v.data;
    return std::nullopt;
}

}  // namespace

std::string StorePath() {
    const char* env = std::getenv("MAILVET_REGISTRY");
    return env && *env ? std::string(env) : std::string("/etc/mailvet/registry.conf");
}

std::string StoreDescription() {
    const std::string path = StorePath();
    if (::access(path.c_str(), R_OK) != 0) return "settings file " + path + " (" + ErrorText(errno) + ")";
    return "settings file " + path;
}

bool KeyExists(std::string_view key) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    auto keys = Load();
    return Find(keys, NormKey(key)) != nullptr;
}

std::optional<std::string> GetString(std::string_view key, std::string_view name) {
    auto raw = GetRaw(key, name);
    // rfind with position 0 is a prefix test: "dword:5" is a number, so it is no string here.
    if (raw && (raw->rfind("dword:", 0) == 0 || raw->rfind("multi:", 0) == 0)) return std::nullopt;
    return raw;
}

std::optional<std::vector<std::string>> GetMultiString(std::string_view key, std::string_view name) {
    auto raw = GetRaw(key, name);
    if (!raw || raw->rfind("multi:", 0) != 0) return std::nullopt;
    std::vector<std::string> values;
    std::string_view rest = std::string_view(*raw).substr(6);
    // "multi:a,,b" gives "a", an empty string and "b"; "multi:" alone gives an empty list. A comma
    // at the very end adds no further string.
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        values.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return values;
}

std::vector<std::string> ListSubkeys(std::string_view key) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    const std::string parent = NormKey(key);
    std::vector<std::string> names;
    for (const Key& k : Load()) {
        // Skips the parent itself and paths with no name after its backslash. An empty parent
        // lists nothing.
        if (k.path.size() <= parent.size() + 1 || !IsUnder(k.path, parent) || parent.empty()) continue;
        std::string child = k.path.substr(parent.size() + 1);
        // Cuts at the next level: below "A", the section "A\B\C" yields "B" even when "A\B" has no
        // section of its own.
        child = child.substr(0, child.find('\\'));
        bool seen = false;
        for (const std::string& name : names) seen = seen || SameKey(name, child);
        if (!seen) names.push_back(child);
    }
    return names;
}

std::optional<std::uint32_t> GetDword(std::string_view key, std::string_view name) {
    auto raw = GetRaw(key, name);
    if (!raw || raw->rfind("dword:", 0) != 0) return std::nullopt;
    char* end = nullptr;
    // Base 0 lets a hand-edited file use other notations: "dword:16" and "dword:0x10" both give
    // 16, and a leading 0 means octal.
    unsigned long v = std::strtoul(raw->c_str() + 6, &end, 0);
    // No digits were read, so there is no number, as opposed to a stored 0.
    if (end == raw->c_str() + 6) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

bool SetString(std::string_view key, std::string_view name, std::string_view value) {
    return SetRaw(key, name, std::string(value));
}

bool SetMultiString(std::string_view key, std::string_view name, const std::vector<std::string>& values) {
    std::string data = "multi:";
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The comma is the separator and has no escape, so such a string would come back as two.
        if (values[i].find(',') != std::string::npos) return false;
        if (i) data += ',';
        data += values[i];
    }
    return SetRaw(key, name, data);
}

bool SetDword(std::string_view key, std::string_view name, std::uint32_t value) {
    return SetRaw(key, name, "dword:" + std::to_string(value));
}

bool CreateKey(std::string_view key) {
    std::string k = NormKey(key);
    return Modify([&](std::vector<Key>& keys) {
        // An existing key is left as it is and still counts as success.
        if (!Find(keys, k)) keys.push_back({k, {}});
        return true;
    });
}

// Keeps the entries outside the key and swaps them in. If none matched, the callback returns
// false, so Modify skips the save and the file stays untouched.
bool DeleteKey(std::string_view key) {
    std::string k = NormKey(key);
    bool found = false;
    bool saved = Modify([&](std::vector<Key>& keys) {
        std::vector<Key> kept;
        for (auto& entry : keys) {
            if (IsUnder(entry.path, k))
                found = true;
            else
                kept.push_back(std::move(entry));
        }
        keys = std::move(kept);
        return found;
    });
    return found && saved;
}

bool DeleteValue(std::string_view key, std::string_view name) {
    std::string k = NormKey(key);
    bool found = false;
    bool saved = Modify([&](std::vector<Key>& keys) {
        Key* entry = Find(keys, k);
        if (!entry) return false;
        for (auto it = entry->values.begin(); it != entry->values.end(); ++it) {
            if (Lower(it->name) == Lower(name)) {
                entry->values.erase(it);
                found = true;
                // Leaves at once, since erase has invalidated the iterator.
                return true;
            }
        }
        return false;
    });
    return found && saved;
}

}  // namespace platform::registry
