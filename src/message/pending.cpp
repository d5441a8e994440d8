/*
 * Reads the spool root from the environment, builds the proc path under it and derives the message
 * id from the data path; the other functions return fixed values or do nothing.
 */
#include "message/pending.h"
#include "message/context.h"
#include "message/worker.h"
#include "platform/fs.h"
#include <cstdlib>
void SetupTempLogs(const std::string&) {}
void ConcatenateLogs() {}
int ReportEventText() { return 0; }
static std::string g_spool;
int SetMessagePaths(const std::string& dataPath) {
    std::string base = platform::BaseName(dataPath);
    // Cuts at the last dot, so "a.b.eml" gives "a.b"; a name without a dot stays whole.
    Ctx().paths.messageId = base.substr(0, base.rfind('.'));
    return 1;
}
int ReadEnvelope() { return 0; }
void AddWeightLine() {}
int BeforeHoldMove() { return 0; }
int LoadMailServerInfo() { const char* s = std::getenv("MAILVET_SPOOL"); if (!s) return 1; g_spool = s; return 0; }
std::string ProcDirectory() { return platform::JoinPath(g_spool, "proc"); }
std::string HostName() { return "localhost"; }
std::string DnsServerText() { return "127.0.0.1"; }
void ReportCaughtException(const char*) {}
