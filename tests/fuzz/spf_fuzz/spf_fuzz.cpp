// Evaluates arbitrary SPF records and expands arbitrary macro texts. The
// input's lines are: a macro text, the record of the sender's domain f.test,
// then the records of i1.test, i2.test, ... that its includes and redirects
// can name. The scripted DNS server answers them, with a few fixed names for
// the a, mx, ptr, exists and exp= look-ups. Besides the sanitizers' checks it
// stops on any broken limit of the context.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "spamtests/spf.h"
#include "support/scripted_dns_server.h"

namespace {

constexpr int kMaxRecords = 6;

ScriptedDnsServer& Server() {
    static ScriptedDnsServer* server = [] {
        auto* s = new ScriptedDnsServer;
        std::string error;
        if (!s->Start(&error)) {
            std::fprintf(stderr, "spf_fuzz: %s (the target binds port 53 of a loopback address: run as root)\n",
                         error.c_str());
            std::abort();
        }
        return s;
    }();
    return *server;
}

void Check(const SpfContext& c) {
    if (c.evaluationCount < 1 || c.evaluationCount > kSpfMaxEvaluations + 1) __builtin_trap();
    if (c.dnsTermCount > kSpfMaxDnsTerms + 1) __builtin_trap();
    if (c.evaluationLog.size() >= kSpfLogLimit) __builtin_trap();
    if (c.mailFrom.size() > kSpfMailFromMax || c.record.size() > kSpfRecordMax) __builtin_trap();
    for (const std::string* field : {&c.recordDomain, &c.currentDomain, &c.reason, &c.validatedName, &c.explanation})
        if (field->size() > kSpfFieldMax) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using S = ScriptedDnsServer;
    ScriptedDnsServer& dns = Server();
    dns.Clear();
    dns.Answer("a.test", 1, {S::A("192.0.2.10")});
    dns.Answer("b.test", 1, {S::A("198.51.100.1"), S::A("192.0.2.99")});
    dns.Answer("mx.test", 15, {S::Mx(10, "a.test"), S::Mx(20, "b.test")});
    dns.Answer("10.2.0.192.in-addr.arpa", 12, {S::Ptr("b.test"), S::Ptr("a.test")});
    dns.Answer("exp.test", 16, {S::Txt("why %{i} %{S} %{p}")});
    dns.Answer("c.test", 16, {S::Cname("i1.test")});
    dns.Answer("c.test", 1, {S::Cname("a.test")});

    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string macro;
    for (int line = 0; line <= kMaxRecords && !input.empty(); ++line) {
        std::size_t end = input.find('\n');
        std::string text(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (line == 0)
            macro = text;
        else
            dns.Answer(line == 1 ? "f.test" : "i" + std::to_string(line - 1) + ".test", 16, {S::Txt(text)});
    }

    SpfContext context;
    context.HELO = "h.test";
    context.clientIp = "192.0.2.10";
    context.dnsServer = dns.address();
    context.mailFrom = "us\xe9r@f.test";
    context.recordWaitMs = 300;
    context.queryWaitMs = 300;
    const int result = CheckSpf(context);
    if (result < kSpfUnknown || result > kSpfError) __builtin_trap();
    Check(context);

    std::string expanded;
    if (ExpandSpfMacro(macro, expanded, context) == 1 && expanded.size() > kSpfFieldMax) __builtin_trap();
    Check(context);
    return 0;
}
