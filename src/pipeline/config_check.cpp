#include "pipeline/config_check.h"

#include "base/format.h"
#include "message/config_file.h"
#include "message/context.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/process_wide.h"
#include "message/worker.h"
#include "pipeline/confirm.h"
#include "pipeline/hijack.h"
#include "platform/fs.h"
#include "spamtests/action_files.h"
#include "spamtests/spam_run.h"
#include "spamtests/spamward_cfg.h"
#include "virus/virus_cfg.h"

namespace {

// A file without which a component is off.
void ReportMissing(const char* name, const char* what) {
    const std::string path = ProductPath(name);
    ConfigNotice(Format("%s %s: %s", path.c_str(), platform::Exists(path) ? "cannot be read" : "does not exist", what));
}

}  // namespace

std::vector<std::string> CheckConfigurationFiles() {
    std::vector<std::string> warnings;
    ConfigWarningCollector collect(warnings);
    // The readers change nothing but the logs they write to, so until the
    // first message the service runs as if the check had not read anything.
    // Its lines are written with log settings of its own, which reach no log.
    ScopedContext scoped;
    LoggingState& log = Core().log;
    log.quiet = true;
    CheckMailConfigXml();
    const GlobalCfgValues global = ReadSpamWardConfig(ProductPath("global.CFG"), log);
    if (global.read && !global.tableFailed) {
        CheckTestFiles(global.table);
        CheckActionFiles(global.table);
    } else if (!global.read) {
        ReportMissing("global.CFG", "spam tests are off");
    }
    if (!ReadVirusConfig(ProductPath("Virus.CFG"), log).read) ReportMissing("Virus.CFG", "virus scanning is off");
    ReadHijackConfig(ProductPath("Hijack.CFG"), log);
    ReadConfirmConfig(ProductPath("Confirm.CFG"), log);
    return warnings;
}
