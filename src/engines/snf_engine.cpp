/*
 * Parses an XML configuration into an unchanging rule set and answers scans and address lookups
 * from it. SnfStartEngine runs the file text through ReadElements and ReadConfig and publishes the
 * result as a shared pointer in the one Engine. Scans and address tests copy that pointer under
 * the mutex and then match without holding it. SnfScanBegin works out result and header at once
 * and stores them under a handle, which SnfScanCheck and SnfScanResult look up until SnfScanEnd
 * erases it. Stopping or replacing the configuration leaves stored scans untouched.
 */
#include "engines/snf_engine.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace {

struct TextRule {
    std::string match;
    int result = 0;
};
struct RangeRule {
    std::uint32_t first = 0, last = 0;
    int result = 0;
    double reputation = 0;
};
struct Config {
    std::vector<TextRule> rules;
    std::vector<RangeRule> ranges;
    std::vector<std::string> headerLines;
};
struct Scan {
    int result = 0;
    std::string header;
};

// The mutex guards the other three members. config is null while the engine is stopped; it points
// to const data, so a reader with its own copy of the pointer can go on after a stop or restart.
struct Engine {
    std::mutex mutex;
    std::shared_ptr<const Config> config;
    int nextScan = 0;
    std::map<int, std::shared_ptr<Scan>> scans;
};
// Allocated once and not freed, so a call made while static objects are being destroyed still
// finds a live mutex and map.
Engine& TheEngine() {
    static Engine* engine = new Engine();
    return *engine;
}

// Decodes in one pass and does not look at its own output again, so "&amp;lt;" gives "&lt;". An
// unknown name, or an "&" with no ";" after it, gives nullopt, and that makes the whole file fail.
std::optional<std::string> DecodeEntities(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out.push_back(raw[i]);
            continue;
        }
        const auto semi = raw.find(';', i);
        if (semi == std::string_view::npos) return std::nullopt;
        const std::string_view name = raw.substr(i + 1, semi - i - 1);
        if (name == "lt") out.push_back('<');
        else if (name == "gt") out.push_back('>');
        else if (name == "amp") out.push_back('&');
        else if (name == "quot") out.push_back('"');
        else if (name == "apos") out.push_back('\'');
        else if (name.size() > 1 && name[0] == '#') {
            // "#65" and "#x41" both give 'A'.
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const std::string digits(name.substr(hex ? 2 : 1));
            char* end = nullptr;
            const long code = std::strtol(digits.c_str(), &end, hex ? 16 : 10);
            // The code has to fit one byte: 0 is refused, and so is anything above 255.
            if (digits.empty() || *end != '\0' || code <= 0 || code > 255) return std::nullopt;
            out.push_back(static_cast<char>(code));
        } else {
            return std::nullopt;
        }
        // Leaves i on the ";" so that the loop's ++i moves past it.
        i = semi;
    }
    return out;
}

using Attributes = std::map<std::string, std::string>;

// The elements of the file as name and attributes; nullopt when a tag is
// not well formed.
std::optional<std::vector<std::pair<std::string, Attributes>>> ReadElements(std::string_view xml) {
    std::vector<std::pair<std::string, Attributes>> elements;
    std::size_t i = 0;
    while ((i = xml.find('<', i)) != std::string_view::npos) {
        // Comments are skipped before the search for the closing ">", because they may hold that
        // character or whole elements that must not be read.
        if (xml.substr(i, 4) == "<!--") {
            const auto end = xml.find("-->", i + 4);
            if (end == std::string_view::npos) return std::nullopt;
            i = end + 3;
            continue;
        }
        // The tag ends at the first ">", even inside quotes, so an attribute value has to write
        // that character as an entity.
        const auto close = xml.find('>', i);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view tag = xml.substr(i + 1, close - i - 1);
        i = close + 1;
        // Nesting is not tracked: closing tags are dropped here and an element counts wherever it
        // stands.
        if (tag.empty() || tag[0] == '/' || tag[0] == '?' || tag[0] == '!') continue;
        // Without this the slash of a self-closing tag would be taken for the start of another
        // attribute.
        if (tag.back() == '/') tag.remove_suffix(1);
        std::size_t p = 0;
        while (p < tag.size() && !std::isspace(static_cast<unsigned char>(tag[p]))) ++p;
        std::pair<std::string, Attributes> element{std::string(tag.substr(0, p)), {}};
        while (true) {
            while (p < tag.size() && std::isspace(static_cast<unsigned char>(tag[p]))) ++p;
            if (p >= tag.size()) break;
            const auto eq = tag.find('=', p);
            // Needs at least one character after "=", which also keeps the read of tag[eq + 1] in
            // bounds.
            if (eq == std::string_view::npos || eq + 1 >= tag.size()) return std::nullopt;
            std::string name(tag.substr(p, eq - p));
            while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
            // The quote must follow "=" directly. The value runs to the next quote of the same
            // kind, so double quotes may enclose single ones.
            const char quote = tag[eq + 1];
            if (quote != '"' && quote != '\'') return std::nullopt;
            const auto endQuote = tag.find(quote, eq + 2);
            if (endQuote == std::string_view::npos) return std::nullopt;
            auto value = DecodeEntities(tag.substr(eq + 2, endQuote - eq - 2));
            if (!value) return std::nullopt;
            // When an attribute is repeated, the last value counts.
            element.second[name] = std::move(*value);
            p = endQuote + 1;
        }
        elements.push_back(std::move(element));
    }
    return elements;
}

