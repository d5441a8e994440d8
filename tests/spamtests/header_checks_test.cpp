/*
 * Runs the mail header checks on single header lines and compares the complete set of bits each
 * yields, so an unexpected extra bit fails a row as much as a missing one. Message-ID, Date and To
 * are checked directly first, then through CheckOneHeader, which leaves its result in
 * hops.HeaderCode. Received lines are followed from finding the IP, over the address ranges, to
 * the country of the hop, with the test carrying bits and chain between calls. Where log text
 * matters, UseLog comes before the call and FlushedLog after it.
 */
#include <gtest/gtest.h>

#include "spam_fixture.h"
#include "spamtests/addresses.h"
#include "spamtests/hops.h"
#include "spamtests/test_run.h"

namespace {

using HeaderChecksTest = SpamFixture;

// One header line and the exact bits it must yield; 0 means it passes. The MessageId table uses a
// null header for a long line built in the loop.
struct BitCase {
    const char* header;
    std::uint32_t bits;
};

CountryResult Country(const char* code, const char* name) {
    CountryResult c;
    c.code = code;
    c.name = name;
    return c;
}

}  // namespace

TEST_F(HeaderChecksTest, MessageId) {
    const BitCase cases[] = {
        {"Message-ID: <abc.def@example.test>", 0},
        {"Message-ID: <abc@example.ccom>", kHcIdBadDomain},
        {"Message-ID: abc@example.test", kHcIdNoBrackets},
        {"Message-ID: <abc.example.test>", kHcIdNoAt},
        {"Message-ID: <abc@example.test", kHcIdNoBrackets},
        {"Message-ID: <abc@>", kHcIdEmptyDomain},
        {"Message-ID: <abc@example.>", kHcIdBadDomain},
        {"Message-ID: <abc@host.123>", kHcIdBadDomain},
        {"Message-ID: <abc@host123>", 0},
        {"Message-ID: <v04@[208.192.102.193]>", 0},
        {"Message-ID: <abc@. >", kHcIdBadDomain},
        {"Message-ID: <a(b)@example.test>", kHcIdBadChars},
        {"Message-ID: <a;b@example.test>", kHcIdBadChars},
        {"Message-ID: <a\\b@example.test>", kHcIdBadChars},
        {"Message-ID: <a b@example.test>", kHcIdBadChars},
        {"Message-ID: <abc@example.test >", 0},  // a blank right before ">" is not counted
        // A double quote anywhere clears the bad-character rule.
        {"Message-ID: <a b@example.test> \"x\"", 0},
        {"Message-ID: \"q\" <a(b)@example.test>", 0},
        // Only the first 1024 characters are examined.
        {nullptr, kHcIdNoBrackets},
    };
    for (const BitCase& k : cases) {
        // The prefix takes 12 characters and the filler 1020, so the opening bracket comes after
        // 1032 characters, past the examined part, and the id is reported without brackets. The
        // null test must come first, since a std::string may not be built from a null pointer.
        std::string header = k.header ? k.header : "Message-ID: " + std::string(1020, 'x') + "<a@example.test>";
        EXPECT_EQ(CheckMessageIdHeader(header), k.bits) << header.substr(0, 60);
    }
}

TEST_F(HeaderChecksTest, Date) {
    // The clock says 2024.
    const BitCase cases[] = {
        {"Date: Wed, 23 Jul 2003 23:30:00 +0200", 0},
        {"Date: Wed, 23 Jul 2003 23:30:00 +2000", kHcDateBadZone},
        {"Date: Wed, 23 Jul 2003 23:30:00 -1100", 0},
        {"Date: Wed, 23 Jul 2003 23:30:00 +02", kHcDateBadZone},
        {"Date: Wed, 23 Jul 03 23:30:00 +0200", kHcDateUnreadable},
        {"Date: 23 Jul 2003 23:30 GMT", 0},
        {"Date: 23 Jul 2003 23:30:00 \"EST\"", 0},
        {"Date: Fri, 20 Apr 2001 16:59:58 -0400 (EDT)", 0},
        {"Date: 23 Jul 2003 23:30:00 CEST", kHcDateBadZone},
        {"Date: 23 Jul 2003 23:30:00", kHcDateBadZone},  // no zone at all
        {"Date: 23 Jul 2003 23:30:00 ", kHcDateBadZone},
        {"Date: 23 Jul 2003", kHcDateUnreadable},        // no ":"
        {"Date: Jul 23 2003 10:00:00 GMT", kHcDateUnreadable},
        {"Date:", kHcDateUnreadable},
        {"Date: 1 Jan 2025 00:00:00 +0000", 0},
        {"Date: 1 Jan 2026 00:00:00 +0000", kHcDateYear},
        {"Date: 1 Jan 1899 00:00:00 +0000", kHcDateYear},
        {"Date: sun,   1 Jan 1999 00:00:00 pdt", 0},
    };
    // With the clock in 2024 the year 2025 passes and 2026 does not. An unreadable date yields
    // that bit alone: 23 Jul 2003 without a time also lacks a zone, yet the zone bit is not
    // expected.
    for (const BitCase& k : cases) EXPECT_EQ(CheckDateHeader(k.header), k.bits) << k.header;
}

