/*
 * Starts and stops the SNF engine and examines one message at a time, reaching the engine through
 * the function pointers in g_snf, which SetSnfEngineCalls replaces as a whole. An examination
 * begins a scan on the text, asks about the address, fetches the result and then ends the scan.
 * The three numbers go back through reference parameters, while the header text stays in the
 * message's CommtouchState, where SnfHeaderText reads it.
 */
#include "spamtests/snf.h"

#include <algorithm>
#include <climits>

#include "engines/snf_engine.h"
#include "message/log.h"
#include "platform/file_cache.h"
#include "platform/fs.h"
#include "spamtests/addresses.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;

SnfEngineCalls g_snf;

}  // namespace

SnfEngineCalls::SnfEngineCalls()
    : start(SnfStartEngine),
      stop(SnfStopEngine),
      scanBegin(SnfScanBegin),
      scanCheck(SnfScanCheck),
      ipTest(SnfIpTest),
      ipReputation(SnfIpReputation),
      scanResult(SnfScanResult),
      scanEnd(SnfScanEnd) {}

void SetSnfEngineCalls(const SnfEngineCalls& calls) { g_snf = calls; }

std::string SnfConfigPath(const std::string& installFolder) {
    // Looked up on every pass of the service while the engine is not started:
    // spelled as the product folder is, and kept per folder stamp.
    return platform::ResolveCached(platform::JoinPath(installFolder, "Mailvet", "scanners", "SNF", "snf_engine.xml"));
}

bool StartSnfEngine(const std::string& installFolder) {
    return g_snf.start(SnfConfigPath(installFolder).c_str()) != 0;
}

void StopSnfEngine() { g_snf.stop(); }

bool SNIFERTEST(CommtouchState& commtouch, const std::string& scanName, std::string_view text, std::size_t length,
                const std::string& ip, std::int32_t& scanResult, std::int32_t& ipResult, double& reputation) {
    LogMessage(kLine, LOG_DEBUG, "SNIFERTEST is called");
    // The smallest of the three limits keeps the engine within the text and makes the cast to int
    // lossless.
    const int scanLength = static_cast<int>(std::min<std::size_t>({length, text.size(), INT_MAX}));
    const int scan = g_snf.scanBegin(text.data(), scanLength, scanName.c_str(), kSnfScanSetup);
    LogMessage(kLine, LOG_DEBUG, "SNF: Scan Handle: = %d", scan);
    if (scan == 0) {
        // Nothing is asked of the engine without a scan, and the outputs keep
        // the values that fire no test.
        LogMessage(kLine, LOG_DEBUG, "SNF: The scan could not be started; the message is not examined");
        scanResult = -1;
        ipResult = -1;
        reputation = 0;
        return false;
    }
    // The value of this check goes only to the log and does not steer what follows.
    LogMessage(kLine, LOG_DEBUG, "SNF: GetScanResult = %d", g_snf.scanCheck(scan));
    const std::uint32_t address = IpToInt(ip);
    // Logged as signed, so an address with its top bit set appears as a negative number.
    LogMessage(kLine, LOG_DEBUG, "SNF: Ip int value [%d]", static_cast<std::int32_t>(address));
    ipResult = g_snf.ipTest(address);
    LogMessage(kLine, LOG_DEBUG, "SNF: ipTest Result = %d", ipResult);
    reputation = g_snf.ipReputation(address);
    LogMessage(kLine, LOG_DEBUG, "SNF: IPReptuation Result = %f", reputation);
    const char* header = nullptr;
    int headerLength = 0;
    const int result = g_snf.scanResult(scan, &header, &headerLength);
    // The text is copied while the scan is still open, so the kept string does not depend on the
    // engine's buffer after scanEnd. Without a header, snfHeader keeps what it held before.
    if (header && headerLength > 0) {
        auto& kept = commtouch.snfHeader;
        kept.assign(header, std::min<std::size_t>(static_cast<std::size_t>(headerLength), kSnfMaxHeaderText));
        LogMessage(kLine, LOG_DEBUG, "SNF X-Header: %s", kept.c_str());
    }
    g_snf.scanEnd(scan);
    scanResult = result;
    return true;
}

std::string SnfHeaderText(const CommtouchState& commtouch) { return commtouch.snfHeader; }
