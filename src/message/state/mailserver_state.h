#pragma once

// Switches of global.CFG that govern the mail-server look-ups of a message;
// that file's reader sets them.
struct MailServerSwitches {
    int SMDOMAINFWD = 0;    // "SMDOMAINFWD INCOMING": forwarded domains count as local
    int AUTOWHITELIST = 0;  // address books and trusted senders are checked
};
