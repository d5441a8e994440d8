// The Received-hop walk and the reverse look-up against a real DNS server
// (nsd on a loopback address) serving reverse zones and a blocklist.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "message/dns_wait.h"
#include "spam_fixture.h"
#include "spamtests/addresses.h"
#include "spamtests/hops.h"
#include "support/fake_dns_server.h"
#include "support/nsd_server.h"

namespace {

// 70 characters with its final dot.
const std::string kLongPtr = std::string(43, 'p') + "." + std::string(12, 'q') + ".example.test.";

std::vector<DnsZone> Zones() {
    return {
        {"2.0.192.in-addr.arpa", "10 PTR mx.sender.test.\n"
                                 "11 PTR relay.sender.test.\n"
                                 "13 PTR bad\\013label.example.test.\n"
                                 "70 PTR " + kLongPtr + "\n"},
        {"100.51.198.in-addr.arpa", "7 PTR seven.example.net.\n8 PTR eight.example.net.\n"},
        {"32.172.in-addr.arpa", "1.0 PTR host32.example.net.\n"},
        {"11.in-addr.arpa", "1.0.0 PTR eleven.example.net.\n"},
        {"bl.example.test", "10.2.0.192 A 127.0.0.2\n7.100.51.198 A 127.0.0.2\n8.100.51.198 A 127.0.0.2\n"},
    };
}

// Ends in a bare LF, because Walk converts the whole header block to CR LF when it writes the
// message. Calls can be joined with + to stack hops, the first one being the topmost line.
std::string Received(const std::string& ip, const std::string& helo = "mx.sender.test") {
    return "Received: from " + helo + " [" + ip + "] by mail.example.test; Thu, 07 Mar 2024 09:00:00 +0000\n";
}

// The search resumes one character after each match, so overlapping matches count too.
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Each test gets its own name server, started before the body runs, and most tests go through
// Walk: write the configuration, write the message, walk the hops, then read what was logged.
class HopsTest : public SpamFixture {
protected:
    // The base set-up comes first. A failed start of the server is fatal here, and googletest then
    // skips the test body instead of running it without DNS.
    void SetUp() override {
        SpamFixture::SetUp();
        ASSERT_TRUE(nsd.Start(Zones()));
    }
    // Reads global.CFG (with the test server and a listed-hop test) and walks
    // the Received lines of a message; the log it wrote.
    std::string Walk(const std::string& cfg, const std::string& headers) {
        // LISTED comes first because the tests read its result as Test(0). The ipfile test is
        // there for the address it logs per hop, which IpFileHops collects. The lines of the
        // single case follow last.
        Load("DNS " + nsd.address() + "\nLISTED ip4r bl.example.test 127.0.0.2 5 0\nLIST ipfile ips.txt 1 0\n" +
             cfg);
        // Deleted after loading, so the returned log holds only what the walk itself wrote and the
        // line counts are not disturbed by earlier cases.
        platform::DeleteFile(dir / "logs/spam.log");
        Core().paths.dataPath = dir.Write("msg.eml", platform::ToCrLf(headers + "Subject: hops\n\nbody\n"));
        CheckForIPBypass(MessageRun());
        return FlushedLog();
    }
    // The ipfile tests ran for these hop addresses, in this order.
    static std::vector<std::string> IpFileHops(const std::string& log) {
        // Takes the text between "iptext=" and " myip1=". A line with "iptext now=" does not
        // match, as the mark needs the equals sign right after the word. Repeated addresses are
        // kept, which the case with the same address twice depends on.
        std::vector<std::string> hops;
        const std::string mark = "iptext=";
        for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
            const std::size_t start = at + mark.size();
            hops.push_back(log.substr(start, log.find(" myip1=", start) - start));
        }
        return hops;
    }

    NsdServer nsd;
};

