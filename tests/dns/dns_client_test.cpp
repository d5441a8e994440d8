// The client against a real DNS server (nsd on a loopback address).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/dns_client.h"
#include "platform/clock.h"
#include "support/loopback_lease.h"
#include "support/nsd_server.h"

namespace {

// The texts list no SOA or NS records, though the tests ask for both, so the server helper has to
// supply them. The wildcard under deep answers for names of whatever depth below it, which the
// long-name test relies on.
const std::vector<DnsZone> kZones = {
    {"example.test",
     "www A 192.0.2.1\n"
     "alias CNAME www.example.test.\n"
     "mail A 192.0.2.25\n"
     "@ MX 10 mail.example.test.\n"
     "txt TXT \"abc\" \"de\"\n"
     "*.deep A 192.0.2.9\n"},
    {"2.0.192.in-addr.arpa", "1 PTR mail.example.test.\n"},
};

// Asks the server and waits for the answer (the limit leaves room for a loaded machine).
void Ask(DnsClient& client, const std::string& server, const std::string& name, const std::string& type) {
    // Set before every StartQuery, because reading a reply overwrites requestFlags with the flags
    // of that reply.
    client.requestFlags = kDnsRecursionDesired;
    // A failed ASSERT leaves only this helper, which must return void for it; the calling test
    // carries on with its own checks.
    ASSERT_EQ(client.StartQuery(server, name, type), 1) << client.errorText;
    client.WaitForAnswer(30);
    ASSERT_EQ(client.answered, 1) << name << " " << type << ": " << client.errorText;
}

// Labels(12) gives "l0.l1." up to "l9.l0.l1.". The final dot lets a caller append the rest of a
// name directly and matches the form in which the client reports names.
std::string Labels(int count) {
    std::string name;
    for (int i = 0; i < count; ++i) name += "l" + std::to_string(i % 10) + ".";
    return name;
}

}  // namespace

TEST(DnsClientNsd, AnswersEachRecordType) {
    NsdServer nsd;
    ASSERT_TRUE(nsd.Start(kZones));
    struct Case {
        const char* name;
        const char* type;
        int typeNumber;
        const char* text;
        const char* text2;
        std::array<std::uint32_t, 5> numbers;
    };
    // An A record has its owner in text and the address in text2, with the same address as a
    // number: 0xC0000201 is 192.0.2.1. The SOA numbers are serial, refresh, retry, expire and
    // minimum; the MX number is the preference.
    const Case cases[] = {
        {"www.example.test", "A", 1, "www.example.test.", "192.0.2.1", {0xC0000201u}},
        {"example.test", "ns", 2, "ns1.example.test.", "", {}},
        {"alias.example.test", "CNAME", 5, "alias.example.test.", "www.example.test.", {}},
        {"example.test", "SOA", 6, "ns1.example.test.", "hostmaster.example.test.", {1, 3600, 900, 604800, 300}},
        {"1.2.0.192.in-addr.arpa", "ptr", 12, "mail.example.test.", "", {}},
        {"example.test", "MX", 15, "mail.example.test.", "", {10}},
        {"txt.example.test", "TXT", 16, "\"abc\" \"de\"", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.type);
        DnsClient client;
        Ask(client, nsd.address(), c.name, c.type);
        EXPECT_EQ(client.queryType, c.typeNumber);
        EXPECT_EQ(client.rcode, 0);
        EXPECT_EQ(client.success, 1);
        EXPECT_EQ(client.qr, 1);
        EXPECT_EQ(client.aa, 1);
        EXPECT_EQ(client.timedOut, 0);
        EXPECT_EQ(client.answerQuestionName, std::string(c.name) + ".");
        // Fatal, so that records[0] is not examined when there is no answer to compare.
        ASSERT_EQ(client.answerCount, 1);
        ASSERT_GE(client.recordCount, 1);
        const DnsRecord& r = client.records[0];
        EXPECT_EQ(r.type, c.typeNumber);
        EXPECT_EQ(r.typeName, DnsNameFromType(c.typeNumber));
        EXPECT_EQ(r.owner, std::string(c.name) + ".");
        EXPECT_EQ(r.ttl, 300u);
        EXPECT_EQ(r.recordClass, 1);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.text2, c.text2);
        // Compares all five slots. Those a row leaves out are zero, so a type that has no use for
        // a slot must leave it zero as well.
        EXPECT_EQ(r.numbers, c.numbers);
        // Authority and additional records follow the answers in the table.
        EXPECT_EQ(client.recordCount, client.recordTotal);
    }
}