bool ParseAddress(const std::string& text, std::uint32_t& out) {
    std::uint32_t n = 0;
    std::size_t p = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (p >= text.size() || text[p] != '.') return false;
            ++p;
        }
        std::size_t digits = 0;
        unsigned value = 0;
        // The limit of three digits keeps value at 999 or less. A fourth digit is left unread and
        // then fails the test for "." or for the end of the text.
        while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])) && digits < 3) {
            value = value * 10 + static_cast<unsigned>(text[p++] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255) return false;
        n = (n << 8) | value;
    }
    if (p != text.size()) return false;
    out = n;
    return true;
}

// The range test makes the cast to int lossless and also catches input that strtol clamps on
// overflow. Leading white space and a sign pass, trailing characters do not.
std::optional<int> ParseInt(const std::string& text) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < -1000000 || v > 1000000) return std::nullopt;
    return static_cast<int>(v);
}

// All or nothing: one bad rule, range or header line gives nullopt, so a half-read configuration
// does not reach the engine. The vectors keep file order, which decides between overlapping
// entries because the first match wins.
std::optional<Config> ReadConfig(const std::string& xml) {
    const auto elements = ReadElements(xml);
    if (!elements) return std::nullopt;
    Config config;
    for (const auto& [name, boundAttributes] : *elements) {
        // clang 14 cannot capture a structured binding in a lambda.
        const auto& attributes = boundAttributes;
        auto get = [&](const char* key) -> std::optional<std::string> {
            auto it = attributes.find(key);
            if (it == attributes.end()) return std::nullopt;
            return it->second;
        };
        if (name == "rule") {
            const auto match = get("match");
            const auto result = get("result");
            const auto value = result ? ParseInt(*result) : std::nullopt;
            if (!match || match->empty() || !value) return std::nullopt;
            config.rules.push_back({*match, *value});
        } else if (name == "range") {
            const auto first = get("first"), last = get("last"), result = get("result");
            RangeRule range;
            if (!first || !last || !ParseAddress(*first, range.first) || !ParseAddress(*last, range.last) ||
                range.first > range.last)
                return std::nullopt;
            // A range may leave out its result and gets 0, while a rule without one is refused. A
            // result that is present but not a number fails in both.
            const auto value = result ? ParseInt(*result) : std::optional<int>(0);
            if (!value) return std::nullopt;
            range.result = *value;
            if (const auto reputation = get("reputation")) {
                char* end = nullptr;
                range.reputation = std::strtod(reputation->c_str(), &end);
                if (reputation->empty() || *end != '\0') return std::nullopt;
            }
            config.ranges.push_back(range);
        } else if (name == "header") {
            const auto line = get("line");
            if (!line) return std::nullopt;
            config.headerLines.push_back(*line);
        }
    }
    return config;
}

// Replaces "{result}" first, then "{name}": "X: {name}={result}" with name "m1" and result 52
// becomes "X: m1=52". Moving past the inserted value stops a scan name that itself contains
// "{name}" from being expanded endlessly.
std::string Expand(std::string line, int result, const std::string& scanName) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{result}", std::to_string(result)}, {"{name}", scanName}}) {
        std::size_t at = 0;
        while ((at = line.find(key, at)) != std::string::npos) {
            line.replace(at, key.size(), value);
            at += value.size();
        }
    }
    return line;
}

