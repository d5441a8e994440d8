// SPF evaluation against a real DNS server (nsd on a loopback address) with
// zones written here, and against the scripted in-process server for what
// nsd cannot do (alias chains one link per reply, questions never answered).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "spamtests/spf.h"
#include "support/nsd_server.h"
#include "support/scripted_dns_server.h"
#include "support/test_clock.h"

namespace {

// Builds links + 1 records in which each i<n> includes the next by its full name, and the last one
// ends the chain. Chain(2) gives i0 including i1.spf.test, i1 including i2.spf.test, and i2 with
// +all. The owner names carry no domain because the text goes into the spf.test zone.
std::string Chain(int links) {
    std::string zone;
    for (int i = 0; i < links; ++i)
        zone += "i" + std::to_string(i) + " TXT \"v=spf1 include:i" + std::to_string(i + 1) + ".spf.test -all\"\n";
    // The last record passes any client, so an evaluation that followed the whole chain would
    // return PASS through every include. An UNKNOWN for i0 can therefore come only from the
    // recursion limit.
    return zone + "i" + std::to_string(links) + " TXT \"v=spf1 +all\"\n";
}

// One record with the terms a:n1 to a:n11, one more than the ten DNS-querying terms allowed. The
// zone defines none of these names, so no term matches and ends the evaluation early, and the
// closing +all would give PASS if the limit did not stop it first.
std::string ElevenATerms() {
    std::string record = "v=spf1";
    for (int i = 1; i <= 11; ++i) record += " a:n" + std::to_string(i) + ".spf.test";
    return "many TXT \"" + record + " +all\"\n";
}

// Built once and shared by the tests that start nsd. Names without a final dot are relative to
// their zone, while CNAME, MX and PTR targets are written in full with the dot. The reverse zone
// must agree with the A records of the first one: 11 and 12 lead to names that point back to the
// same address, 13 to a name that has no address, and 10 to badexample, which merely ends in the
// same letters as example. Policies that test a failure to match mostly end in -all, so a missed
// match shows as FAIL.
const std::vector<DnsZone>& Zones() {
    static const std::vector<DnsZone> zones = {
        {"spf.test",
         "pass TXT \"v=spf1 ip4:192.0.2.0/24 -all\"\n"
         "two TXT \"v=spf1 -all\"\n"
         "two TXT \"v=spf1 +all\"\n"
         "two TXT \"unrelated text\"\n"
         "nomatch TXT \"v=spf1 ip4:198.51.100.1 a:pass.spf.test\"\n"
         "failall TXT \"v=spf1 ip4:198.51.100.1 -all\"\n"
         "neutral TXT \"v=spf1 ?all\"\n"
         "soft TXT \"v=spf1 ~all\"\n"
         "incpass TXT \"v=spf1 -include:pass.spf.test +all\"\n"
         "incmiss TXT \"v=spf1 include:missing.spf.test +all\"\n"
         "cidr0 TXT \"v=spf1 ip4:10.9.8.7/0 -all\"\n"
         "cidr24 TXT \"v=spf1 ip4:192.0.2.77/24 -all\"\n"
         "mx24 TXT \"v=spf1 mx:mail.spf.test/24 -all\"\n"
         "mail MX 10 mx1.spf.test.\n"
         "mx1 A 192.0.2.25\n"
         "afollow TXT \"v=spf1 a:alias.spf.test -all\"\n"
         "alias CNAME mx1.spf.test.\n"
         "dual TXT \"v=spf1 a:mx1.spf.test/24//64 -all\"\n"
         "exp TXT \"v=spf1 +all exp=explain.spf.test\"\n"
         "expfail TXT \"v=spf1 exp=explain.spf.test -all\"\n"
         "explain TXT \"Mail from %{i} is refused\"\n"
         "modifier TXT \"v=spf1 foo=bar +all\"\n"
         "helo TXT \"v=spf1 ip4:192.0.2.10 -all\"\n"
         "exnx TXT \"v=spf1 exists:nothing.spf.test -all\"\n"
         "exref TXT \"v=spf1 exists:outside.example -all\"\n"
         "exa TXT \"v=spf1 exists:%{ir}.list.spf.test -all\"\n"
         "10.2.0.192.list A 127.0.0.2\n"
         "ptrrec TXT \"v=spf1 ptr:example.spf.test -all\"\n"
         "host.badexample A 192.0.2.10\n"
         "mail.example A 192.0.2.11\n"
         "example A 192.0.2.12\n"
         "a64 TXT \"v=spf1 a/64 -all\"\n"
         "ax TXT \"v=spf1 a:pass.spf.test/x -all\"\n"
         "ip433 TXT \"v=spf1 ip4:192.0.2.0/33 -all\"\n"
         "multi TXT \"v=spf1 ip4:198.51.100.1\" \" -all\"\n"
         "long TXT \"v=spf1 ip4:198.51.100.1 ip4:198.51.100.2 ip4:198.51.100.3 ip4:198.51.100.4 "
         "ip4:198.51.100.5 ip4:198.51.100.6 ip4:198.51.100.7\" \" ip4:198.51.100.8 ip4:198.51.100.9 "
         "ip4:198.51.100.10 ip4:198.51.100.11 ip4:198.51.100.12 ip4:198.51.100.13 ip4:198.51.100.14 -all\"\n"
         "cname CNAME pass.spf.test.\n"
         "redir TXT \"v=spf1 redirect=pass.spf.test\"\n"
         "unknownmech TXT \"v=spf1 foo -all\"\n"
         "ip6 TXT \"v=spf1 ip6:2001:db8::/32 -all\"\n"
         "nospace TXT \"v=spf1\"\n"
         "bracefail TXT \"v=spf1 exists:%{i.bad -all\"\n"
         "bogus TXT \"v=spf1 ip4:192.0.2 +all\"\n" +
             Chain(11) + ElevenATerms()},
        {"2.0.192.in-addr.arpa",
         "10 PTR host.badexample.spf.test.\n"
         "11 PTR mail.example.spf.test.\n"
         "12 PTR example.spf.test.\n"
         "13 PTR host.nowhere.spf.test.\n"},
    };
    return zones;
}

// The wait for a question that its server answers: elapsed only when the
// answer never comes, so it is long enough for a loaded machine.
constexpr int kAnsweredWaitMs = 20000;
// The wait for a question that its server leaves unanswered.
constexpr int kSilentWaitMs = 100;
// The wait of a look-up where an answered question and then an unanswered one
// share one wait: long enough for the answer, and so spent in full on the
// unanswered question.
constexpr int kSharedWaitMs = 2000;

// Prepares a context for CheckSpf with both waits long, so a test that expects silence must
// shorten them afterwards. ipNumber is not set here: tests that call CheckSpfPtr or expand the p
// macro without going through CheckSpf have to fill it in themselves.
SpfContext NewContext(const std::string& server, const std::string& mailFrom, const std::string& ip,
                      const std::string& helo = "mta.sender.test") {
    SpfContext c;
    c.dnsServer = server;
    c.mailFrom = mailFrom;
    c.clientIp = ip;
    c.HELO = helo;
    c.recordWaitMs = kAnsweredWaitMs;
    c.queryWaitMs = kAnsweredWaitMs;
    return c;
}

}  // namespace