TEST_F(HeaderChecksTest, To) {
    const BitCase cases[] = {
        {"To: alice@example.test", 0},
        {"To:\talice@example.test", 0},
        {"to: @example.test", kHcToEmptyAddress},
        {"To:alice@example.test", kHcToNoBlank},
        {"To:", kHcToNoBlank},
    };
    for (const BitCase& k : cases) EXPECT_EQ(CheckToHeader(k.header), k.bits) << k.header;
}

TEST_F(HeaderChecksTest, OneHeader) {
    // The padded subject rows mark both limits: five blanks followed by eight characters set the
    // bit, while nine characters, or only four blanks, do not. A faulty Date or To adds its bit to
    // a seen bit; a faulty Message-Id yields the fault alone.
    const BitCase cases[] = {
        {"no colon here", kHcBogusHeader},
        {"To:", kHcToSeen | kHcToNoBlank},
        {"CC: bob@example.test", kHcCcSeen},
        {"bcc: bob@example.test", kHcCcSeen},
        {"From: Alice <alice@example.test>", kHcFromSeen},
        {"From: Alice<alice@example.test>", kHcFromSeen | kHcFromGlued},
        {"From: alice@example.test", kHcFromSeen},
        {"X-Mailer: prospect mailer 3.1", kHcBulkMailer},
        {"X-Mailer: Thunderbird", 0},
        {"Subject: Hello     abc", kHcPaddedSubject},
        {"Subject: Hello     abcdefgh", kHcPaddedSubject},
        {"Subject: Hello     abcdefghi", 0},
        {"Subject: Hello    abc", 0},
        {"Date: Wed, 23 Jul 2003 23:30:00 +2000", kHcDateSeen | kHcDateBadZone},
        {"Message-Id: <abc@>", kHcIdEmptyDomain},
        // A Received hop outside the home region (ARIN here).
        {"Received: from x [1.2.3.4]", kHcForeignHop},
        {"Received: from x [3.2.3.4]", 0},
    };
    for (const BitCase& k : cases) {
        // The result is left in hops.HeaderCode, so it is cleared for each row to compare that
        // row's own bits.
        hops.HeaderCode = 0;
        CheckOneHeader(MessageRun(), k.header);
        EXPECT_EQ(hops.HeaderCode, k.bits) << k.header;
    }
    UseLog();
    CheckOneHeader(MessageRun(), "no colon here");
    EXPECT_TRUE(Has(FlushedLog(), "BOGUS HEADER: no colon here."));
}

TEST_F(HeaderChecksTest, DateTimeIsLogged) {
    UseLog();
    // 11:05:04 at +0200 is 9:05:04 GMT, the same moment as the Time2 line, so the delta is 0.
    CheckOneHeader(MessageRun(), "Date: Thu, 07 Mar 2024 11:05:04 +0200");
    // Missing seconds count as 0, and EST adds 300 minutes, giving 14:05:00 GMT. From there back
    // to 9:05:04 is 17996 seconds, logged as -299 since the part of a minute is dropped.
    CheckOneHeader(MessageRun(), "Date: Thu, 07 Mar 2024 09:05 EST");
    CheckOneHeader(MessageRun(), "Date: Thu, 07 Xyz 2024 09:05 EST");
    CheckOneHeader(MessageRun(), "Date: Thu, 07 Mar");
    std::string log = FlushedLog();
    EXPECT_TRUE(Has(log, "Time sent: 2024 3 7 9:5:4 GMT (zone was +0200; offset=120). Delta=0 minutes.")) << log;
    EXPECT_TRUE(Has(log, "Time2: 2024 3 7 9:5:4 GMT (zone was GMT; offset=0). Delta=0 minutes.")) << log;
    EXPECT_TRUE(Has(log, "Time sent: 2024 3 7 14:5:0 GMT (zone was EST; offset=-300). Delta=-299 minutes.")) << log;
    EXPECT_TRUE(Has(log, "TIME ERROR2")) << log;
    EXPECT_TRUE(Has(log, "Time error 1: 2")) << log;
}

