#include "virus/mime_walk.h"

#include "message/context.h"
#include "message/log.h"
#include "virus/line_reader.h"

void DOMIME(const std::string& /*scanFolder*/, int /*depth*/) {
    LogVirusMessage(kLogVirus | kSortLine, LOG_LOW,
                    "MIME parts are not decoded; the message's parts are not written for scanning.");
    std::string line;
    auto& scan = Ctx().virus.scan;
    while (LineReaderReadLine(line, 1023)) ++scan.lineCounter;
    ++scan.lineCounter;
}
