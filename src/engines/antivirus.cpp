#include "engines/antivirus.h"

#include <mutex>

// The libclamav engine, in clamav_engine.cpp.
int OpenClamAvInstance(std::unique_ptr<AvInstance>* instance);

namespace {

std::mutex g_factoryMutex;
AvInstanceFactory g_factory;

}  // namespace

void SetAvInstanceFactory(AvInstanceFactory factory) {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_factory = std::move(factory);
}

int OpenAvInstance(std::unique_ptr<AvInstance>* instance) {
    AvInstanceFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        factory = g_factory;
    }
    return factory ? factory(instance) : OpenClamAvInstance(instance);
}
