/*
 * Finds the country of an IPv4 address in a list of networks that all threads share. LookupCountry
 * gets the list from Database, which compares the file's stamp with the stored one and reads the
 * file again only when they differ. The shared entry changes only under g_lock, but the lists
 * themselves are const and held by shared_ptr, so a lookup scans its list without the lock even
 * while another thread replaces it. The best match is then given its name from the country table
 * and the first and last address of its network. The record count is kept per thread and tells how
 * that thread's latest lookup found the database.
 */
#include "spamtests/country.h"

#include <memory>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "message/log.h"
#include "platform/file_stamp.h"
#include "platform/fs.h"

// LookupCountry returns the row number as tableIndex, so a row inserted in the middle shifts the
// index of all rows behind it. The array has a fixed size: with fewer rows than kCountryTableRows
// the rest would hold null pointers, which the comparison with a code cannot take, so change the
// constant together with the rows.
const CountryRow kCountryTable[kCountryTableRows] = {
    {"*1", "[Multi-Regional]"}, {"*2", "[Europe]"}, {"*3", "[North America]"}, {"*4", "[Central/South America]"},
    {"*5", "[Pacific Rim]"}, {"*A", "[ARIN Unlisted]"}, {"*B", "[Public Data Network]"}, {"*E", "[RIPE Unlisted]"},
    {"*I", "[Private IP]"}, {"*L", "[Loopback]"}, {"*M", "[Multicast]"}, {"*P", "[APNIC Unlisted]"},
    {"*R", "[IANA Reserved]"}, {"*U", "[Unknown]"}, {"AF", "AFGHANISTAN"}, {"AL", "ALBANIA"}, {"DZ", "ALGERIA"},
    {"AS", "AMERICAN SAMOA"}, {"AD", "ANDORRA"}, {"AO", "ANGOLA"}, {"AI", "ANGUILLA"}, {"AQ", "ANTARCTICA"},
    {"AG", "ANTIGUA AND BARBUDA"}, {"AR", "ARGENTINA"}, {"AM", "ARMENIA"}, {"AW", "ARUBA"}, {"AU", "AUSTRALIA"},
    {"AT", "AUSTRIA"}, {"AZ", "AZERBAIJAN"}, {"BS", "BAHAMAS"}, {"BH", "BAHRAIN"}, {"BD", "BANGLADESH"},
    {"BB", "BARBADOS"}, {"BY", "BELARUS"}, {"BE", "BELGIUM"}, {"BZ", "BELIZE"}, {"BJ", "BENIN"}, {"BM", "BERMUDA"},
    {"BT", "BHUTAN"}, {"BO", "BOLIVIA"}, {"BA", "BOSNIA AND HERZEGOVINA"}, {"BW", "BOTSWANA"},
    {"BV", "BOUVET ISLAND"}, {"BR", "BRAZIL"}, {"IO", "BRITISH INDIAN OCEAN TERRITORY"},
    {"BN", "BRUNEI DARUSSALAM"}, {"BG", "BULGARIA"}, {"BF", "BURKINA FASO"}, {"BI", "BURUNDI"}, {"KH", "CAMBODIA"},
    {"CM", "CAMEROON"}, {"CA", "CANADA"}, {"CV", "CAPE VERDE"}, {"KY", "CAYMAN ISLANDS"},
    {"CF", "CENTRAL AFRICAN REPUBLIC"}, {"TD", "CHAD"}, {"CL", "CHILE"}, {"CN", "CHINA"},
    {"CX", "CHRISTMAS ISLAND"}, {"CC", "COCOS (KEELING) ISLANDS"}, {"CO", "COLOMBIA"}, {"KM", "COMOROS"},
    {"CG", "CONGO-CG"}, {"CD", "CONGO-CD"}, {"CK", "COOK ISLANDS"}, {"CR", "COSTA RICA"}, {"CI", "COTE D'IVOIRE"},
    {"HR", "CROATIA"}, {"CU", "CUBA"}, {"CY", "CYPRUS"}, {"CZ", "CZECH REPUBLIC"}, {"DK", "DENMARK"},
    {"DJ", "DJIBOUTI"}, {"DM", "DOMINICA"}, {"DO", "DOMINICAN REPUBLIC"}, {"TP", "EAST TIMOR"}, {"EC", "ECUADOR"},
    {"EG", "EGYPT"}, {"SV", "EL SALVADOR"}, {"GQ", "EQUATORIAL GUINEA"}, {"ER", "ERITREA"}, {"EE", "ESTONIA"},
    {"ET", "ETHIOPIA"}, {"EU", "'EU' [corrupt RIPE data]"}, {"FK", "FALKLAND ISLANDS (MALVINAS)"},
    {"FO", "FAROE ISLANDS"}, {"FJ", "FIJI"}, {"FI", "FINLAND"}, {"FR", "FRANCE"}, {"GF", "FRENCH GUIANA"},
    {"PF", "FRENCH POLYNESIA"}, {"TF", "FRENCH SOUTHERN TERRITORIES"}, {"GA", "GABON"}, {"GM", "GAMBIA"},
    {"GE", "GEORGIA"}, {"DE", "GERMANY"}, {"GH", "GHANA"}, {"GI", "GIBRALTAR"}, {"GR", "GREECE"},
    {"GL", "GREENLAND"}, {"GD", "GRENADA"}, {"GP", "GUADELOUPE"}, {"GU", "GUAM"}, {"GT", "GUATEMALA"},
    {"GN", "GUINEA"}, {"GW", "GUINEA-BISSAU"}, {"GY", "GUYANA"}, {"HT", "HAITI"},
    {"HM", "HEARD ISLAND AND MCDONALD ISLANDS"}, {"VA", "HOLY SEE (VATICAN CITY STATE)"}, {"HN", "HONDURAS"},
    {"HK", "HONG KONG"}, {"HU", "HUNGARY"}, {"IS", "ICELAND"}, {"IN", "INDIA"}, {"ID", "INDONESIA"},
    {"IR", "IRAN"}, {"IQ", "IRAQ"}, {"IE", "IRELAND"}, {"IL", "ISRAEL"}, {"IT", "ITALY"}, {"JM", "JAMAICA"},
    {"JP", "JAPAN"}, {"JO", "JORDAN"}, {"KZ", "KAZAKSTAN"}, {"KE", "KENYA"}, {"KI", "KIRIBATI"},
    {"KP", "KOREA-KP"}, {"KR", "KOREA-KR"}, {"KW", "KUWAIT"}, {"KG", "KYRGYZSTAN"}, {"LA", "LAO"},
    {"LV", "LATVIA"}, {"LB", "LEBANON"}, {"LS", "LESOTHO"}, {"LR", "LIBERIA"}, {"LY", "LIBYA"},
    {"LI", "LIECHTENSTEIN"}, {"LT", "LITHUANIA"}, {"LU", "LUXEMBOURG"}, {"MO", "MACAU"}, {"MK", "MACEDONIA"},
    {"MG", "MADAGASCAR"}, {"MW", "MALAWI"}, {"MY", "MALAYSIA"}, {"MV", "MALDIVES"}, {"ML", "MALI"},
    {"MT", "MALTA"}, {"MH", "MARSHALL ISLANDS"}, {"MQ", "MARTINIQUE"}, {"MR", "MAURITANIA"}, {"MU", "MAURITIUS"},
    {"YT", "MAYOTTE"}, {"MX", "MEXICO"}, {"FM", "MICRONESIA"}, {"MD", "MOLDOVA"}, {"MC", "MONACO"},
    {"MN", "MONGOLIA"}, {"MS", "MONTSERRAT"}, {"MA", "MOROCCO"}, {"MZ", "MOZAMBIQUE"}, {"MM", "MYANMAR"},
    {"NA", "NAMIBIA"}, {"NR", "NAURU"}, {"NP", "NEPAL"}, {"NL", "NETHERLANDS"}, {"AN", "NETHERLANDS ANTILLES"},
    {"NC", "NEW CALEDONIA"}, {"NZ", "NEW ZEALAND"}, {"NI", "NICARAGUA"}, {"NE", "NIGER"}, {"NG", "NIGERIA"},
    {"NU", "NIUE"}, {"NF", "NORFOLK ISLAND"}, {"MP", "NORTHERN MARIANA ISLANDS"}, {"NO", "NORWAY"}, {"OM", "OMAN"},
    {"PK", "PAKISTAN"}, {"PW", "PALAU"}, {"PS", "PALESTINE"}, {"PA", "PANAMA"}, {"PG", "PAPUA NEW GUINEA"},
    {"PY", "PARAGUAY"}, {"PE", "PERU"}, {"PH", "PHILIPPINES"}, {"PN", "PITCAIRN"}, {"PL", "POLAND"},
    {"PT", "PORTUGAL"}, {"PR", "PUERTO RICO"}, {"QA", "QATAR"}, {"RE", "REUNION"}, {"RO", "ROMANIA"},
    {"RU", "RUSSIAN FEDERATION"}, {"RW", "RWANDA"}, {"SH", "SAINT HELENA"}, {"KN", "SAINT KITTS AND NEVIS"},
    {"LC", "SAINT LUCIA"}, {"PM", "SAINT PIERRE AND MIQUELON"}, {"VC", "SAINT VINCENT AND THE GRENADINES"},
    {"WS", "SAMOA"}, {"SM", "SAN MARINO"}, {"ST", "SAO TOME AND PRINCIPE"}, {"SA", "SAUDI ARABIA"},
    {"SN", "SENEGAL"}, {"SC", "SEYCHELLES"}, {"SL", "SIERRA LEONE"}, {"SG", "SINGAPORE"}, {"SK", "SLOVAKIA"},
    {"SI", "SLOVENIA"}, {"SB", "SOLOMON ISLANDS"}, {"SO", "SOMALIA"}, {"ZA", "SOUTH AFRICA"},
    {"GS", "SOUTH GEORGIA AND THE SOUTH SANDWICH ISLANDS"}, {"ES", "SPAIN"}, {"LK", "SRI LANKA"}, {"SD", "SUDAN"},
    {"SR", "SURINAME"}, {"SJ", "SVALBARD AND JAN MAYEN"}, {"SZ", "SWAZILAND"}, {"SE", "SWEDEN"},
    {"CH", "SWITZERLAND"}, {"SY", "SYRIAN ARAB REPUBLIC"}, {"TW", "TAIWAN"}, {"TJ", "TAJIKISTAN"},
    {"TZ", "TANZANIA"}, {"TH", "THAILAND"}, {"TG", "TOGO"}, {"TK", "TOKELAU"}, {"TO", "TONGA"},
    {"TT", "TRINIDAD AND TOBAGO"}, {"TN", "TUNISIA"}, {"TR", "TURKEY"}, {"TM", "TURKMENISTAN"},
    {"TC", "TURKS AND CAICOS ISLANDS"}, {"TV", "TUVALU"}, {"UG", "UGANDA"}, {"UA", "UKRAINE"},
    {"AE", "UNITED ARAB EMIRATES"}, {"GB", "UNITED KINGDOM"}, {"US", "UNITED STATES"},
    {"UM", "UNITED STATES MINOR OUTLYING ISLANDS"}, {"UY", "URUGUAY"}, {"UZ", "UZBEKISTAN"}, {"VU", "VANUATU"},
    {"VE", "VENEZUELA"}, {"VN", "VIET NAM"}, {"VG", "BRITISH VIRGIN ISLANDS"}, {"VI", "U.S. VIRGIN ISLANDS"},
    {"WF", "WALLIS AND FUTUNA"}, {"EH", "WESTERN SAHARA"}, {"YE", "YEMEN"}, {"YU", "YUGOSLAVIA"}, {"ZM", "ZAMBIA"},
    {"ZW", "ZIMBABWE"}, {"UK", "UNITED KINGDOM"},
};

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;
// Four bytes of network, two of prefix length and two of country code, with no header before the
// first record.
constexpr std::size_t kRecordSize = 8;

