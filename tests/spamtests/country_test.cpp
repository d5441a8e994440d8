/*
 * Checks address handling in four parts: the country lookup, the table of country names, the home
 * region octet sets and the ipfile and fromfile list tests. The country tests turn records into
 * the binary database format, write them to a temporary directory and read them back through
 * LookupCountry; the loaded database outlives a test, so the fixture forgets it before and after.
 * The list tests load a configuration with a single test, write or delete its list file, run it,
 * and judge it by its trigger, result text and the flushed log.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "spam_fixture.h"
#include "spamtests/addresses.h"
#include "spamtests/country.h"
#include "spamtests/list_files.h"

namespace {

// The prefix is a plain int with no range check, so that a test can also write lengths such as 0
// and 40, which the loader has to skip.
struct Record {
    std::uint32_t network;
    int prefix;
    const char* code;
};

// The sum is built in int before the cast, so the first octet has to stay at 127 or below. Ip(10,
// 1, 0, 0) gives 0x0A010000.
std::uint32_t Ip(int a, int b, int c, int d) {
    return static_cast<std::uint32_t>(((a * 256 + b) * 256 + c) * 256 + d);
}

// Each record takes eight bytes: four of network, two of prefix, two of code, with no separator or
// padding. {Ip(10, 1, 0, 0), 16, "DE"} becomes 00 00 01 0A 10 00 44 45.
std::string Bytes(const std::vector<Record>& records) {
    std::string out;
    for (const Record& r : records) {
        // The low byte goes first, whatever the byte order of the machine that runs the test.
        for (int shift : {0, 8, 16, 24}) out += static_cast<char>((r.network >> shift) & 0xff);
        const auto prefix = static_cast<std::uint16_t>(static_cast<std::int16_t>(r.prefix));
        out += static_cast<char>(prefix & 0xff);
        out += static_cast<char>(prefix >> 8);
        // Exactly two characters are copied and no terminator, so the code must have at least two.
        out += r.code[0];
        out += r.code[1];
    }
    return out;
}

class CountryTest : public SpamFixture {
protected:
    void SetUp() override {
        SpamFixture::SetUp();
        // A database left by an earlier test would change the record counts checked here; after
        // this call the count is 0 until a lookup loads a file.
        ForgetCountryDatabase();
    }
    void TearDown() override {
        ForgetCountryDatabase();
        SpamFixture::TearDown();
    }
    // Each call replaces the same file, which lets a test change the database under a path it
    // already used. The tail is appended as it is, to leave an incomplete record at the end.
    std::string Database(const std::vector<Record>& records, const std::string& tail = "") {
        return dir.Write("Mailvet/all_list.dat", Bytes(records) + tail);
    }
};

// Returns the first row with the code, or -1 when there is none, so a caller that indexes the
// table with the result must pass a code that is in it.
int TableRow(const char* code) {
    for (int row = 0; row < kCountryTableRows; ++row)
        if (std::string(kCountryTable[row].code) == code) return row;
    return -1;
}

}  // namespace

TEST_F(CountryTest, LongestPrefixAndFirstAmongEquals) {
    const std::string path = Database({{Ip(10, 0, 0, 0), 8, "US"},
                                       {Ip(10, 1, 0, 0), 16, "DE"},
                                       {Ip(10, 3, 0, 0), 16, "FR"},
                                       {Ip(10, 3, 0, 0), 16, "IT"},
                                       {Ip(0, 0, 0, 0), 0, "CN"},
                                       {Ip(10, 4, 0, 0), 40, "JP"},
                                       {Ip(10, 5, 0, 0), 24, "QQ"},
                                       {Ip(10, 6, 7, 8), 32, "GB"}},
                                      "abc");
    EXPECT_EQ(CountryRecordCount(), 0);
    // An empty address has no country, but the call still loads the file, which is how the count
    // goes from 0 to 6.
    CountryResult loaded = LookupCountry("", path);
    EXPECT_TRUE(loaded.code.empty());
    // Prefixes 0 and 40 are skipped, so six of the eight records count.
    EXPECT_EQ(CountryRecordCount(), 6);

    // An address without a match, a host name, an incomplete address and an empty one all give the
    // same empty result with prefix 0. QQ differs: its range and code are found, and only the name
    // stays empty.
    struct Case {
        const char* address;
        const char* code;
        const char* name;
        const char* start;
        const char* end;
        int prefix;
    } cases[] = {
        {"10.1.2.3", "DE", "GERMANY", "10.1.0.0", "10.1.255.255", 16},
        {"10.2.0.1", "US", "UNITED STATES", "10.0.0.0", "10.255.255.255", 8},
        {"10.3.9.9", "FR", "FRANCE", "10.3.0.0", "10.3.255.255", 16},
        {"10.4.0.1", "US", "UNITED STATES", "10.0.0.0", "10.255.255.255", 8},
        {"10.5.0.9", "QQ", "", "10.5.0.0", "10.5.0.255", 24},
        {"10.6.7.8", "GB", "UNITED KINGDOM", "10.6.7.8", "10.6.7.8", 32},
        {"11.0.0.1", "", "", "", "", 0},
        {"mail.example.test", "", "", "", "", 0},
        {"10.1.2", "", "", "", "", 0},
        {"", "", "", "", "", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.address);
        CountryResult r = LookupCountry(k.address, path);
        EXPECT_EQ(r.code, k.code);
        EXPECT_EQ(r.name, k.name);
        EXPECT_EQ(r.rangeStartText, k.start);
        EXPECT_EQ(r.rangeEndText, k.end);
        EXPECT_EQ(r.prefix, k.prefix);
        // QQ and the failed lookups have no row in the table, so the index is compared only where
        // a name is expected.
        if (*k.name) {
            EXPECT_EQ(r.tableIndex, TableRow(k.code));
        }
    }
    CountryResult de = LookupCountry("10.1.2.3", path);
    EXPECT_EQ(de.network, Ip(10, 1, 0, 0));
    EXPECT_EQ(de.rangeEnd, Ip(10, 1, 255, 255));
}

TEST_F(CountryTest, MissingEmptyAndChangedFiles) {
    const std::string path = dir / "Mailvet/all_list.dat";
    EXPECT_TRUE(LookupCountry("10.1.2.3", path).code.empty());
    // A failed load is counted as -1, which tells it apart from the 0 of a database that was not
    // asked for yet.
    EXPECT_EQ(CountryRecordCount(), -1);
    EXPECT_EQ(LoadCountryDatabase(path), 0);

    // Five bytes do not fill one eight-byte record, so the file exists but is treated like a
    // missing one.
    Database({}, "short");
    EXPECT_TRUE(LookupCountry("10.1.2.3", path).code.empty());
    EXPECT_EQ(CountryRecordCount(), -1);

    // The earlier failures must not stick: once the file holds a whole record, the next lookup
    // reads it without a call to ForgetCountryDatabase.
    Database({{Ip(10, 0, 0, 0), 8, "US"}});
    EXPECT_EQ(LookupCountry("10.1.2.3", path).code, "US");
    EXPECT_EQ(CountryRecordCount(), 1);
    // Another size: read again.
    Database({{Ip(10, 0, 0, 0), 8, "US"}, {Ip(10, 1, 0, 0), 16, "NL"}});
    // The file grew from 8 to 16 bytes, and the new /16 is more specific than the /8 that answered
    // before.
    EXPECT_EQ(LookupCountry("10.1.2.3", path).code, "NL");
    EXPECT_EQ(CountryRecordCount(), 2);
    EXPECT_EQ(LoadCountryDatabase(path), 1);
}

TEST(CountryTable, Rows) {
    EXPECT_STREQ(kCountryTable[0].code, "*1");
    EXPECT_STREQ(kCountryTable[0].name, "[Multi-Regional]");
    // Rows are pinned by position as well as by code: a row added or removed ahead of these would
    // shift them and fail here.
    EXPECT_STREQ(kCountryTable[13].code, "*U");
    EXPECT_STREQ(kCountryTable[14].code, "AF");
    EXPECT_STREQ(kCountryTable[14].name, "AFGHANISTAN");
    EXPECT_STREQ(kCountryTable[254].code, "UK");
    EXPECT_STREQ(kCountryTable[254].name, "UNITED KINGDOM");
    std::set<std::string> codes;
    for (const CountryRow& row : kCountryTable) {
        // A database record has room for two characters of code, so a row of another length could
        // not be matched by one.
        EXPECT_EQ(std::string(row.code).size(), 2u) << row.code;
        // The insert reports false for a code seen before. Codes must be unique because a search
        // by code stops at its first row; names may repeat, as GB and UK do.
        EXPECT_TRUE(codes.insert(row.code).second) << row.code;
    }
    const std::pair<const char*, const char*> named[] = {
        {"CG", "CONGO-CG"}, {"KR", "KOREA-KR"}, {"TP", "EAST TIMOR"}, {"YU", "YUGOSLAVIA"},
        {"EU", "'EU' [corrupt RIPE data]"}, {"VI", "U.S. VIRGIN ISLANDS"}, {"JM", "JAMAICA"},
        {"GB", "UNITED KINGDOM"}, {"*I", "[Private IP]"}};
    for (const auto& [code, name] : named) EXPECT_STREQ(kCountryTable[TableRow(code)].name, name) << code;
}

TEST(HomeRegions, FirstOctetSets) {
    // The /8 blocks of each region, as ranges.
    const std::vector<std::pair<int, int>> sets[] = {
        {{41, 41}, {154, 154}, {196, 197}},
        {{1, 1}, {14, 14}, {27, 27}, {43, 43}, {58, 61}, {110, 126}, {133, 133}, {150, 150}, {153, 153},
         {163, 163}, {171, 171}, {175, 175}, {180, 180}, {182, 183}, {202, 203}, {210, 211}, {218, 223}},
        {{3, 4}, {6, 9}, {11, 13}, {15, 22}, {24, 24}, {26, 26}, {28, 30}, {32, 35}, {38, 38}, {40, 40},
         {44, 45}, {47, 48}, {50, 50}, {52, 56}, {63, 76}, {96, 99}, {107, 108}, {128, 132}, {134, 140},
         {142, 144}, {146, 149}, {152, 152}, {155, 162}, {164, 170}, {172, 174}, {184, 184}, {192, 192},
         {198, 199}, {204, 209}, {214, 216}},
        {{177, 177}, {181, 181}, {186, 187}, {189, 191}, {200, 201}},
        {{2, 2}, {25, 25}, {31, 31}, {46, 46}, {51, 51}, {57, 57}, {62, 62}, {77, 95}, {109, 109}, {141, 141},
         {145, 145}, {151, 151}, {176, 176}, {178, 178}, {188, 188}, {193, 195}, {212, 213}, {217, 217}},
    };
    // Regions are numbered from 1 and the sets from 0, hence the minus one below.
    for (int region = 1; region <= 5; ++region) {
        for (int octet = 0; octet <= 256; ++octet) {
            bool inside = false;
            for (auto [low, high] : sets[region - 1]) inside |= octet >= low && octet <= high;
            const std::string address = std::to_string(octet) + ".1.2.3";
            EXPECT_EQ(IsHomeRegionAddress(region, address), inside ? 1 : 0) << region << " " << address;
        }
    }
    EXPECT_EQ(IsAfrinicAddress("41.1.2.3"), 1);
    EXPECT_EQ(IsAfrinicAddress("42.1.2.3"), 0);
    // A region number outside 1 to 5 gives -1, not the 0 that means the address lies elsewhere,
    // even though 41 belongs to region 1.
    EXPECT_EQ(IsHomeRegionAddress(6, "41.1.2.3"), -1);
}

class ListFilesTest : public SpamFixture {
protected:
    // The list is a pointer so that null can stand for a missing file, which is not the same as an
    // empty one. The log is returned because some outcomes, such as a bogus hop address, show only
    // there.
    std::string RunIp(const std::string& hop, const std::string* list) {
        Load("LIST ipfile ips.txt 1 0\n");
        if (list) dir.Write("ips.txt", *list); else platform::DeleteFile(dir / "ips.txt");
        HopState hops;
        hops.hopIpText = hop;
        RunIpFileTests(hops, Table());
        return FlushedLog();
    }
    // Works like RunIp, but the fromfile test gets its input from the envelope, so only the sender
    // is filled in.
    std::string RunFrom(const std::string& sender, const std::string* list) {
        Load("SENDERS fromfile senders.txt 1 0\n");
        if (list) dir.Write("senders.txt", *list); else platform::DeleteFile(dir / "senders.txt");
        EnvelopeInfo env;
        env.mailFrom = sender;
        RunFromFileTests(env, Table());
        return FlushedLog();
    }
};

TEST_F(ListFilesTest, IpFile) {
    struct Case {
        const char* what;
        std::string hop;
        std::string list;
        int fired;
        std::string resultText;
        std::vector<std::string> lines;
    } cases[] = {
        {"a longer address that starts with the hop's", "10.1.1.1", "10.1.1.10 listed host\n", 1, "listed host",
         {"ipfile exact/partial match"}},
        {"exact address with a short rest", "192.0.2.7", "192.0.2.7 ab\n", 1, "192.0.2.7 ab", {}},
        {"range with a text", "192.0.2.7", "192.0.2.0/24 Spam range\n", 1, "Spam range",
         {"Match IP = 192.0.2.0/24"}},
        {"range without a text", "192.0.2.7", "192.0.2.0/24\n", 1, "192.0.2.0/24", {}},
        {"range that does not cover", "192.0.3.7", "192.0.2.0/24 Spam range\n", 0, "", {}},
        {"/0 names one address", "192.0.2.7", "192.0.2.0/0 zero\n192.0.2.8/0 eight\n", 0, "", {}},
        {"/0 on the address itself", "192.0.2.7", "192.0.2.7/0 whole\n", 1, "whole", {}},
        {"/40 names one address", "192.0.2.7", "192.0.2.7/40 forty\n", 1, "forty", {}},
        {"last match wins", "192.0.2.7", "192.0.2.0/24 first\nnothing here\n192.0.0.0/16 second\n", 1, "second",
         {}},
        {"a bogus hop address", "0.0.0.0", "0.0.0.0 everything\n", 0, "", {"Bogus IP: 0.0.0.0"}},
        {"a short hop address", "1.2.3", "1.2.3.4\n", 0, "", {"Bogus IP: 1.2.3"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string log = RunIp(k.hop, &k.list);
        EXPECT_EQ(Test(0).triggered, k.fired) << log;
        EXPECT_EQ(Test(0).resultText, k.resultText);
        for (const std::string& line : k.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // A list that cannot be opened is named as resolved, with the test's line of global.CFG.
    const std::string log = RunIp("192.0.2.7", nullptr);
    EXPECT_NE(log.find("Could not load ipfile ips.txt. " + (dir / "ips.txt") +
                       " does not exist (Mailvet/global.CFG line 3: LIST ipfile ips.txt 1 0)\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(Test(0).triggered, 0);
}

// The text after the address has 400 characters, and 255 of them are kept.
TEST_F(ListFilesTest, ResultTextsAreCut) {
    const std::string list = "192.0.2.7 " + std::string(400, 'x') + "\n";
    RunIp("192.0.2.7", &list);
    EXPECT_EQ(Test(0).resultText, std::string(255, 'x'));
}

TEST_F(ListFilesTest, FromFile) {
    struct Case {
        const char* what;
        std::string sender;
        std::string list;
        int fired;
        std::string resultText;
    } cases[] = {
        {"an at-sign and a domain", "joe@spam.test", "@spam.test Known spammer\r\n", 1, "Known spammer"},
        {"... not another domain ending the same", "joe@notspam.test", "@spam.test Known spammer\r\n", 0, ""},
        {"a domain alone is a part", "joe@notspam.test", "spam.test\r\n", 1, "spam.test"},
        {"a whole address in another case", "Joe@Spam.Test", "joe@spam.test listed\r\n", 1, "listed"},
        {"a whole address is only the whole", "joe@spam.test.example", "joe@spam.test listed\r\n", 0, ""},
        {"first match decides", "joe@spam.test", "# comment @spam.test\r\nab\r\n@spam.test first\r\nspam second\r\n",
         1, "first"},
        {"a short rest stands for nothing", "joe@spam.test", "@spam.test ab\r\n", 1, "@spam.test"},
        {"LF line ends", "joe@spam.test", "@other.test one\n@spam.test two\n", 1, "two"},
        {"a line without a token ends the file", "joe@spam.test", "   \n@spam.test two\n", 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string log = RunFrom(k.sender, &k.list);
        EXPECT_EQ(Test(0).triggered, k.fired) << log;
        EXPECT_EQ(Test(0).resultText, k.resultText);
        EXPECT_NE(log.find("fromfile: Starting SENDERS"), std::string::npos) << log;
        // The text stops at the bracket because the line count after it differs between cases.
        EXPECT_NE(log.find("fromfile: Done with SENDERS ["), std::string::npos) << log;
    }
    std::string log = RunFrom("joe@spam.test", nullptr);
    EXPECT_NE(log.find("fromfile: Could not load senders.txt [2]. " + (dir / "senders.txt") +
                       " does not exist (Mailvet/global.CFG line 3: SENDERS fromfile senders.txt 1 0)\r\n"),
              std::string::npos)
        << log;
    // The match is on the fourth of five lines, and the log reports 3: the lines ahead of the
    // match, with the comment line among them.
    const std::string list = "# c\r\n@a.test x\r\n@b.test y\r\n@spam.test z\r\n@c.test\r\n";
    log = RunFrom("joe@spam.test", &list);
    EXPECT_NE(log.find("Triggered fromfile on @spam.test."), std::string::npos) << log;
    EXPECT_NE(log.find("fromfile: Done with SENDERS [3 lines processed]"), std::string::npos) << log;
}
