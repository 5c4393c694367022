#include "framework/util/helper_pids.h"

#include <signal.h>

#include <atomic>

namespace Util {
namespace {

constexpr int kMaxHelpers = 32;
std::atomic<pid_t> g_helpers[kMaxHelpers];

}  // namespace

void RegisterHelperPid(pid_t pid) {
    if (pid <= 0) return;
    // Once only: a pid kept twice would outlive its one unregistration.
    for (std::atomic<pid_t>& slot : g_helpers) {
        if (slot.load() == pid) return;
    }
    for (std::atomic<pid_t>& slot : g_helpers) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

void UnregisterHelperPid(pid_t pid) {
    if (pid <= 0) return;
    for (std::atomic<pid_t>& slot : g_helpers) {
        pid_t expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

void KillRegisteredHelpers() {
    for (std::atomic<pid_t>& slot : g_helpers) {
        const pid_t pid = slot.exchange(0);
        if (pid <= 0) continue;
        // The helper leads its own group (helper_process.h): what it started goes with it.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
}

}  // namespace Util
