#pragma once
// Puts Mailvet.CFG's process-wide settings back to the values a service
// starts with, for tests that read or store the file.
#include "message/mailvet_cfg.h"

inline void ResetMailvetSettings() {
    auto& g = MailvetSettings();
    g.WAITFORMAIL = 5000;
    g.WAITFORTHREADS = 1500;
    g.WAITBETWEENTHREADS = 1;
    g.updateIntervalSeconds = 86400;
    g.AVGUPDATE = 1;
    g.INVITEFIX = g.POSTINIFIX = g.AUTOREVIEW = g.WINSOCKCLEANUP = 0;
    g.HomeRegion = 3;
    g.ENVELOPEWAIT = 60;
    g.StartupConfigDone = 0;
    g.ClearBanCharsets();
    g.AVGUPDATESERVER.Set("");
    g.AVGUPDATEPORT = 25;
}
