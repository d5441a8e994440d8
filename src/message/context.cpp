#include "message/context.h"

namespace {
thread_local std::unique_ptr<MessageContext> t_context;
}

MessageContext& Ctx() {
    if (!t_context) t_context = std::make_unique<MessageContext>();
    return *t_context;
}

MessageCore& Core() { return Ctx(); }

void ResetContext() { t_context = std::make_unique<MessageContext>(); }

ScopedContext::ScopedContext() : saved_(std::move(t_context)) { t_context = std::make_unique<MessageContext>(); }

ScopedContext::~ScopedContext() { t_context = std::move(saved_); }
