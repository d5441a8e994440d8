// The spam tests' calls that the final stage and the virus scan still make
// without the message's state: each takes the calling thread's message and
// hands its parts to the call that takes them.
#include "pipeline/message_context.h"
#include "spamtests/commtouch.h"
#include "spamtests/dnsbl.h"
#include "spamtests/domain_lookups.h"
#include "spamtests/external_tests.h"
#include "spamtests/snf.h"
#include "spamtests/test_config.h"

CommtouchResultMask ClassifyMessageOnce() {
    MessageContext& c = Ctx();
    return ClassifyMessageOnce(c.commtouch, c.env, c.paths.dataPath);
}