// Runs one table of senders and clients against a single nsd instance. A new policy needs a record
// in Zones() and at least one row here, and rows do not influence one another because each gets
// its own context.
TEST(Spf, EvaluatesRecordsServedByNsd) {
    NsdServer nsd;
    ASSERT_TRUE(nsd.Start(Zones()));
    struct Case {
        const char* mailFrom;
        const char* ip;
        int result;
        const char* reason;  // "" when the reason must stay empty, nullptr when not checked
        const char* logged;  // a text the evaluation log must hold
    };
    const Case cases[] = {
        {"bob@pass.spf.test", "192.0.2.10", kSpfPass, "", "Processing SPF string: v=spf1 ip4:192.0.2.0/24 -all."},
        {"bob@pass.spf.test", "198.51.100.7", kSpfFail, "", "Testing 'all' on IP=198.51.100.7"},
        {"bob@two.spf.test", "192.0.2.10", kSpfUnknown, "Multiple SPF records returned; handling as UNKNOWN per 2.1",
         "Error: I could not get the SPF string [Multiple SPF records"},
        {"bob@missing.spf.test", "192.0.2.10", kSpfUnknown, nullptr, "did not respond with an answer (rcode=3)."},
        {"bob@mx1.spf.test", "192.0.2.10", kSpfUnknown,
         "SPF not supported (the mx1.spf.test TXT record does not exist, negative TTL=300).", nullptr},
        {"bob@nomatch.spf.test", "192.0.2.99", kSpfUnknown, "", "No match.\r\n"},
        {"bob@failall.spf.test", "192.0.2.10", kSpfFail, "", "MATCH!"},
        {"bob@neutral.spf.test", "192.0.2.10", kSpfUnknown, "", "default=UNKNOWN"},
        {"bob@soft.spf.test", "192.0.2.10", kSpfUnknown, "", "MATCH!"},
        // The included record passes, so the include term's own "-" decides.
        {"bob@incpass.spf.test", "192.0.2.10", kSpfFail, "", "include: including SPF at pass.spf.test."},
        {"bob@incpass.spf.test", "198.51.100.7", kSpfPass, "", nullptr},
        {"bob@incmiss.spf.test", "192.0.2.10", kSpfUnknown, nullptr,
         "Error: I could not get the SPF string [Sorry, the DNS server"},
        {"bob@i0.spf.test", "192.0.2.10", kSpfUnknown, "Recursion limit reached", "Error: Recursion limit reached."},
        {"bob@cidr0.spf.test", "203.0.113.200", kSpfPass, "", "CIDR 0"},
        {"bob@cidr24.spf.test", "192.0.2.10", kSpfPass, "", "CIDR 24"},
        {"bob@cidr24.spf.test", "192.0.3.77", kSpfFail, "", nullptr},
        {"bob@mx24.spf.test", "192.0.2.10", kSpfPass, "", "target domain mail.spf.test, CIDR 24"},
        {"bob@mx24.spf.test", "192.0.3.25", kSpfFail, "", nullptr},
        {"bob@afollow.spf.test", "192.0.2.25", kSpfPass, "", nullptr},
        {"bob@dual.spf.test", "192.0.2.10", kSpfPass, "", "CIDR 24"},
        {"bob@modifier.spf.test", "192.0.2.10", kSpfPass, "", "Testing 'foo=bar'"},
        {"bob@exnx.spf.test", "192.0.2.10", kSpfFail, "", "exists: macro expands to nothing.spf.test."},
        // REFUSED counts as a positive answer for other look-ups, not here.
        {"bob@exref.spf.test", "192.0.2.10", kSpfFail, "", "exists: macro expands to outside.example."},
        {"bob@exa.spf.test", "192.0.2.10", kSpfPass, "", "exists: macro expands to 10.2.0.192.list.spf.test."},
        {"bob@exa.spf.test", "192.0.2.11", kSpfFail, "", nullptr},
        // ptr: a name of the domain or of a subdomain, never a look-alike.
        {"bob@ptrrec.spf.test", "192.0.2.10", kSpfFail, "", nullptr},
        {"bob@ptrrec.spf.test", "192.0.2.11", kSpfPass, "", nullptr},
        {"bob@ptrrec.spf.test", "192.0.2.12", kSpfPass, "", nullptr},
        {"bob@ptrrec.spf.test", "192.0.2.13", kSpfFail, "", nullptr},
        {"bob@a64.spf.test", "192.0.2.10", kSpfError, nullptr, "ERROR: Bad prefix length in 'a/64'."},
        {"bob@ax.spf.test", "192.0.2.10", kSpfError, nullptr, "ERROR: Bad prefix length in 'a:pass.spf.test/x'."},
        {"bob@ip433.spf.test", "192.0.2.10", kSpfError, nullptr, "ip4:192.0.2.0/33"},
        {"bob@many.spf.test", "192.0.2.10", kSpfUnknown, "DNS look-up limit reached (more than 10 terms that query DNS)",
         "Testing 'a:n11.spf.test'"},
        // Strings of one record are one policy.
        {"bob@multi.spf.test", "192.0.2.10", kSpfFail, "", "Processing SPF string: v=spf1 ip4:198.51.100.1 -all."},
        {"bob@long.spf.test", "198.51.100.14", kSpfUnknown,
         "SPF not supported (the long.spf.test SPF record is longer than the 253 characters read).", nullptr},
        {"bob@cname.spf.test", "192.0.2.10", kSpfPass, "", "Processing SPF string: v=spf1 ip4:192.0.2.0/24 -all."},
        {"bob@redir.spf.test", "192.0.2.10", kSpfPass, "", "redirect: expands to pass.spf.test."},
        {"bob@unknownmech.spf.test", "192.0.2.10", kSpfUnknown, "",
         "ERROR: unrecognized mechanism 'foo'.  Returning UNKNOWN per section 3.6."},
        {"bob@ip6.spf.test", "192.0.2.10", kSpfFail, "",
         "NOTE: The platform this runs on does not support IPv6.  Ignoring."},
        {"bob@nospace.spf.test", "192.0.2.10", kSpfUnknown, "", "Error: No space in SPF string.  Returning UNKNOWN."},
        {"bob@bracefail.spf.test", "192.0.2.10", kSpfError, "Macro expansion failure - no trailing brace.",
         "ERROR processing target macro."},
        {"bob@bogus.spf.test", "192.0.2.10", kSpfError, "", "ERROR: Bogus IP in ip4 mechanism."},
        // A sender without a domain is postmaster at the HELO name, or at itself.
        {"<>", "192.0.2.10", kSpfPass, "", "Processing SPF string: v=spf1 ip4:192.0.2.10 -all."},
        {"", "192.0.2.11", kSpfFail, "", nullptr},
        {"helo.spf.test", "192.0.2.10", kSpfPass, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mailFrom) + " from " + c.ip);
        SpfContext context = NewContext(nsd.address(), c.mailFrom, c.ip, "helo.spf.test");
        EXPECT_EQ(CheckSpf(context), c.result) << context.evaluationLog;
        // The null check has to come first, since comparing a std::string with a null char pointer
        // is undefined. An empty string is still compared, and requires that no reason was set.
        if (c.reason) {
            EXPECT_EQ(context.reason, c.reason) << context.evaluationLog;
        }
        // Looks for a fragment of the log, so a row pins the step it is about and stays valid when
        // other lines of the log change.
        if (c.logged) {
            EXPECT_NE(context.evaluationLog.find(c.logged), std::string::npos) << context.evaluationLog;
        }
        // The count may go one past the limit, but no further. The row for i0 puts this to the
        // test, as its chain of twelve records is the longest in the zones.
        EXPECT_LE(context.evaluationCount, kSpfMaxEvaluations + 1);
    }
}

