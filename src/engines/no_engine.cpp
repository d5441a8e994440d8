// Where libclamav cannot be linked (the Windows build) there is no built-in
// engine: opening an instance fails as a library error, so every message
// meets the failed-instance path and the version probe finds no library.
#include "engines/antivirus.h"

int OpenClamAvInstance(std::unique_ptr<AvInstance>* instance) {
    instance->reset();
    return kAvLibraryError;
}

std::string AvErrorText(int) { return "this build has no built-in anti-virus engine"; }