// The three fields describe one state of one file and are replaced together under g_lock. A reader
// that still holds the old records keeps them alive after the replacement.
struct SharedDatabase {
    std::string path;
    // Empty when the file could not be stamped, or when LoadCountryDatabase could not read it.
    std::optional<platform::FileStamp> stamp;
    // Null when nothing was read; a file that was read but had no usable record gives an empty
    // list instead.
    std::shared_ptr<const std::vector<CountryRecord>> records;
};

// Guards all of g_database. Database keeps it while it reads the file, so other threads wait for
// the new list.
std::mutex g_lock;
SharedDatabase g_database;
// What the calling thread last used: -1 none, else the number of records.
thread_local int t_recordCount = 0;

// The network bits of a prefix length: for 24, 1 << 8 is 256, less one is 255, and inverted that
// is 0xffffff00.
std::uint32_t PrefixMask(int prefix) {
    // A shift by 32 or more is undefined for a 32-bit value, so 0 and below never reach it. They
    // get the full mask, though ParseCountryRecords lets no such prefix through.
    if (prefix <= 0) return 0xffffffffu;
    if (prefix >= 32) return 0xffffffffu;
    return ~((std::uint32_t{1} << (32 - prefix)) - 1);
}

// The highest byte comes first: 0x0a000001 becomes 10.0.0.1.
std::string DottedText(std::uint32_t v) {
    return Format("%u.%u.%u.%u", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

// Reads "%d.%d.%d.%d" as sscanf would; false unless all four numbers are there.
bool ReadFourNumbers(std::string_view s, std::uint32_t& value) {
    std::size_t pos = 0;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        // The dot must follow the digits directly, while blanks are accepted after it: "1. 2.3.4"
        // is read, "1 .2.3.4" is not.
        if (k > 0) {
            if (pos >= s.size() || s[pos] != '.') return false;
            ++pos;
        }
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
        bool negative = false;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
        if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return false;
        // Unsigned, so that a very long row of digits wraps around instead of overflowing a signed
        // number.
        std::uint32_t n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
            n = n * 10u + static_cast<std::uint32_t>(s[pos++] - '0');
        v = v * 256u + (negative ? 0u - n : n);
    }
    // Written only on success, so the caller's value is untouched after a false. Text behind the
    // fourth number is not looked at.
    value = v;
    return true;
}

// Null means no path or an unreadable file. It takes no lock and leaves g_database alone; storing
// the result is up to the caller.
std::shared_ptr<const std::vector<CountryRecord>> ReadDatabase(const std::string& path) {
    if (path.empty()) return nullptr;
    std::optional<std::string> bytes = platform::ReadFile(path);
    if (!bytes) return nullptr;
    return std::make_shared<const std::vector<CountryRecord>>(ParseCountryRecords(*bytes));
}

// The shared copy for path, read again when the file changed.
std::shared_ptr<const std::vector<CountryRecord>> Database(const std::string& path) {
    // Taken before the file is read: if the file changes in between, the stored stamp is the older
    // one and the next call reads again.
    std::optional<platform::FileStamp> stamp = path.empty() ? std::nullopt : platform::StampOf(path);
    std::lock_guard<std::mutex> hold(g_lock);
    // The last condition separates two cases without records: a file that has a stamp but could
    // not be read is tried again on the next call, while a path without a stamp simply gives null
    // again.
    if (g_database.path == path && g_database.stamp == stamp && (g_database.records || !stamp))
        return g_database.records;
    g_database.path = path;
    g_database.stamp = stamp;
    g_database.records = stamp ? ReadDatabase(path) : nullptr;
    return g_database.records;
}

}  // namespace