// Checks two separate things per row: which hop becomes the connecting host in Core().env, and
// which hops the address tests ran for. With HOPHIGH 1 these differ, as the second hop is tested
// while remoteip stays that of the first.
TEST_F(HopsTest, ConnectingHostAndCheckedHops) {
    const std::string top = Received("192.0.2.10");
    const std::string second = Received("198.51.100.7", "seven.example.net");
    struct Case {
        const char* what;
        std::string cfg;
        std::string headers;
        const char* remoteip;
        const char* remotedns;
        const char* helo;
        std::vector<std::string> ipfileHops;  // the hops checked
        int listings;                         // "IS listed" lines of the ip4r test
        std::vector<std::string> lines;       // in the log
    };
    const Case cases[] = {
        {"HOP 0", "", top + second, "192.0.2.10", "mx.sender.test", "mx.sender.test", {"192.0.2.10"}, 1,
         {"Hop 0: Checking IP Address 192.0.2.10.", "revdns: mx.sender.test.", "192.0.2.10 IS listed in LISTED."}},
        {"HOP 1", "HOP 1\n", top + second, "198.51.100.7", "seven.example.net", "seven.example.net",
         {"198.51.100.7"}, 1, {"Skipping received line (hop 0)", "Hop 1: Checking IP Address 198.51.100.7."}},
        {"HOPHIGH walks on", "HOPHIGH 1\n", top + second, "192.0.2.10", "mx.sender.test", "mx.sender.test",
         {"192.0.2.10", "198.51.100.7"}, 2, {"Hop 1: Checking IP Address 198.51.100.7."}},
        {"bypassed by text", "IPBYPASS 192.0.2.10\n", top + second, "198.51.100.7", "seven.example.net",
         "seven.example.net", {"198.51.100.7"}, 1,
         {"Hop 0: Bypassing IP address 192.0.2.10.", "Hop 0: Checking IP Address 198.51.100.7."}},
        {"bypassed by range", "IPBYPASS 192.0.2.0/24\n", top + second, "198.51.100.7", "seven.example.net",
         "seven.example.net", {"198.51.100.7"}, 1,
         {"Hop 0: Bypassing IP address 192.0.2.10. Match CIDR 192.0.2.0/24"}},
        // /0 and /40 name one address each: the first entry matches neither hop.
        {"/0 and /40", "IPBYPASS 198.51.100.8/0\nIPBYPASS 192.0.2.10/40\n", top + second, "198.51.100.7",
         "seven.example.net", "seven.example.net", {"198.51.100.7"}, 1,
         {"Hop 0: Bypassing IP address 192.0.2.10. Match CIDR 192.0.2.10/40",
          "Hop 0: Checking IP Address 198.51.100.7."}},
        {"no address at HOP", "", "Received: from localhost by mail.example.test\n" + top, "192.0.2.10",
         "mx.sender.test", "mx.sender.test", {"192.0.2.10"}, 1,
         {"Setting remote IP address to 0.0.0.0", "revdns: Private IP", "No IP found; skipping this line",
          "Hop 0: Checking IP Address 192.0.2.10."}},
        {"three numbers are no address", "", Received("192.0.2") + top, "192.0.2.10", "mx.sender.test",
         "mx.sender.test", {"192.0.2.10"}, 1, {"Got IP 192.0.2.0", "No IP found; skipping this line"}},
        {"SMTP32-FWD without [", "", "Received: from SMTP32-FWD by relay.example.test\n" + top, "192.0.2.10",
         "mx.sender.test", "mx.sender.test", {"192.0.2.10"}, 1, {"Hop 0: Bypassing SMTP32-FWD."}},
        {"SMTP32-FWD with [", "", Received("198.51.100.8", "SMTP32-FWD") + top, "198.51.100.8",
         "eight.example.net", "SMTP32-FWD", {"198.51.100.8"}, 1, {"Hop 0: Checking IP Address 198.51.100.8."}},
        {"same public address twice", "HOPHIGH 1\n", top + Received("192.0.2.10", "again.sender.test"),
         "192.0.2.10", "mx.sender.test", "mx.sender.test", {"192.0.2.10", "192.0.2.10"}, 1, {}},
        {"private hop", "HOPHIGH 1\n", Received("10.1.2.3", "pc.lan") + top, "10.1.2.3", "(Private IP)", "pc.lan",
         {"10.1.2.3", "192.0.2.10"}, 1, {"Hop 0: Bypassing ip4r test for local IP Address 10.1.2.3."}},
        {"four numbers followed by text", "", Received("192.0.2.10abc"), "192.0.2.10", "mx.sender.test",
         "mx.sender.test", {"192.0.2.10"}, 1, {"iptext now=192.0.2.10abc"}},
        {"an unlisted hop", "", Received("192.0.2.11", "relay"), "192.0.2.11", "relay.sender.test", "relay",
         {"192.0.2.11"}, 0, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string log = Walk(k.cfg, k.headers);
        const auto& env = Core().env;
        EXPECT_EQ(env.remoteip, k.remoteip) << log;
        // The number must follow the text form, so both are compared with the same expected
        // address.
        EXPECT_EQ(env.remoteIpNum, IpToInt(k.remoteip));
        EXPECT_EQ(env.remotedns, k.remotedns) << log;
        EXPECT_EQ(env.helo, k.helo);
        EXPECT_EQ(IpFileHops(log), k.ipfileHops) << log;
        // The trigger is a flag and not a counter: the HOPHIGH row has two listings and still
        // expects 1. The count of log lines below tells the two apart.
        EXPECT_EQ(Test(0).triggered, k.listings > 0 ? 1 : 0) << log;
        EXPECT_EQ(Count(log, "IS listed in LISTED."), k.listings) << log;
        for (const std::string& line : k.lines) EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
    }
}

TEST_F(HopsTest, LongFoldedReceivedHeader) {
    // The first line has 42 characters. Adding a blank and 4000 characters gives 4043, then 8044;
    // a third would give 12045 and is over the limit. The short tail still fits, at 8064, so
    // dropping one continuation must not end the joining.
    const std::string x(4000, 'x'), y(4000, 'y'), z(4000, 'z');
    // The third continuation would pass 8189 characters and is dropped; the rest stays.
    const std::string log = Walk("", "Received: from a.example [192.0.2.10] by b\n " + x + "\n " + y + "\n " + z +
                                         "\n tail [198.51.100.7]\n");
    EXPECT_TRUE(Has(log, "LOOKING FOR IP: Received: from a.example [192.0.2.10] by b " + x + " " + y +
                             " tail [198.51.100.7]"))
        << log.substr(0, 300);
    EXPECT_FALSE(Has(log, z));
    // Of the two bracketed addresses in the joined line, the later one is expected, which also
    // proves that the tail was used for the look-up and not just logged.
    EXPECT_EQ(Core().env.remoteip, "198.51.100.7");
}

TEST_F(HopsTest, RestOfAnOverlongLineIsNoReceivedHeader) {
    // The part past the line limit must not count as a hop of its own.
    const std::string log = Walk("", "X-Pad: " + std::string(4088, 'x') + Received("198.51.100.7") +
                                         Received("192.0.2.10"));
    EXPECT_EQ(Core().env.remoteip, "192.0.2.10") << log.substr(0, 300);
    EXPECT_EQ(IpFileHops(log), std::vector<std::string>{"192.0.2.10"});
}

TEST_F(HopsTest, UnreadableDataFile) {
    Load("IPBYPASS 192.0.2.1\n");
    platform::DeleteFile(dir / "logs/spam.log");
    Core().paths.dataPath = dir / "missing.eml";
    // With no file to read, the walk must log the failure and leave the remote address empty.
    CheckForIPBypass(MessageRun());
    EXPECT_TRUE(Has(FlushedLog(), "Error: Failed; could not open " + dir / "missing.eml"));
    EXPECT_EQ(Core().env.remoteip, "");
}

TEST_F(HopsTest, ReverseLookups) {
    Load("DNS " + nsd.address() + "\n");
    struct Case {
        const char* ip;
        std::string remotedns;
        bool asked;
        const char* line = nullptr;
    };
    const Case cases[] = {
        {"10.1.2.3", "(Private IP)", false},
        {"127.0.0.1", "(Private IP)", false},
        {"192.168.0.9", "(Private IP)", false},
        {"172.16.0.1", "(Private IP)", false},
        {"172.31.255.255", "(Private IP)", false},
        {"0.1.2.3", "(Private IP)", false},
        {"172.32.0.1", "host32.example.net", true},
        {"11.0.0.1", "eleven.example.net", true},
        {"192.0.2.70", kLongPtr.substr(0, 63), true},
        {"192.0.2.99", "[No Reverse DNS]", true, "revdns: Not found: 3 1 0 0"},
        // A CR in a label is shown as DNS tools show it, never written as such.
        {"192.0.2.13", "bad\\013label.example.test", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ip);
        platform::DeleteFile(dir / "logs/spam.log");
        // Several rows in a row expect the same name, so a value left from the row before could
        // hide a look-up that stored nothing.
        Core().env.remotedns.clear();
        LookupReverseDns(Core(), spam, k.ip);
        const std::string log = FlushedLog();
        // The address and its number are set in every row, also when no query is sent or no name
        // is found.
        EXPECT_EQ(Core().env.remoteip, k.ip);
        EXPECT_EQ(Core().env.remoteIpNum, IpToInt(k.ip));
        EXPECT_EQ(Core().env.remotedns, k.remotedns) << log;
        // Compared in both directions: a private address must not cause a query, and a public one
        // must.
        EXPECT_EQ(Has(log, ".in-addr.arpa"), k.asked) << log;
        if (k.line) {
            EXPECT_TRUE(Has(log, k.line)) << log;
        }
    }
}

TEST(RemoteDnsName, CutEscapedAndWithoutFinalDot) {
    // 62 letters and a dot are 63 characters. With "b." added the name has 65; the cut leaves the
    // dot as the last character, and removing it gives 62.
    const std::string name63 = std::string(62, 'a') + ".";
    struct Case {
        std::string ptr;
        std::string expected;
    } cases[] = {
        {"mail.example.test.", "mail.example.test"},
        {name63 + "b.", name63.substr(0, 62)},  // cut to 63, then the final dot goes
        {std::string("a\rb\nc") + '\0' + "d.\x7f.", "a\\013b\\010c\\000d.\\127"},
        {"", ""},
    };
    // Escapes are three decimal digits, so CR becomes \013 and DEL \127. Only the final dot goes;
    // the one before DEL stays.
    for (const Case& k : cases) EXPECT_EQ(RemoteDnsName(k.ptr), k.expected);
}

TEST(IpToInt, FourNumbersOrNothing) {
    struct Case {
        const char* text;
        std::uint32_t number;
    } cases[] = {
        {"1.2.3.4", 0x01020304u}, {"1.2.3", 0},           {"255.255.255.255", 0xffffffffu},
        {"1.2.3.256", 0x01020400u}, {"192.0.2.10abc", 0xc000020au}, {"x1.2.3.4", 0},
    };
    for (const Case& k : cases) EXPECT_EQ(IpToInt(k.text), k.number) << k.text;
}

using ReverseDnsTest = SpamFixture;

// A server that never answers: two tries, then "(timeout)", and the hop remembers it.
TEST_F(ReverseDnsTest, ServerThatNeverAnswers) {
    FakeDnsServer silent;
    ASSERT_TRUE(silent.Ready());
    Load("DNS " + silent.address() + "\n");
    // Both waits are cut to one second, so the two tries end quickly.
    SetDnsWaitSeconds(kWaitReverseFirst, 1);
    SetDnsWaitSeconds(kWaitReverseRetry, 1);
    platform::DeleteFile(dir / "logs/spam.log");
    // Goes through the hop check instead of LookupReverseDns alone, because the timeout must also
    // reach the hop state checked below.
    ReceivedLineCheck(MessageRun(), "Received: from mx.sender.test [192.0.2.10] by mail.example.test");
    const std::string log = FlushedLog();
    EXPECT_EQ(Core().env.remotedns, "(timeout)");
    EXPECT_EQ(hops.revdnsTimedOut, 1);
    for (const char* line : {"10.2.0.192.in-addr.arpa", "First reverse DNS lookup timed out; trying again.",
                             "Second reverse DNS lookup timed out; giving up.", "revdns: PTR timeout"})
        EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
    std::string query;
    EXPECT_TRUE(silent.ReceiveQuery(&query, 0));
    EXPECT_TRUE(silent.ReceiveQuery(&query, 0));
    // Two queries were received, and a third must not exist: the look-up gives up after its retry.
    EXPECT_FALSE(silent.ReceiveQuery(&query, 0));
}

}  // namespace
