#include "virus/tnef.h"

#include <string>

#include "message/log.h"

void ReadTnef(std::string_view path) {
    std::string p(path);
    LogVirusMessage(kLogVirus | kSortLine, LOG_LOW,
                    "TNEF streams are not unpacked; attachments inside %s are scanned only as part of it.", p.c_str());
}