TEST(DnsClientNsd, NegativeAnswersAndRefusal) {
    NsdServer nsd;
    ASSERT_TRUE(nsd.Start(kZones));

    DnsClient missing;
    Ask(missing, nsd.address(), "nope.example.test", "A");
    EXPECT_EQ(missing.rcode, 3);
    EXPECT_EQ(missing.success, 0);
    EXPECT_EQ(missing.answerCount, 0);
    ASSERT_EQ(missing.authorityCount, 1);
    ASSERT_EQ(missing.recordCount, 1);
    EXPECT_EQ(missing.records[0].typeName, "SOA");
    EXPECT_EQ(missing.records[0].owner, "example.test.");

    // The name exists but has no TXT record. This fails like the missing name above, and only
    // rcode tells them apart: 0 here, 3 there. An empty errorText shows that nothing went wrong in
    // the exchange.
    DnsClient empty;
    Ask(empty, nsd.address(), "www.example.test", "TXT");
    EXPECT_EQ(empty.rcode, 0);
    EXPECT_EQ(empty.success, 0);
    EXPECT_EQ(empty.answerCount, 0);
    EXPECT_EQ(empty.errorText, "");

    // Outside the server's zones: REFUSED reads as a positive answer without
    // records, as the callers expect.
    DnsClient refused;
    Ask(refused, nsd.address(), "www.elsewhere.test", "A");
    EXPECT_EQ(refused.rcode, 5);
    EXPECT_EQ(refused.success, 1);
    EXPECT_EQ(refused.answerCount, 0);
    EXPECT_EQ(refused.recordCount, 0);
}

TEST(DnsClientNsd, FinalDotsEmptyLabelsAndLongNames) {
    NsdServer nsd;
    ASSERT_TRUE(nsd.Start(kZones));

    DnsClient dotted;
    // The final dot is dropped from both the server and the name. queryName keeps the empty label,
    // but the packet leaves it out, so the question comes back with a single dot.
    Ask(dotted, nsd.address() + ".", "www..example.test.", "a");
    EXPECT_EQ(dotted.server, nsd.address());
    EXPECT_EQ(dotted.queryName, "www..example.test");
    EXPECT_EQ(dotted.answerQuestionName, "www.example.test.");
    EXPECT_EQ(dotted.records[0].text2, "192.0.2.1");

    // A name of 60 labels, far past the old 40-label packet, is asked as it
    // is; the texts keep their label limits (40 for the question, 20 for an
    // owner) and the records after it are still read at the right place.
    std::string deep = Labels(60) + "deep.example.test";
    DnsClient many;
    Ask(many, nsd.address(), deep, "A");
    ASSERT_EQ(many.success, 1) << many.errorText;
    EXPECT_EQ(many.answerQuestionName, Labels(40));
    EXPECT_EQ(many.records[0].owner, Labels(20));
    EXPECT_EQ(many.records[0].text2, "192.0.2.9");

    // 253 characters is DNS's longest name; one more is refused without a
    // query, as is a label of 64 characters.
    std::string longest = std::string(63, 'x') + "." + std::string(63, 'y') + "." + std::string(63, 'z') + "." +
                          std::string(43, 'w') + ".deep.example.test";
    ASSERT_EQ(longest.size(), 253u);
    DnsClient fits;
    Ask(fits, nsd.address(), longest, "A");
    EXPECT_EQ(fits.success, 1) << fits.errorText;
    EXPECT_EQ(fits.records[0].text2, "192.0.2.9");
    for (const std::string& bad : {"w" + longest, std::string(64, 'x') + ".deep.example.test"}) {
        DnsClient refused;
        EXPECT_EQ(refused.StartQuery(nsd.address(), bad, "A"), 0);
        // rfind with position 0 tries only the start of the text, so a result of 0 means that the
        // text begins with this prefix.
        EXPECT_EQ(refused.errorText.rfind("Invalid DNS query name [", 0), 0u) << refused.errorText;
        // With no query open, the wait must return without marking a time-out, and a poll must
        // report no answer.
        refused.WaitForAnswer(1);
        EXPECT_EQ(refused.timedOut, 0);
        EXPECT_EQ(refused.PollAnswer(), 0);
    }
}

TEST(DnsClientNsd, SilentServerTimesOutAfterItsWait) {
    LoopbackLease lease;
    ASSERT_TRUE(lease.ok()) << lease.error();
    // Something takes the question and never answers.
    platform::UdpSocket silent;
    int error = 0;
    // The bound socket is what keeps the server silent: on a port without a listener the system
    // would report a refusal and end the wait early, as in the next test.
    ASSERT_TRUE(silent.Open(&error) && silent.Bind(lease.number(), kDnsPort, &error)) << error;
    DnsClient client;
    client.requestFlags = kDnsRecursionDesired;
    ASSERT_EQ(client.StartQuery(lease.address(), "www.example.test", "A"), 1) << client.errorText;
    std::int64_t before = platform::TickMs();
    // The argument is in seconds while TickMs counts milliseconds. The clock is read after
    // StartQuery, so the full second has to pass within this call.
    client.WaitForAnswer(1);
    EXPECT_GE(platform::TickMs() - before, 1000);
    EXPECT_EQ(client.timedOut, 1);
    EXPECT_EQ(client.answered, 0);
    EXPECT_EQ(client.success, 0);
    EXPECT_EQ(client.errorText, "Timed Out");
}

