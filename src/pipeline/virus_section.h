#pragma once
// The virus section: runs the message scan and turns its VirusResultCode
// into the final action, log lines, the virus header and notifications.
struct MessageContext;

void RunVirusSection(MessageContext& ctx);