std::vector<CountryRecord> ParseCountryRecords(std::string_view bytes) {
    std::vector<CountryRecord> records;
    records.reserve(bytes.size() / kRecordSize);
    for (std::size_t at = 0; at + kRecordSize <= bytes.size(); at += kRecordSize) {
        // Through uint8_t, because a plain char may be signed and a byte such as 0xc0 would then
        // spoil the sums below.
        const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
        CountryRecord r;
        r.network = std::uint32_t{b(0)} | std::uint32_t{b(1)} << 8 | std::uint32_t{b(2)} << 16 |
                    std::uint32_t{b(3)} << 24;
        r.prefix = static_cast<std::int16_t>(static_cast<std::uint16_t>(b(4) | b(5) << 8));
        // Later code relies on this range: both PrefixMask and the range end in LookupCountry
        // shift by 32 minus the prefix.
        if (r.prefix < 1 || r.prefix > 32) continue;
        // A zero byte ends the code early, so it may have one character or none; such a record is
        // still kept.
        for (std::size_t i = 6; i < 8 && b(i) != 0; ++i) r.code += static_cast<char>(b(i));
        records.push_back(std::move(r));
    }
    return records;
}

// Reads the file whatever its stamp says. A failed read also replaces the shared copy, so the
// earlier records are gone. The count of the calling thread changes only with its next lookup.
int LoadCountryDatabase(const std::string& path) {
    // Read before the lock is taken, so lookups in other threads go on with the old copy
    // meanwhile.
    std::shared_ptr<const std::vector<CountryRecord>> records = ReadDatabase(path);
    std::lock_guard<std::mutex> hold(g_lock);
    g_database.path = path;
    g_database.stamp = records ? platform::StampOf(path) : std::nullopt;
    g_database.records = records;
    return records ? 1 : 0;
}

