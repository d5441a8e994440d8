#include "message/worker.h"
#include "pipeline/pipeline.h"
#include "platform/signals.h"
#include "service/dispatch.h"

int main() {
    Dispatch().ServiceRunning = 1;
    platform::WatchControlSignals([](int control) {
        if (control == platform::kControlStop) Dispatch().ServiceRunning = 0;
    });
    InstallPipeline();
    return RunMessageProcessor() == 1 ? 1 : 0;
}
