#pragma once
// What the probes of open-relay testing services look like.

// 1 when the message comes from a known open-relay testing service, else 0.
int IsRelayTester();
