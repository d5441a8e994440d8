#include "pipeline/message_context.h"
#include "platform/clock.h"
#include "spamtests/work_clock.h"

void ResumeWorkClock() { Ctx().worker.workClockMark = platform::TickMs(); }

void PauseWorkClock() {
    auto& w = Ctx().worker;
    w.workTime += platform::TickMs() - w.workClockMark;
}