// Checks what CheckSpf writes back into the context beside its result: the completed sender, the
// domains, the count of evaluations, the explanation and the exact log text.
TEST(Spf, SenderCompletionAndEvaluationLog) {
    NsdServer nsd;
    ASSERT_TRUE(nsd.Start(Zones()));

    SpfContext null = NewContext(nsd.address(), "<>", "192.0.2.10", "helo.spf.test");
    EXPECT_EQ(CheckSpf(null), kSpfPass);
    // The completed sender replaces the given one in the context, so a caller that needs the
    // original "<>" after the call must keep its own copy.
    EXPECT_EQ(null.mailFrom, "postmaster@helo.spf.test");
    EXPECT_EQ(null.recordDomain, "helo.spf.test");

    // Here the text has no '@' and is no domain, so it stays as the local part and the HELO name
    // supplies the domain. The record of helo.spf.test then decides, and it admits this client.
    SpfContext bare = NewContext(nsd.address(), "bob", "192.0.2.10", "helo.spf.test");
    EXPECT_EQ(CheckSpf(bare), kSpfPass);
    EXPECT_EQ(bare.mailFrom, "bob@helo.spf.test");

    // A null sender whose HELO name has no dot has nothing to check.
    SpfContext noDot = NewContext(nsd.address(), "<>", "192.0.2.10", "localhost");
    EXPECT_EQ(CheckSpf(noDot), kSpfUnknown);
    // The sender is completed even though the check ends without a policy to apply.
    EXPECT_EQ(noDot.mailFrom, "postmaster@localhost");

    // Every step on a line of its own, each ending in CR LF; an included
    // evaluation restores the domains and clears the explanation.
    SpfContext inc = NewContext(nsd.address(), "bob@incpass.spf.test", "192.0.2.10");
    EXPECT_EQ(CheckSpf(inc), kSpfFail);
    // One evaluation for the sender's own record and one for the included record.
    EXPECT_EQ(inc.evaluationCount, 2);
    EXPECT_EQ(inc.currentDomain, "incpass.spf.test");
    EXPECT_EQ(inc.recordDomain, "incpass.spf.test");
    // The whole log is compared, including the two blanks that end a Testing line. Terms after a
    // match are still logged, but without a verdict: the inner 'all' follows the ip4 match, and
    // the last 'all' follows the match of the include. The MATCH! on a line of its own belongs to
    // the include term, whose line was closed before the inner evaluation began. The result is
    // FAIL from the include's "-", not PASS from the later +all.
    EXPECT_EQ(inc.evaluationLog,
              "Processing SPF string: v=spf1 -include:pass.spf.test +all.\r\n"
              "Testing 'include:pass.spf.test' on IP=192.0.2.10, target domain pass.spf.test, CIDR 32, "
              "default=FAIL.  \r\n"
              "include: including SPF at pass.spf.test.\r\n"
              "Processing SPF string: v=spf1 ip4:192.0.2.0/24 -all.\r\n"
              "Testing 'ip4:192.0.2.0/24' on IP=192.0.2.10, target domain 192.0.2.0, CIDR 24, default=PASS.  "
              "MATCH!\r\n"
              "Testing 'all' on IP=192.0.2.10, target domain pass.spf.test, CIDR 32, default=FAIL.  \r\n"
              "MATCH!\r\n"
              "Testing 'all' on IP=192.0.2.10, target domain incpass.spf.test, CIDR 32, default=PASS.  \r\n");

    // exp= is still looked up after a match; its text is expanded.
    SpfContext exp = NewContext(nsd.address(), "bob@exp.spf.test", "192.0.2.10");
    EXPECT_EQ(CheckSpf(exp), kSpfPass);
    // The quotation marks around the TXT data are part of the stored explanation, and %{i} has
    // become the client's address.
    EXPECT_EQ(exp.explanation, "\"Mail from 192.0.2.10 is refused\"");
    EXPECT_NE(exp.evaluationLog.find("\r\nLooking up TXT record for explain.spf.test.\r\n"), std::string::npos);
    EXPECT_NE(exp.evaluationLog.find("Got explanation: \"Mail from 192.0.2.10 is refused\".\r\n"),
              std::string::npos);
    // In this record exp= stands before the term that matches, in the one above after it. Both
    // orders must give the same explanation.
    SpfContext expFail = NewContext(nsd.address(), "bob@expfail.spf.test", "192.0.2.10");
    EXPECT_EQ(CheckSpf(expFail), kSpfFail);
    EXPECT_EQ(expFail.explanation, "\"Mail from 192.0.2.10 is refused\"");
}