// On Linux the refusal of a UDP datagram reaches the sender as a socket error, and 111 is
// ECONNREFUSED. timedOut is set although the wait ended early, so only errorText tells a refusal
// from real silence.
TEST(DnsClientNsd, NoListenerFailsTheLookUpAtOnce) {
    LoopbackLease refusing;  // a free address: nothing listens on its port 53
    ASSERT_TRUE(refusing.ok()) << refusing.error();
    DnsClient client;
    client.requestFlags = kDnsRecursionDesired;
    ASSERT_EQ(client.StartQuery(refusing.address(), "www.example.test", "A"), 1) << client.errorText;
    // The refusal ends the wait long before the wait would run out.
    std::int64_t before = platform::TickMs();
    client.WaitForAnswer(60);
    EXPECT_LT(platform::TickMs() - before, 30000);
    EXPECT_EQ(client.timedOut, 1);
    EXPECT_EQ(client.answered, 0);
    EXPECT_EQ(client.success, 0);
    EXPECT_EQ(client.errorText, "Socket error 111");

    // In a batch, the refused socket is no longer waited on.
    DnsClient batched;
    ASSERT_EQ(batched.StartQuery(refusing.address(), "www.example.test", "A"), 1);
    // The first wait wakes for the socket error and the poll collects it. After that no socket is
    // open, so the next wait returns false and ends the loop, instead of lasting its 60000
    // milliseconds.
    before = platform::TickMs();
    while (DnsClient::WaitForAnyDatagram({&batched}, 60000)) EXPECT_EQ(batched.PollAnswer(), 0);
    EXPECT_LT(platform::TickMs() - before, 30000);
    EXPECT_EQ(batched.errorText, "Socket error 111");
}

TEST(DnsClient, NothingIsWaitedForWithoutAQueryOrWithAWaitOfZero) {
    LoopbackLease silent;
    ASSERT_TRUE(silent.ok()) << silent.error();
    DnsClient zero;
    ASSERT_EQ(zero.StartQuery(silent.address(), "www.example.test", "A"), 1);
    // A wait of zero gives up at once without marking a time-out, even though a query is open.
    zero.WaitForAnswer(0);
    EXPECT_EQ(zero.answered, 0);
    EXPECT_EQ(zero.timedOut, 0);
    EXPECT_EQ(zero.errorText, "");

    DnsClient shortServer;
    EXPECT_EQ(shortServer.StartQuery("ab", "www.example.test", "A"), 0);
    EXPECT_EQ(shortServer.errorText, "Server length <2 chars");
    shortServer.WaitForAnswer(1);
    EXPECT_EQ(shortServer.timedOut, 0);
}

// The server name is resolved inside StartQuery, so serverAddress can be read on return. No answer
// is awaited, and nothing needs to listen on that address.
TEST(DnsClient, ServerNameIsLowerCasedAndLookedUp) {
    DnsClient client;
    ASSERT_EQ(client.StartQuery("LOCALHOST.", "www.example.test", "A"), 1) << client.errorText;
    EXPECT_EQ(client.server, "localhost");
    EXPECT_EQ(FormatIpv4(client.serverAddress), "127.0.0.1");
}

// Types outside the table give 0 by name and an empty name by number, as with AAAA and 28. Address
// text starts from the highest byte: 0x7F000002 becomes 127.0.0.2.
TEST(DnsClient, TypeTableAndAddressText) {
    EXPECT_EQ(DnsTypeFromName("ptr"), 12);
    EXPECT_EQ(DnsTypeFromName("PTR"), 12);
    EXPECT_EQ(DnsTypeFromName("Txt"), 16);
    EXPECT_EQ(DnsTypeFromName("AAAA"), 0);
    EXPECT_EQ(DnsTypeFromName(""), 0);
    EXPECT_EQ(DnsNameFromType(5), "CNAME");
    EXPECT_EQ(DnsNameFromType(28), "");
    EXPECT_EQ(FormatIpv4(0x7F000002u), "127.0.0.2");
    EXPECT_EQ(FormatIpv4(0xFFFFFFFFu), "255.255.255.255");
}