TEST_F(HeaderChecksTest, ReceivedIp) {
    struct Case {
        const char* header;
        const char* ip;
        const char* logLine;
    } cases[] = {
        {"Received: from a.test (b.test [10.1.2.3]) by c.test", "10.1.2.3", "Setting [IPTEXT] to 10.1.2.3"},
        {"Received: from [1.1.1.1] (b.test [10.1.2.3])", "10.1.2.3", nullptr},  // the last bracket
        {"Received: from a.test [IPv6:2001:db8::1234:5678]", "", "WARNING: Problem with IPTEXT:"},
        {"Received: from a.test [10.1.2.3", "", "Bogus Received: header with unbalanced brackets [10.1.2.3"},
        {"Received: from a.test []", "", "WARNING: Problem with IPTEXT:"},
        {"Received: from a.test (10.9.8.7) by b.test", "10.9.8.7", "Setting IPTEXT2 to 10.9.8.7"},
        {"Received: from a.test (helo x) (10.9.8.7x) by b", "10.9.8.7", nullptr},
        {"Received: from a.test (10.9.8.300) by b", "", "No IP in Received: header!"},
        {"Received: from a.test (10.9.8.7 by b", "", "No ending parenthesis; skipping IP (10.9.8.7 by b"},
        {"Received: FROM 10.20.30.40 by b.test", "10.20.30.40", "Setting IPTEXT3 to 10.20.30.40"},
        {"Received: from 10.20.30.40", "10.20.30.40", nullptr},
        {"Received: from 10.20.30.40abcdefghij by b", "10.20.30.40abcde", nullptr},
        {"Received: by b.test; Fri, 20 Apr 2001", "", "No [IP] or (IP); trying plain 'from ip'"},
    };
    for (const Case& k : cases) {
        UseLog();
        EXPECT_EQ(GetReceivedIp(k.header), k.ip) << k.header;
        std::string log = FlushedLog();
        EXPECT_TRUE(Has(log, std::string("LOOKING FOR IP: ") + k.header)) << log;
        if (k.logLine) {
            EXPECT_TRUE(Has(log, k.logLine)) << k.header << "\n" << log;
        }
        // The log is removed after each row, so a line written for one header cannot satisfy the
        // search for the next.
        platform::DeleteFile(dir / "logs/spam.log");
    }
}

TEST_F(HeaderChecksTest, ReceivedIpOfTheOutsideRelay) {
    const char* header = "Received: from x.postini.com ([64.18.0.1]) by mx.test ([10.0.0.5])";
    EXPECT_EQ(GetReceivedIp(header), "10.0.0.5");
    // With the setting on and the relay name in the header, the address of the earlier hop
    // replaces the one in the last bracket. The last header lacks that name and keeps the usual
    // rule.
    MailvetSettings().POSTINIFIX = 1;
    EXPECT_EQ(GetReceivedIp(header), "64.18.0.1");
    EXPECT_EQ(GetReceivedIp("Received: from x.test ([64.18.0.1]) by mx.test ([10.0.0.5])"), "10.0.0.5");
}

