#pragma once
// The work clock keeps DNS waits out of a message's work time. The look-ups
// that wait on DNS pause it before each query and resume it after the answer
// or the time-out; the final stage does not pause it around the calls it
// makes (RunDnsblTests does the same).
#include "message/state/worker_state.h"

void ResumeWorkClock(WorkerState& worker);
void PauseWorkClock(WorkerState& worker);
