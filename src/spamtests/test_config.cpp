/*
 * Supplies the test stages with the path of global.CFG, a warning tied to the configuration line
 * of a test, and the DNS server for a message.
 */
#include "spamtests/test_config.h"

#include "message/config_file.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/process_wide.h"

namespace {

constexpr LogKind kCfgLine = kLogSpam | kSortLine;

}  // namespace

std::string GlobalCfgPath() { return ProductPath("global.CFG"); }

void ReportTestFile(const TestDefinition& t, int level, const std::string& text, const std::string& path) {
    ConfigPlace place(GlobalCfgPath(), t.definedAt, t.definition);
    ConfigWarning(ConfigLogWriter::kLog, kCfgLine, level, "%s%s", text.c_str(),
                  path.empty() ? "" : OpenFailure(path).c_str());
}

std::string MessageDnsServer(const SpamTestSettings& spam) {
    // An empty setting counts as not configured, and the mail server's value is then used.
    const std::string& own = spam.DnsServer;
    return own.empty() ? MailServer().DnsServer.Get() : own;
}
