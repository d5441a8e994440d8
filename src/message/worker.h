#pragma once
// The worker: one message pair at a time on one of the pool's threads. It
// takes over its start arguments, reads every configuration file again, and
// runs the message through the pipeline under an exception guard.
#include <optional>
#include <string>

#include "message/dispatch_state.h"
#include "message/message_end.h"
#include "platform/file_stamp.h"

// The start argument of a worker's message.
struct WorkerArguments {
    int argumentCount = 2;
    std::string imagePath;
    std::string dataPath;
    // The claimed envelope, spelled as in the folder; may be empty.
    std::string envelopePath;
    // The claimed data file's identity (see MessagePaths::dataIdentity).
    std::optional<platform::FileIdentity> dataIdentity;
};

// One message from claim to hand-back, on the calling pool thread (which
// raised ActiveWorkerCount for it). Lowers the count exactly once on every way
// out, and leaves the thread ready for its next message.
void ProcessOneMessage(WorkerArguments* arguments);
