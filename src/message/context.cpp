/*
 * Gives each thread its own MessageCore, built on first use by a replaceable process-wide maker.
 */
#include "message/context.h"

#include <atomic>

namespace {
thread_local std::unique_ptr<MessageCore> t_context;

std::unique_ptr<MessageCore> MakeBareCore() { return std::make_unique<MessageCore>(); }

std::atomic<ContextMaker> g_maker{&MakeBareCore};

std::unique_ptr<MessageCore> MakeContext() { return g_maker.load(std::memory_order_acquire)(); }
}  // namespace

bool SetContextMaker(ContextMaker maker) {
    // Contexts that already exist keep what the earlier maker built.
    g_maker.store(maker, std::memory_order_release);
    return true;
}

MessageCore& Core() {
    if (!t_context) t_context = MakeContext();
    return *t_context;
}

// References obtained from Core() earlier on this thread dangle after this.
void ResetContext() { t_context = MakeContext(); }

ScopedContext::ScopedContext() : saved_(std::move(t_context)) { t_context = MakeContext(); }

// Where the thread had no context before, this restores null and the next Core() builds one.
ScopedContext::~ScopedContext() { t_context = std::move(saved_); }
