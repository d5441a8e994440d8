/*
 * Holds the process-wide engine host and instance factory, each behind its own mutex, and picks
 * which engine opens an instance.
 */
#include "engines/antivirus.h"

#include <mutex>

// The libclamav engine, in clamav_engine.cpp.
int OpenClamAvInstance(std::unique_ptr<AvInstance>* instance);

// The host as set, for the engine in clamav_engine.cpp.
std::shared_ptr<const AvEngineHost> CurrentAvEngineHost();

namespace {

std::mutex g_factoryMutex;
AvInstanceFactory g_factory;

std::mutex g_hostMutex;
// Starts as an empty host and is never null, so callers test only the callbacks inside it.
std::shared_ptr<const AvEngineHost> g_host = std::make_shared<AvEngineHost>();

}  // namespace

void SetAvEngineHost(AvEngineHost host) {
    auto fresh = std::make_shared<const AvEngineHost>(std::move(host));
    std::lock_guard<std::mutex> lock(g_hostMutex);
    // Swapped whole, never edited in place: a scan holding the earlier pointer keeps a complete
    // host.
    g_host = std::move(fresh);
}

std::shared_ptr<const AvEngineHost> CurrentAvEngineHost() {
    std::lock_guard<std::mutex> lock(g_hostMutex);
    return g_host;
}

void SetAvInstanceFactory(AvInstanceFactory factory) {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_factory = std::move(factory);
}

int OpenAvInstance(std::unique_ptr<AvInstance>* instance) {
    AvInstanceFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        // Copied so that the factory runs unlocked; it may then call SetAvInstanceFactory without
        // deadlock.
        factory = g_factory;
    }
    return factory ? factory(instance) : OpenClamAvInstance(instance);
}
