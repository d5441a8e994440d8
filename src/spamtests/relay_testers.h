#pragma once
// What the probes of open-relay testing services look like.

struct EnvelopeInfo;

// 1 when the message comes from a known open-relay testing service, else 0.
int IsRelayTester(const EnvelopeInfo& env);
