// The real registry under HKEY_LOCAL_MACHINE, in its 64-bit view. The
// registry ignores the case of key and value names itself.
#include "platform/registry.h"

#include "platform/win32/win32_util.h"

namespace platform::registry {

using win32::Narrow;
using win32::Wide;

namespace {

// Goes into every open, create and delete here, so that a 32-bit build reaches the same keys as a
// 64-bit one.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// Takes slashes of either kind and drops those at the ends: /Software/Demo/ becomes Software\Demo.
// Slashes alone leave an empty path, which the callers refuse, since it would mean
// HKEY_LOCAL_MACHINE itself.
std::wstring KeyPath(std::string_view key) {
    std::string k(key);
    for (char& c : k)
        if (c == '/') c = '\\';
    while (!k.empty() && k.back() == '\\') k.pop_back();
    while (!k.empty() && k.front() == '\\') k.erase(0, 1);
    return Wide(k);
}

// The same values are refused as by the POSIX store, so that settings
// behave alike on both.
bool ValueOk(std::string_view s) {
    return s.find('\n') == std::string_view::npos && s.find('\r') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
}

// Holds an open key for the length of a scope. A failed open leaves the handle null instead of
// throwing, so users must test get() first. It cannot be copied, as the handle would then be
// closed twice.
class Key {
public:
    // With create set, an existing key is simply opened and missing parent keys are made as well.
    Key(std::string_view path, REGSAM access, bool create) {
        const std::wstring w = KeyPath(path);
        if (w.empty()) return;
        LONG rc = create ? ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, w.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             access | kView, nullptr, &h_, nullptr)
                         : ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, w.c_str(), 0, access | kView, &h_);
        if (rc != ERROR_SUCCESS) h_ = nullptr;
    }
    ~Key() {
        if (h_) ::RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

// The raw bytes and type of a value.
bool Query(std::string_view key, std::string_view name, DWORD* type, std::wstring* data) {
    // A missing key, a missing value and a failed read all give the same false.
    Key k(key, KEY_QUERY_VALUE, false);
    if (!k.get()) return false;
    const std::wstring n = Wide(name);
    DWORD size = 0;
    // This call has no buffer and only asks for the size in bytes; the second one reads. A value
    // that has outgrown the buffer in between makes the second call fail.
    if (::RegQueryValueExW(k.get(), n.c_str(), nullptr, type, nullptr, &size) != ERROR_SUCCESS) return false;
    std::wstring buf(size / sizeof(wchar_t) + 2, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(k.get(), n.c_str(), nullptr, type, reinterpret_cast<BYTE*>(buf.data()), &got) !=
        ERROR_SUCCESS)
        return false;
    // Cut to what was really read, stored zeros included: abc with its zero is 8 bytes and leaves
    // 4 characters, which the callers trim.
    buf.resize(got / sizeof(wchar_t));
    *data = std::move(buf);
    return true;
}

// Creates the key when it is missing, so a first setting needs no CreateKey. The size is in bytes
// and must count the closing zero of strings.
bool SetValue(std::string_view key, std::string_view name, DWORD type, const void* data, DWORD size) {
    Key k(key, KEY_SET_VALUE, true);
    if (!k.get()) return false;
    return ::RegSetValueExW(k.get(), Wide(name).c_str(), 0, type, static_cast<const BYTE*>(data), size) ==
           ERROR_SUCCESS;
}

}  // namespace

std::string StorePath() { return "HKEY_LOCAL_MACHINE"; }
std::string StoreDescription() { return "registry (HKEY_LOCAL_MACHINE)"; }

bool KeyExists(std::string_view key) {
    Key k(key, KEY_READ, false);
    return k.get() != nullptr;
}

// Text of type REG_EXPAND_SZ comes back as stored, with names such as %SystemRoot% not replaced.
// Closing zeros are stripped, as stored text may have none or several.
std::optional<std::string> GetString(std::string_view key, std::string_view name) {
    DWORD type = 0;
    std::wstring data;
    if (!Query(key, name, &type, &data) || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    return Narrow(data);
}

std::optional<std::uint32_t> GetDword(std::string_view key, std::string_view name) {
    Key k(key, KEY_QUERY_VALUE, false);
    if (!k.get()) return std::nullopt;
    DWORD type = 0, value = 0, size = sizeof value;
    // With room for four bytes only, a longer value fails here; the type test then refuses other
    // values that would fit.
    if (::RegQueryValueExW(k.get(), Wide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::vector<std::string>> GetMultiString(std::string_view key, std::string_view name) {
    DWORD type = 0;
    std::wstring data;
    if (!Query(key, name, &type, &data) || type != REG_MULTI_SZ) return std::nullopt;
    std::vector<std::string> values;
    std::size_t pos = 0;
    // The data is a row of zero-ended strings closed by an empty one. For a, 0, b, c, 0, 0 the
    // first string is 0 to 1 and the second 2 to 4; the zero at 5 ends the loop.
    while (pos < data.size() && data[pos] != L'\0') {
        std::size_t end = data.find(L'\0', pos);
        // Data stored without its last zero still yields its last string.
        if (end == std::wstring::npos) end = data.size();
        values.push_back(Narrow(std::wstring_view(data).substr(pos, end - pos)));
        pos = end + 1;
    }
    return values;
}

// A key that cannot be opened gives an empty list, just like one without subkeys.
std::vector<std::string> ListSubkeys(std::string_view key) {
    std::vector<std::string> names;
    Key k(key, KEY_ENUMERATE_SUB_KEYS, false);
    if (!k.get()) return names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Key names have at most 255 characters, so one fits with its zero. The call replaces
        // length by the name's own length, so it must be set anew on each pass.
        DWORD length = 256;
        if (::RegEnumKeyExW(k.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.push_back(Narrow(std::wstring_view(name, length)));
    }
    return names;
}

bool SetString(std::string_view key, std::string_view name, std::string_view value) {
    if (!ValueOk(name) || !ValueOk(value)) return false;
    const std::wstring w = Wide(value);
    // The one added is the zero behind c_str(): abc is stored as 8 bytes.
    return SetValue(key, name, REG_SZ, w.c_str(), static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
}

bool SetMultiString(std::string_view key, std::string_view name, const std::vector<std::string>& values) {
    if (!ValueOk(name)) return false;
    std::wstring data;
    for (const std::string& v : values) {
        // Entries are checked before anything is written, so a refused one leaves the stored value
        // as it was.
        if (v.find(',') != std::string::npos || !ValueOk(v)) return false;
        data += Wide(v);
        data.push_back(L'\0');
    }
    // Closes the list. Without entries this zero is all that is stored, and GetMultiString reads
    // it back as an empty list.
    data.push_back(L'\0');
    return SetValue(key, name, REG_MULTI_SZ, data.c_str(), static_cast<DWORD>(data.size() * sizeof(wchar_t)));
}

bool SetDword(std::string_view key, std::string_view name, std::uint32_t value) {
    if (!ValueOk(name)) return false;
    DWORD v = value;
    return SetValue(key, name, REG_DWORD, &v, sizeof v);
}

// Also true when the key was there already.
bool CreateKey(std::string_view key) {
    Key k(key, KEY_READ, true);
    return k.get() != nullptr;
}

// Works in two steps: RegDeleteTreeW without a subkey name empties the key but leaves it standing,
// then the key itself is deleted by its path. If the second step fails, the contents are gone all
// the same.
bool DeleteKey(std::string_view key) {
    const std::wstring w = KeyPath(key);
    if (w.empty() || !KeyExists(key)) return false;
    {
        // The inner scope closes this handle first, because a deleted key goes away only when its
        // last handle is closed.
        Key k(key, KEY_ALL_ACCESS, false);
        if (!k.get() || ::RegDeleteTreeW(k.get(), nullptr) != ERROR_SUCCESS) return false;
    }
    return ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, w.c_str(), kView, 0) == ERROR_SUCCESS;
}

// False also when there was no such value.
bool DeleteValue(std::string_view key, std::string_view name) {
    Key k(key, KEY_SET_VALUE, false);
    if (!k.get()) return false;
    return ::RegDeleteValueW(k.get(), Wide(name).c_str()) == ERROR_SUCCESS;
}

}  // namespace platform::registry
