#include "virus/engine_host.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "engines/antivirus.h"
#include "message/context.h"
#include "message/decode_budget.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "platform/fs.h"
#include "spool/spool_names.h"

namespace {

constexpr LogKind kEngineLine = kLogVirus | kSortLine;

// The calling thread's message: its work folder and its decoding budget.
// Without a message (the database probe), the work folder of the spool. The
// engine asks through the host set once for the process, so the message is
// the one of the thread that called it.
AvScanPlace MessagePlace() {
    const auto& core = Core();
    AvScanPlace place;
    const std::int64_t mb = std::min(core.settings.MAXDECODEDMB, kMaxDecodeBudgetMb);
    place.maxBytes = static_cast<std::uint64_t>(mb > 0 ? mb << 20 : kDecodeBudgetFloor);
    place.forMessage = !core.paths.dataPath.empty();
    std::string parent;
    if (place.forMessage) {
        // One folder for every worker: the engine is compiled with its path.
        parent = spool::SharedWorkFolderOf(platform::DirName(core.paths.dataPath));
    } else if (const std::string proc = MailServer().ProcDirectory.Get(); !proc.empty()) {
        parent = spool::WorkFolderIn(proc);
    }
    if (!parent.empty()) place.tempFolder = spool::EngineTempFolderIn(parent);
    return place;
}

// Once the budget is spent, further unpacked files are passed over
// unscanned, as the decoders write no more of the message.
bool GrantUnpacked(std::uint64_t bytes, const char* fileName) {
    MessageCore& core = Core();
    const std::int64_t limit = DecodeBudgetLimit(core);
    if (GrantDecodedBytes(core.decodeBudget, bytes) >= bytes) return true;
    if (TakeDecodeBudgetReport(core.decodeBudget))
        LogVirusMessage(kEngineLine, LOG_WARNING,
                        "Decoding limit of %lld bytes for this message reached in the built-in engine (%s); "
                        "nothing more it unpacks is scanned.",
                        static_cast<long long>(limit), fileName ? fileName : "an unnamed file");
    return false;
}

}  // namespace

void ConnectAvEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        AvEngineHost host;
        host.report = [](int level, const std::string& text) {
            LogVirusMessage(kEngineLine, level, "%s", text.c_str());
        };
        host.place = MessagePlace;
        host.unpacking = GrantUnpacked;
        SetAvEngineHost(std::move(host));
    });
}
