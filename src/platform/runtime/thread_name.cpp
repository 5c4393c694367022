/*
 * Wraps the pthread naming calls for the calling thread.
 */
#include "platform/runtime/thread_name.h"

#include <pthread.h>

namespace zem {

namespace {
constexpr size_t kMaxName = 15;  // the kernel's limit, without the terminating NUL
}

bool SetCurrentThreadName(const std::string& name) {
    // pthread_setname_np refuses a longer name instead of shortening it, so the cut comes first.
    std::string cut = name.substr(0, kMaxName);
    return pthread_setname_np(pthread_self(), cut.c_str()) == 0;
}

std::string GetCurrentThreadName() {
    char buf[kMaxName + 1] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) != 0) return std::string();
    return std::string(buf);
}

}  // namespace zem
