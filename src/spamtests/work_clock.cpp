/*
 * Adds the ticks between a resume and the following pause to workTime.
 */
#include "spamtests/work_clock.h"

#include "platform/clock.h"

void ResumeWorkClock(WorkerState& worker) { worker.workClockMark = platform::TickMs(); }

void PauseWorkClock(WorkerState& worker) { worker.workTime += platform::TickMs() - worker.workClockMark; }
