#include "app/zema/common/thread_log_context.h"

#include <pthread.h>

#include <memory>

namespace zem::zema {

namespace {

thread_local std::unique_ptr<ThreadLogContext> current;

}  // namespace

void SetThreadLogContext(const std::string& name) {
    auto context = std::make_unique<ThreadLogContext>();
    context->threadId = static_cast<uint64_t>(pthread_self());
    context->name = name;
    context->tag = "ZEMA[" + name + ":" + std::to_string(context->threadId) + "]";
    current = std::move(context);
}

const ThreadLogContext* GetThreadLogContext() {
    return current.get();
}

}  // namespace zem::zema
