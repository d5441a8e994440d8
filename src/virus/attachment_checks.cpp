#include "virus/attachment_checks.h"

#include <string>

#include "message/log.h"

int CheckAttachment(std::string_view /*extension*/, std::string_view path, std::string_view /*name*/) {
    std::string p(path);
    LogVirusMessage(kLogVirus | kSortLine, LOG_DEBUG,
                    "File checks by name, extension and content are not available; %s not checked.", p.c_str());
    return 0;
}