// The returned reference keeps the configuration alive for the caller, even if another thread
// stops or restarts the engine meanwhile.
std::shared_ptr<const Config> CurrentConfig() {
    Engine& e = TheEngine();
    std::lock_guard<std::mutex> lock(e.mutex);
    return e.config;
}

// Both ends of a range belong to it. The pointer leads into config, so the caller must hold its
// shared pointer for as long as it uses the result.
const RangeRule* FindRange(const Config& config, std::uint32_t address) {
    for (const RangeRule& r : config.ranges)
        if (address >= r.first && address <= r.last) return &r;
    return nullptr;
}

}  // namespace

int SnfStartEngine(const char* configPath) {
    if (!configPath) return 0;
    const std::optional<std::string> text = platform::ReadFile(configPath);
    if (!text) return 0;
    auto config = ReadConfig(*text);
    if (!config) return 0;
    // Reading and parsing are done before the lock is taken, so other calls do not wait for them.
    // A failed start has returned by now without touching the current configuration.
    Engine& e = TheEngine();
    std::lock_guard<std::mutex> lock(e.mutex);
    e.config = std::make_shared<const Config>(std::move(*config));
    return 1;
}

int SnfStopEngine() {
    Engine& e = TheEngine();
    std::lock_guard<std::mutex> lock(e.mutex);
    const bool running = e.config != nullptr;
    e.config.reset();
    return running ? 1 : 0;
}

int SnfScanBegin(const char* text, int length, const char* scanName, int /*setup*/) {
    const auto config = CurrentConfig();
    // Null text is accepted only with length 0 and scans as empty. Handles start at 1, so 0 can
    // stand for failure.
    if (!config || length < 0 || (!text && length > 0)) return 0;
    const std::string_view scanned(text ? text : "", static_cast<std::size_t>(length));
    auto scan = std::make_shared<Scan>();
    for (const TextRule& rule : config->rules)
        if (scanned.find(rule.match) != std::string_view::npos) {
            scan->result = rule.result;
            break;
        }
    const std::string name = scanName ? scanName : "";
    // The header is built in full now, so scanName need not outlive this call.
    for (const std::string& line : config->headerLines) scan->header += Expand(line, scan->result, name) + "\r\n";
    Engine& e = TheEngine();
    std::lock_guard<std::mutex> lock(e.mutex);
    // nextScan holds the last handle given. Going back to 0 at the largest int keeps the increment
    // from overflowing and handles positive.
    if (e.nextScan == 0x7fffffff) e.nextScan = 0;
    const int handle = ++e.nextScan;
    e.scans[handle] = std::move(scan);
    return handle;
}

int SnfScanCheck(int scan) {
    Engine& e = TheEngine();
    std::lock_guard<std::mutex> lock(e.mutex);
    auto it = e.scans.find(scan);
    return it == e.scans.end() ? -1 : it->second->result;
}

// A stopped engine and an address outside every range both give 0.
int SnfIpTest(std::uint32_t address) {
    const auto config = CurrentConfig();
    const RangeRule* range = config ? FindRange(*config, address) : nullptr;
    return range ? range->result : 0;
}

double SnfIpReputation(std::uint32_t address) {
    const auto config = CurrentConfig();
    const RangeRule* range = config ? FindRange(*config, address) : nullptr;
    return range ? range->reputation : 0;
}

int SnfScanResult(int scan, const char** text, int* length) {
    Engine& e = TheEngine();
    std::lock_guard<std::mutex> lock(e.mutex);
    auto it = e.scans.find(scan);
    if (it == e.scans.end()) {
        if (text) *text = "";
        if (length) *length = 0;
        return -1;
    }
    // The string is not changed after SnfScanBegin and the map keeps its Scan, so the pointer
    // holds after the lock is released, until the handle is erased.
    if (text) *text = it->second->header.c_str();
    if (length) *length = static_cast<int>(it->second->header.size());
    return it->second->result;
}

int SnfScanEnd(int scan) {
    Engine& e = TheEngine();
    std::lock_guard<std::mutex> lock(e.mutex);
    return e.scans.erase(scan) ? 1 : 0;
}

int SnfOpenScans() {
    Engine& e = TheEngine();
    std::lock_guard<std::mutex> lock(e.mutex);
    return static_cast<int>(e.scans.size());
}
