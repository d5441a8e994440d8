// Feeds arbitrary datagrams to the reply parser. Besides the sanitizers'
// checks it stops on any broken limit of the parsed result.
#include <cstddef>
#include <cstdint>

#include "dns/dns_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DnsClient client;
    client.ParseAnswer(data, size);
    if (client.recordCount < 0 || client.recordCount > static_cast<int>(kDnsMaxRecords)) __builtin_trap();
    if (client.answerCount > static_cast<int>(kDnsMaxRecords) || client.answerQuestionName.size() > 255)
        __builtin_trap();
    for (int i = 0; i < client.recordCount; ++i) {
        const DnsRecord& r = client.records[static_cast<std::size_t>(i)];
        if (r.text.size() > kDnsTextMax || r.text2.size() > kDnsTextMax || r.owner.size() > kDnsTextMax ||
            r.owner.empty())
            __builtin_trap();
    }
    return 0;
}