// Calls CheckSpfPtr directly, then expands the p macro in the same context, to show that the
// mechanism and the macro look up the validated name separately.
TEST(Spf, PtrValidatedNameAndMacroLetterP) {
    NsdServer nsd;
    ASSERT_TRUE(nsd.Start(Zones()));
    struct Case {
        const char* ip;
        const char* target;
        int match;
        const char* validated;  // what the macro letter p gives
    };
    // A match needs the whole target or a label boundary in front of it. host.badexample.spf.test
    // ends in example.spf.test, but the character before that is a 'd' and not a dot, so the first
    // row fails, while the target badexample.spf.test matches. Case is ignored. The validated name
    // does not depend on the target, which is why the first row has one without a match.
    const Case cases[] = {
        {"192.0.2.10", "example.spf.test", 0, "host.badexample.spf.test"},
        {"192.0.2.10", "badexample.spf.test", 1, "host.badexample.spf.test"},
        {"192.0.2.11", "EXAMPLE.spf.test", 1, "mail.example.spf.test"},
        {"192.0.2.12", "example.spf.test", 1, "example.spf.test"},
        {"192.0.2.13", "spf.test", 0, ""},  // its name has no address
        {"192.0.2.14", "spf.test", 0, ""},  // no reverse name at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " " + c.target);
        SpfContext context = NewContext(nsd.address(), "bob@example.spf.test", c.ip);
        // CheckSpf is bypassed here, so the numeric address it would work with is set by hand.
        // Without it there would be no right address to compare with those of the reverse names.
        ASSERT_TRUE(platform::ParseIpv4(c.ip, &context.ipNumber));
        EXPECT_EQ(CheckSpfPtr(context, c.target), c.match);
        EXPECT_EQ(context.ptrResult, c.match);
        EXPECT_EQ(context.validatedName, "");  // kept only for the macro's look-up
        std::string out;
        // validatedName is still empty at this point, so the macro has to do its own look-up and
        // then leaves the name it found in the context.
        ASSERT_EQ(ExpandSpfMacro("%{p}", out, context), 1);
        EXPECT_EQ(out, c.validated);
        EXPECT_EQ(context.validatedName, c.validated);
    }
}