// Only the calling thread's count is reset; other threads keep theirs until their next lookup.
void ForgetCountryDatabase() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_database = SharedDatabase{};
    t_recordCount = 0;
}

int CountryRecordCount() { return t_recordCount; }

// Takes the record with the longest prefix that contains the address. Without a usable database, a
// readable address or a match, the result stays as CountryResult starts out.
CountryResult LookupCountry(std::string_view address, const std::string& databasePath) {
    CountryResult result;
    // This pointer must live until the end of the function, because best points into the list.
    std::shared_ptr<const std::vector<CountryRecord>> records = Database(databasePath);
    const int count = records ? static_cast<int>(std::min<std::size_t>(records->size(), 0x7fffffff)) : 0;
    t_recordCount = count > 0 ? count : -1;
    if (count <= 0) {
        // Logged only for the call with an empty address, so that a missing database does not add
        // a line for every address looked up.
        if (address.empty())
            LogMessage(kLine, LOG_DEBUG, "Country database %s could not be read or is empty; countries stay unknown",
                       databasePath.c_str());
        return result;
    }
    std::uint32_t number = 0;
    if (!ReadFourNumbers(address, number)) return result;
    const CountryRecord* best = nullptr;
    for (const CountryRecord& r : *records)
        if ((number & PrefixMask(r.prefix)) == r.network && (!best || r.prefix > best->prefix)) best = &r;
    if (!best) return result;
    // A code without a row leaves name and tableIndex at their starting values, while the code and
    // the range are still filled in below.
    for (int row = 0; row < kCountryTableRows; ++row) {
        if (best->code == kCountryTable[row].code) {
            result.name = kCountryTable[row].name;
            result.tableIndex = row;
        }
    }
    result.code = best->code;
    result.prefix = best->prefix;
    result.network = best->network;
    result.rangeEnd = best->network + static_cast<std::uint32_t>((std::uint64_t{1} << (32 - best->prefix)) - 1);
    result.rangeStartText = DottedText(result.network);
    result.rangeEndText = DottedText(result.rangeEnd);
    return result;
}
