#include "message/mailvet_cfg.h"

#include <algorithm>

#include "message/context.h"
#include "message/log.h"
#include "message/process.h"
#include "message/strings.h"
#include "platform/textfile.h"

namespace {

// Waits below 1 ms would make the dispatch loop spin; no worker slot at all
// would stop all mail.
int AtLeastOne(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, 1, 0x7fffffff)); }

struct Region {
    const char* name;
    int number;
};
constexpr Region kRegions[] = {{"afrinic", 1}, {"apnic", 2}, {"ARIN", 3}, {"LACNIC", 4}, {"RIPE_NCC", 5}};

}  // namespace

std::vector<std::string> MailvetProcessSettings::BanCharsets() const {
    std::lock_guard<std::mutex> lock(banMutex_);
    return {banCharsetTable_.begin(), banCharsetTable_.begin() + static_cast<std::ptrdiff_t>(banCharsetCount_)};
}

void MailvetProcessSettings::AddBanCharset(std::string_view name) {
    std::lock_guard<std::mutex> lock(banMutex_);
    std::string value(name.substr(0, kBanCharsetNameMax));
    if (banCharsetCount_ < banCharsetTable_.size())
        banCharsetTable_[banCharsetCount_] = value;
    else
        banCharsetTable_.push_back(value);
    // The hundredth entry is kept but never counted: later values only overwrite it.
    if (++banCharsetCount_ >= kMaxBanCharsets) banCharsetCount_ = kMaxBanCharsets - 1;
}

void MailvetProcessSettings::ClearBanCharsets() {
    std::lock_guard<std::mutex> lock(banMutex_);
    banCharsetTable_.clear();
    banCharsetCount_ = 0;
}

MailvetProcessSettings& MailvetSettings() {
    static MailvetProcessSettings* settings = new MailvetProcessSettings();
    return *settings;
}

void ParseGlobalConfigLine(std::string_view line) {
    std::vector<std::string> words = SplitWords(line, 6);
    if (words.empty()) return;
    const std::string& key = words[0];
    const std::string value = words.size() > 1 ? words[1] : std::string();
    const bool on = EqualsNoCase(value, "ON");
    auto& g = MailvetSettings();
    auto& s = Ctx().settings;

    if (EqualsNoCase(key, "AVGUPDATEFREQHRS")) {
        g.updateIntervalSeconds = static_cast<int>(std::clamp<std::int64_t>(ReadDigits(value), 1, 24) * 3600);
    } else if (EqualsNoCase(key, "AVGUPDATE")) {
        if (on) g.AVGUPDATE = 1;
        else if (EqualsNoCase(value, "OFF")) g.AVGUPDATE = 0;
    } else if (EqualsNoCase(key, "AVGUPDATESERVER")) {
        g.AVGUPDATESERVER.Set(value);
    } else if (EqualsNoCase(key, "AVGUPDATEPORT")) {
        const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
        const std::int64_t port = digits ? ReadDigits(value) : 0;
        g.AVGUPDATEPORT = port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
    } else if (EqualsNoCase(key, "BLKLST")) {
        if (on) s.BLKLST = 1;
    } else if (EqualsNoCase(key, "INVITEFIX")) {
        if (on) g.INVITEFIX = 1;
    } else if (EqualsNoCase(key, "POSTINIFIX")) {
        if (on) g.POSTINIFIX = 1;
    } else if (EqualsNoCase(key, "AUTOREVIEW")) {
        if (on) g.AUTOREVIEW = 1;
    } else if (EqualsNoCase(key, "WINSOCKCLEANUP")) {
        if (on) g.WINSOCKCLEANUP = 1;
    } else if (EqualsNoCase(key, "THREADS")) {
        s.THREADS = AtLeastOne(ReadDigits(value));
    } else if (EqualsNoCase(key, "WAITFORMAIL")) {
        g.WAITFORMAIL = AtLeastOne(ReadDigits(value));
    } else if (EqualsNoCase(key, "WAITFORTHREADS")) {
        g.WAITFORTHREADS = AtLeastOne(ReadDigits(value));
    } else if (EqualsNoCase(key, "WAITBETWEENTHREADS")) {
        g.WAITBETWEENTHREADS = AtLeastOne(ReadDigits(value));
    } else if (EqualsNoCase(key, "ENVELOPEWAIT")) {
        if (!value.empty()) g.ENVELOPEWAIT = static_cast<int>(std::clamp<std::int64_t>(ReadDigits(value), 0, 86400));
    } else if (EqualsNoCase(key, "CONCATENATELOGS")) {
        if (on) s.CONCATENATELOGS = 1;
    } else if (EqualsNoCase(key, "CONCATENATELOGSTHRESHOLD")) {
        s.CONCATENATELOGSTHRESHOLD = ReadDigitsInt(value);
    } else if (EqualsNoCase(key, "MAXDECODEDMB")) {
        s.MAXDECODEDMB = ReadDigits(value);
    } else if (EqualsNoCase(key, "KEEPINDIVIDUALLOGS")) {
        if (on) s.KEEPINDIVIDUALLOGS = 1;
    } else if (EqualsNoCase(key, "BANCHARSET")) {
        if (!g.StartupConfigDone && !value.empty()) g.AddBanCharset(value);
    } else if (EqualsNoCase(key, "HOMEREGION")) {
        if (g.StartupConfigDone || value.empty()) return;
        for (const Region& r : kRegions) {
            if (EqualsNoCase(value, r.name)) {
                g.HomeRegion = r.number;
                return;
            }
        }
        LogIfNewSpamLog(kLogSpam | kSortNotice, LOG_WARNING, "Specify home region not found. Set to default ARIN");
        g.HomeRegion = 3;
    }
}

int LoadGlobalConfig() {
    platform::TextReader reader;
    if (!reader.Open(ProductPath("Mailvet.CFG"))) return 0;
    while (auto raw = reader.ReadLine(1023)) {
        std::string line = *raw;
        if (NormalizeConfigLine(line).empty()) continue;
        ParseGlobalConfigLine(line);
    }
    return 1;
}
