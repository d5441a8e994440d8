#include "message/dispatch_state.h"

DispatchState& Dispatch() {
    static DispatchState* state = new DispatchState();
    return *state;
}

void WaitForRoom(std::uint64_t bytes) {
    auto& d = Dispatch();
    std::uint64_t wanted = d.roomWanted.load();
    while (wanted < bytes && !d.roomWanted.compare_exchange_weak(wanted, bytes)) {
    }
    d.waitingForRoom = 1;
}