// Needs no DNS server: the fields the macros read are filled in directly, and validatedName is set
// beforehand so that %{p} has a value without a query.
TEST(Spf, MacroExpansion) {
    // Fixes the time so that %{t} expands to a known number of seconds.
    platform::SetFakeClock(TestTime());
    SpfContext context;
    context.clientIp = "1.2.3.4";
    context.currentDomain = "mail.example.com";
    context.mailFrom = "first-last@example.com";
    context.HELO = "mta.example.net";
    context.validatedName = "ptr.example.com";
    struct Case {
        const char* text;
        const char* expansion;
    };
    // A count keeps labels from the right, after any reversal: %{d2} turns mail.example.com into
    // example.com, while %{d1r} first makes com.example.mail and then keeps mail. A delimiter
    // splits the value, and the parts are joined again with dots, so %{lr-} gives last.first; with
    // neither count nor r the value stays as it is. A capital letter asks for URL encoding. An
    // unknown or missing letter expands to nothing and is no error, and a '%' that starts no known
    // sequence is copied.
    const Case cases[] = {
        {"%{ir}", "4.3.2.1"},
        {"%{ir}.%{v}._spf.%{d2}", "4.3.2.1.in-addr._spf.example.com"},
        {"%{d2}", "example.com"},
        {"%{d5}", "mail.example.com"},
        {"%{d1}", "com"},
        {"%{d12}", "mail.example.com"},  // a count takes every digit
        {"%{d1r}", "mail"},
        {"%{h}", "mta.example.net"},
        {"%{s}", "first-last@example.com"},
        {"%{l}", "first-last"},
        {"%{o}", "example.com"},
        {"%{l-}", "first-last"},
        {"%{lr-}", "last.first"},
        {"%{l1-}", "last"},
        {"%{p}", "ptr.example.com"},
        {"%{t}", "1709802304"},
        {"%{x}", ""},
        {"%{}", ""},
        {"%{S}", "first-last%40example.com"},
        {"a%%b%_c%-d", "a%b c%20d"},
        {"100%x", "100%x"},
        {"end%", "end%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The old text shows that the output is replaced and not appended to, which matters most
        // for the rows whose expansion is empty.
        std::string out = "old";
        EXPECT_EQ(ExpandSpfMacro(c.text, out, context), 1);
        EXPECT_EQ(out, c.expansion);
    }
    EXPECT_NE(context.evaluationLog.find("URL encoded to first-last%40example.com.\r\n"), std::string::npos);

    std::string out;
    // A missing brace is the failure that returns 0, and the reason is then set for the caller to
    // report.
    EXPECT_EQ(ExpandSpfMacro("%{d2", out, context), 0);
    EXPECT_EQ(context.reason, "Macro expansion failure - no trailing brace.");

    // Values and expansions are cut at the fields' size.
    context.mailFrom = std::string(2000, 'x') + "@example.com";
    ASSERT_EQ(ExpandSpfMacro("%{l}", out, context), 1);
    EXPECT_EQ(out.size(), kSpfFieldMax);
    // Each of the two values already fills a field, and 'x' needs no encoding, so this checks the
    // cut of the whole expansion and not just that of a single value.
    ASSERT_EQ(ExpandSpfMacro("%{L}%{L}", out, context), 1);
    EXPECT_EQ(out.size(), kSpfFieldMax);
    // Gives the real clock back to the tests that run after this one.
    platform::SetFakeClock(std::nullopt);
}

// Covers the encoder by itself, then through a capital macro letter, and last the rule by which
// the evaluation log stops growing.
TEST(Spf, UrlEncodeAndLogLimit) {
    std::string out;
    EXPECT_EQ(UrlEncode("azAZ09$-_.+!*'(),", out), 0);
    EXPECT_EQ(out, "azAZ09$-_.+!*'(),");
    // The return value is the growth in length, not a status. A blank becomes '+', one character
    // for one, so the result is still 0.
    EXPECT_EQ(UrlEncode("a b", out), 0);
    EXPECT_EQ(out, "a+b");
    // Five of the eight bytes are escaped, and each grows from one character to three, so the text
    // is 5 * 2 = 10 longer. The hex digits are lower case.
    EXPECT_EQ(UrlEncode(std::string("caf\xc3\xa9@\x01\xff", 8), out), 10);
    EXPECT_EQ(out, "caf%c3%a9%40%01%ff");

    SpfContext context;
    // Bytes above 0x7f must be encoded as unsigned values. Where char is signed, \xe9 is negative,
    // and formatting it without a conversion would give more than two hex digits.
    context.mailFrom = "j\xe9r\xf4me@example.com";
    std::string expanded;
    ASSERT_EQ(ExpandSpfMacro("%{L}", expanded, context), 1);
    EXPECT_EQ(expanded, "j%e9r%f4me");

    SpfContext log;
    AppendSpfLog(log, std::string(kSpfLogLimit - 10, 'a'));
    AppendSpfLog(log, std::string(10, 'b'));  // would reach the limit: dropped
    AppendSpfLog(log, std::string(9, 'c'));
    // An append that does not fit is dropped whole and does not close the log. The ten b's would
    // have made exactly kSpfLogLimit characters, whereas the nine c's that follow end one short of
    // it and are kept.
    EXPECT_EQ(log.evaluationLog.size(), kSpfLogLimit - 1);
    EXPECT_EQ(log.evaluationLog.back(), 'c');
}

TEST(Spf, LocalhostPassesWithoutAQueryAndOtherClientsNeedAnIpv4Address) {
    ScriptedDnsServer dns;
    std::string error;
    ASSERT_TRUE(dns.Start(&error)) << error;
    // The record would pass any client, so a PASS alone would not prove that localhost skips the
    // query. The question count below does.
    dns.Answer("example.test", 16, {ScriptedDnsServer::Txt("v=spf1 +all")});

    SpfContext local = NewContext(dns.address(), "bob@example.test", "127.0.0.1");
    EXPECT_EQ(CheckSpf(local), kSpfPass);
    EXPECT_EQ(local.evaluationLog, "RFC Rule: If the E-mail comes from localhost, it automatically passes.\r\n");
    EXPECT_EQ(dns.questions(), 0);

    // Without an IPv4 address there is nothing to check: ERROR, which fires
    // no test, even under +all.
    for (const char* ip : {"0.0.0.0", "2001:db8::1", "", "1.2.3", "1.2.3.4x", "256.1.1.1"}) {
        SCOPED_TRACE(ip);
        SpfContext context = NewContext(dns.address(), "bob@example.test", ip);
        EXPECT_EQ(CheckSpf(context), kSpfError);
        EXPECT_FALSE(context.reason.empty());
        EXPECT_NE(context.evaluationLog.find("Returning ERROR."), std::string::npos);
    }
    // The count covers the whole test, so none of the refused addresses led to a query either.
    EXPECT_EQ(dns.questions(), 0);
}

// Nearly every policy here ends in -all, so taking a silent server for "no match" would show as
// FAIL. UNKNOWN with the name and type of the open question is what the mechanisms must give
// instead.
TEST(Spf, UnansweredQueriesGiveUnknown) {
    ScriptedDnsServer dns;
    std::string error;
    ASSERT_TRUE(dns.Start(&error)) << error;
    using S = ScriptedDnsServer;
    // The second argument is the DNS record type: 1 is A, 12 PTR, 15 MX and 16 TXT. Answer and
    // Silence are set per name and type, so the policy of mx.test arrives while its MX question
    // stays open.
    dns.Answer("mx.test", 16, {S::Txt("v=spf1 mx -all")});
    dns.Silence("mx.test", 15);
    dns.Answer("mxa.test", 16, {S::Txt("v=spf1 mx -all")});
    dns.Answer("mxa.test", 15, {S::Mx(10, "mail.mxa.test")});
    dns.Silence("mail.mxa.test", 1);
    dns.Answer("a.test", 16, {S::Txt("v=spf1 a -all")});
    dns.Silence("a.test", 1);
    dns.Answer("exists.test", 16, {S::Txt("v=spf1 exists:%{i}.x.test -all")});
    dns.Silence("192.0.2.10.x.test", 1);
    dns.Answer("ptr.test", 16, {S::Txt("v=spf1 ptr -all")});
    dns.Silence("10.2.0.192.in-addr.arpa", 12);
    dns.Answer("inc.test", 16, {S::Txt("v=spf1 include:a.test -all")});
    dns.Answer("exp.test", 16, {S::Txt("v=spf1 exp=why.test -all")});
    dns.Silence("why.test", 16);
    dns.Silence("silent.test", 16);

    // The record is answered but for silent.test; the mechanism's questions
    // go unanswered but for the MX of mxa.test, answered in the same wait.
    struct Case {
        const char* domain;
        int result;
        const char* reason;
        // The defaults suit a record that arrives and a mechanism question that does not. Rows
        // that differ name their own waits.
        int recordWaitMs = kAnsweredWaitMs;
        int queryWaitMs = kSilentWaitMs;
    };
    // The mxa.test row needs the longer query wait because its MX answer must arrive within the
    // same wait that the silent A question then uses up. For inc.test the reason names a.test,
    // which shows that the failure inside an include reaches the outer result. silent.test
    // shortens the record wait, as there the policy itself is what never comes.
    const Case cases[] = {
        {"mx.test", kSpfUnknown, "The DNS query for mx.test (MX) was not answered (Timed Out)"},
        {"mxa.test", kSpfUnknown, "The DNS query for mail.mxa.test (A) was not answered (Timed Out)", kAnsweredWaitMs,
         kSharedWaitMs},
        {"a.test", kSpfUnknown, "The DNS query for a.test (A) was not answered (Timed Out)"},
        {"exists.test", kSpfUnknown, "The DNS query for 192.0.2.10.x.test (A) was not answered (Timed Out)"},
        {"ptr.test", kSpfUnknown, "The DNS query for 10.2.0.192.in-addr.arpa (PTR) was not answered (Timed Out)"},
        {"inc.test", kSpfUnknown, "The DNS query for a.test (A) was not answered (Timed Out)"},
        // An explanation that does not come only stays empty.
        {"exp.test", kSpfFail, ""},
        {"silent.test", kSpfUnknown, "SPF not supported (the silent.test TXT record does not exist).", kSilentWaitMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        SpfContext context = NewContext(dns.address(), std::string("bob@") + c.domain, "192.0.2.10");
        context.recordWaitMs = c.recordWaitMs;
        context.queryWaitMs = c.queryWaitMs;
        EXPECT_EQ(CheckSpf(context), c.result) << context.evaluationLog;
        EXPECT_EQ(context.reason, c.reason);
        EXPECT_EQ(context.explanation, "");
    }

    // The macro letter p gives up at the first reverse name whose address
    // does not come, rather than wait once for each.
    dns.Clear();
    dns.Answer("10.2.0.192.in-addr.arpa", 12, {S::Ptr("slow.test"), S::Ptr("fast.test")});
    dns.Silence("slow.test", 1);
    // fast.test does hold the client's address, so going on to the second reverse name would
    // expand the macro to fast.test instead of nothing.
    dns.Answer("fast.test", 1, {S::A("192.0.2.10")});
    SpfContext macro = NewContext(dns.address(), "bob@example.test", "192.0.2.10");
    macro.queryWaitMs = kSharedWaitMs;
    macro.ipNumber = 0xC000020A;
    std::string expanded = "old";
    EXPECT_EQ(ExpandSpfMacro("%{p}", expanded, macro), 1);
    EXPECT_EQ(expanded, "");
    // One PTR question and one A question for slow.test. The count starts again at Clear(), so the
    // questions of the loop above are not in it.
    EXPECT_EQ(dns.questions(), 2);

    // A name that cannot be asked at all counts as unanswered too.
    dns.Answer("longlabel.test", 16, {S::Txt("v=spf1 a:" + std::string(70, 'x') + ".test -all")});
    // The label of 70 characters is over the 63 that DNS allows, so no query can be formed for the
    // a term.
    SpfContext context = NewContext(dns.address(), "bob@longlabel.test", "192.0.2.10");
    EXPECT_EQ(CheckSpf(context), kSpfUnknown);
    EXPECT_NE(context.reason.find("was not answered (Invalid DNS query name"), std::string::npos) << context.reason;
}

TEST(Spf, AliasChainsEndAfterTenQuestions) {
    ScriptedDnsServer dns;
    std::string error;
    ASSERT_TRUE(dns.Start(&error)) << error;
    // Names the chain's links, so that link(3) is c3.test.
    auto link = [](int i) { return "c" + std::to_string(i) + ".test"; };
    // c0 -> c1 -> ... -> c11, one link per reply; c11 has the record.
    for (int i = 0; i < 11; ++i) {
        dns.Answer(link(i), 16, {ScriptedDnsServer::Cname(link(i + 1))});
        // The same chain exists for both types: TXT for GetSpfRecord and A for the a mechanism at
        // the end of the test.
        dns.Answer(link(i), 1, {ScriptedDnsServer::Cname(link(i + 1))});
    }
    dns.Answer(link(11), 16, {ScriptedDnsServer::Txt("v=spf1 +all")});
    dns.Answer(link(11), 1, {ScriptedDnsServer::A("192.0.2.10")});

    std::string domain = link(0), record, reason;
    // domain is both input and output: it goes in as the name to ask for and comes back as the
    // name reached. The ten questions are c0 to c9, and the alias in the last reply, to c10, is
    // not followed, so c9.test is the name reported.
    EXPECT_EQ(GetSpfRecord(domain, record, reason, dns.address(), kAnsweredWaitMs), 0);
    EXPECT_EQ(reason, "SPF not supported (the c9.test TXT record does not exist).");
    EXPECT_EQ(domain, "c9.test");
    EXPECT_EQ(dns.questions(), 10);

    // Two links fewer and the record is reached, its name in the domain.
    domain = link(2);
    // From c2 the questions are c2 to c11, again ten, and the tenth brings the record. This is the
    // longest chain that still succeeds.
    EXPECT_EQ(GetSpfRecord(domain, record, reason, dns.address(), kAnsweredWaitMs), 1);
    EXPECT_EQ(record, "v=spf1 +all");
    EXPECT_EQ(domain, "c11.test");

    // The a mechanism follows at most ten questions as well.
    dns.Answer("far.test", 16, {ScriptedDnsServer::Txt("v=spf1 a:c0.test a:c2.test -all")});
    SpfContext context = NewContext(dns.address(), "bob@far.test", "192.0.2.10");
    EXPECT_EQ(CheckSpf(context), kSpfPass);
    // A chain that is too long counts as no match and not as an unanswered query, so the
    // evaluation goes on to the next term instead of ending in UNKNOWN.
    EXPECT_NE(context.evaluationLog.find("Testing 'a:c0.test' on IP=192.0.2.10, target domain c0.test, CIDR 32, "
                                         "default=PASS.  No match.\r\n"),
              std::string::npos)
        << context.evaluationLog;
}
