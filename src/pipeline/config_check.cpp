#include "pipeline/config_check.h"

#include "base/format.h"
#include "message/config_file.h"
#include "pipeline/message_context.h"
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

// The process-wide values that the readers write. The check puts them back
// as they were, so that until the first message the service runs as if the
// check had not read anything.
struct ProcessValues {
    ProcessValues() { Take(); }
    ~ProcessValues() { Put(); }
    void Take() {
        auto& log = LogSettings();
        spamLogPath = log.spamLogPath.Get();
        hijackLogPath = log.hijackLogPath.Get();
        confirmLogPath = log.confirmLogPath.Get();
        hijackLevel = log.hijackLevel;
        confirmLevel = log.confirmLevel;
        eventLog = log.EVENTLOG;
        dnsServer = MailServer().DnsServer.Get();
        spamDaisyChain = SpamWardProcess().DAISYCHAIN.Get();
        looseHeaders = SpamWardProcess().LOOSENSPAMHEADERS;
        virusDaisyChain = VirusProcess().DAISYCHAIN.Get();
        builtinScanner = VirusProcess().BUILTINSCANNER;
        statisticsOn = Dispatch().StatisticsOn;
    }
    void Put() const {
        auto& log = LogSettings();
        log.spamLogPath.Set(spamLogPath);
        log.hijackLogPath.Set(hijackLogPath);
        log.confirmLogPath.Set(confirmLogPath);
        log.hijackLevel = hijackLevel;
        log.confirmLevel = confirmLevel;
        log.EVENTLOG = eventLog;
        MailServer().DnsServer.Set(dnsServer);
        SpamWardProcess().DAISYCHAIN.Set(spamDaisyChain);
        SpamWardProcess().LOOSENSPAMHEADERS = looseHeaders;
        VirusProcess().DAISYCHAIN.Set(virusDaisyChain);
        VirusProcess().BUILTINSCANNER = builtinScanner;
        Dispatch().StatisticsOn = statisticsOn;
    }
    std::string spamLogPath, hijackLogPath, confirmLogPath, dnsServer, spamDaisyChain, virusDaisyChain;
    int hijackLevel = 0, confirmLevel = 0, eventLog = 0, looseHeaders = 0, builtinScanner = 0, statisticsOn = 0;
};

// A file without which a component is off.
void ReportMissing(const char* name, const char* what) {
    const std::string path = ProductPath(name);
    ConfigNotice(Format("%s %s: %s", path.c_str(), platform::Exists(path) ? "cannot be read" : "does not exist", what));
}

}  // namespace

std::vector<std::string> CheckConfigurationFiles() {
    std::vector<std::string> warnings;
    ConfigWarningCollector collect(warnings);
    const ProcessValues saved;
    {
        // A message's context of its own, whose lines reach no log.
        ScopedContext scoped;
        MessageContext& c = Ctx();
        c.log.quiet = true;
        CheckMailConfigXml();
        if (LoadSpamWardConfig(SpamRun{c, c.testRun, c.spam, c.hops, c.commtouch})) {
            CheckTestFiles(c.testRun.table);
            CheckActionFiles(c.testRun.table);
        } else if (!c.testRun.tableFailed) {
            ReportMissing("global.CFG", "spam tests are off");
        }
        if (!LoadVirusConfig(c, c.virus, c.spam)) ReportMissing("Virus.CFG", "virus scanning is off");
        LoadHijackConfig(c);
        LoadConfirmConfig(c.confirm);
    }
    return warnings;
}
