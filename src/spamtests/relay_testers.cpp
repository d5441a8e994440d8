// What the probes of open-relay testing services look like. A message that
// matches any entry fires the probes tests. This table is the one place to
// change when a service changes its probes.
#include <string_view>

#include "message/log.h"
#include "message/state/envelope_state.h"
#include "message/strings.h"
#include "spamtests/relay_testers.h"

namespace {

struct RelayTesterTable {
    std::string_view heloNames[3];             // the whole HELO name
    std::string_view heloPrefix;               // the HELO name's start
    std::string_view senderAddresses[2];       // the whole MAIL FROM
    std::string_view senderPrefixes[3];        // MAIL FROM's start
    std::string_view mailerHeaderPrefix;       // anywhere in the header text
    std::string_view recipientAddresses[2];    // within a recipient address
    std::string_view recipientLocalPrefix;     // a recipient address's start ...
    std::string_view recipientDomain;          // ... together with this, exact case
};

constexpr RelayTesterTable kRelayTesters = {
    {"relay-test.mail-abuse.org", "relaytest.ordb.org", "rt.njabl.org"},
    "relaytest.",
    {"relaytest@ordb.org", "relay-test@mail-abuse.org"},
    {"relaytest@", "relay-test@", "rtest-"},
    "X-Mailer: Open Relay Tester",
    {"listme@listme.dsbl.org", "relaytest@ordb.org"},
    "relaytest",
    "@relays.ordb.org",
};

}  // namespace

int IsRelayTester(const EnvelopeInfo& env) {
    const RelayTesterTable& k = kRelayTesters;
    for (std::string_view name : k.heloNames)
        if (EqualsNoCase(env.helo, name)) return 1;
    if (StartsWithNoCase(env.helo, k.heloPrefix)) return 1;
    for (std::string_view address : k.senderAddresses)
        if (EqualsNoCase(env.mailFrom, address)) return 1;
    for (std::string_view prefix : k.senderPrefixes)
        if (StartsWithNoCase(env.mailFrom, prefix)) return 1;
    if (FindNoCase(env.headerText, k.mailerHeaderPrefix) != std::string::npos) return 1;
    for (const RecipientEntry& r : env.recipients) {
        for (std::string_view address : k.recipientAddresses)
            if (FindNoCase(r.address, address) != std::string::npos) return 1;
        if (StartsWithNoCase(r.address, k.recipientLocalPrefix) &&
            r.address.find(k.recipientDomain) != std::string::npos)
            return 1;
    }
    return 0;
}