TEST_F(HeaderChecksTest, PrivateAddressesAndHomeRegions) {
    // The 172 rows stand at the edges of the range: 172.16 and 172.31 are inside, 172.15 and
    // 172.32 outside.
    for (const char* ip : {"10.1.2.3", "127.0.0.1", "192.168.0.9", "172.16.0.1", "172.31.255.255", "0.0.0.0"})
        EXPECT_EQ(IsPrivateAddress(ip), 1) << ip;
    for (const char* ip : {"172.32.0.1", "11.0.0.1", "172.15.0.1", "192.169.0.1", "", "172."})
        EXPECT_EQ(IsPrivateAddress(ip), 0) << ip;

    EXPECT_EQ(IsAfrinicAddress("41.1.2.3"), 1);
    EXPECT_EQ(IsAfrinicAddress("42.1.2.3"), 0);
    EXPECT_EQ(IsApnicAddress("126.0.0.1"), 1);
    EXPECT_EQ(IsApnicAddress("127.0.0.1"), 0);
    EXPECT_EQ(IsArinAddress("199.172.62.20"), 1);
    EXPECT_EQ(IsArinAddress("193.0.0.1"), 0);
    EXPECT_EQ(IsLacnicAddress("190.1.1.1"), 1);
    EXPECT_EQ(IsRipeNccAddress("85.1.1.1"), 1);
    EXPECT_EQ(IsRipeNccAddress("x85.1.1.1"), 0);
    EXPECT_EQ(IsHomeRegionAddress(5, "194.0.0.1"), 1);
    // An unknown region number gives -1, which is neither yes nor no but counts as true in a plain
    // condition, so callers have to compare the value.
    EXPECT_EQ(IsHomeRegionAddress(0, "194.0.0.1"), -1);
}

TEST_F(HeaderChecksTest, HopCountry) {
    UseLog();
    std::uint32_t hc = 0;
    std::vector<CountryResult> chain;
    // -0700 does not fit EDT, which is four hours behind GMT. The mismatch is returned alone,
    // although the same address counts as a foreign hop below, and hc stays 0 because the result
    // is not merged into it.
    EXPECT_EQ(CheckHopCountry("Received: from x; Fri, 20 Apr 2001 17:24:31 -0700 (EDT)", "85.1.1.1", hc, chain),
              kHcZoneMismatch);
    EXPECT_EQ(CheckHopCountry("Received: from x", "", hc, chain), 0u);
    EXPECT_EQ(CheckHopCountry("Received: from x", "10.1.2.3", hc, chain), 0u);
    // Home region ARIN: an outside hop, then (further down) an inside one.
    EXPECT_EQ(CheckHopCountry("Received: from x", "199.172.62.20", hc, chain), 0u);
    // The caller merges each result into hc, and the next call depends on it: a home address
    // returned 0 above, but once hc holds the foreign hop bit, a home address further down means
    // spam routing.
    hc |= CheckHopCountry("Received: from y", "85.1.1.1", hc, chain);
    EXPECT_EQ(hc, kHcForeignHop);
    hc |= CheckHopCountry("Received: from z", "199.172.62.5", hc, chain);
    EXPECT_EQ(hc, kHcForeignHop | kHcSpamRouting);
    MailvetSettings().HomeRegion = 9;
    EXPECT_EQ(CheckHopCountry("Received: from z", "85.1.1.1", hc, chain), kHcSpamRouting);
    std::string log = FlushedLog();
    for (const char* line : {"Testing IP 85.1.1.1", "Skipping local IP address 10.1.2.3 for country data.",
                             "SPAMROUTING processing IPb 85.1.1.1        .",
                             "SPAMROUTING processing IPa 199.172.62.5    .", "Error:  Undefine Region"})
        EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
    // Without a country database no hop is recorded.
    EXPECT_TRUE(chain.empty());
}

TEST_F(HeaderChecksTest, CountryChain) {
    std::vector<CountryResult> chain;
    EXPECT_EQ(BuildCountryChainText(chain), "");
    // The second entry differs only in the case of its code and is not recorded again. The text
    // lists the entries last to first, ending in the word destination.
    RecordHopCountry(chain, Country("DE", "GERMANY"));
    RecordHopCountry(chain, Country("de", "GERMANY"));
    RecordHopCountry(chain, Country("FR", "FRANCE"));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(BuildCountryChainText(chain), "FRANCE->GERMANY->destination");

    // The codes alternate, so no entry repeats its neighbour and the chain can grow to its limit.
    // The long names carry the joined text to its own limit as well.
    for (int i = 0; i < 12; ++i) RecordHopCountry(chain, Country(i % 2 ? "US" : "CA", "AMERICAN COUNTRY WITH A LONG NAME"));
    EXPECT_EQ(chain.size(), kCountryChainMax);
    EXPECT_EQ(BuildCountryChainText(chain).size(), kCountryChainTextMax);
}
