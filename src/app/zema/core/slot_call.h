// The calls of the application's slots (ZemaAppSlots): an empty slot logs once per process
// that its component is not built and stands for success. Internal to app/zema/core.
#pragma once

#include <functional>
#include <utility>

namespace zem::Korvel {

// Logs once per process and name that `what` is not built yet.
void LogMissingOnce(const char* what);

template <typename R, typename... Args, typename... Call>
R CallSlot(const std::function<R(Args...)>& slot, const char* what, R missing, Call&&... args) {
    if (!slot) {
        LogMissingOnce(what);
        return missing;
    }
    return slot(std::forward<Call>(args)...);
}

template <typename... Args, typename... Call>
void CallSlot(const std::function<void(Args...)>& slot, const char* what, Call&&... args) {
    if (!slot) {
        LogMissingOnce(what);
        return;
    }
    slot(std::forward<Call>(args)...);
}

}  // namespace zem::Korvel
