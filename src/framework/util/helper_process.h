// The agent's long-lived helpers (the switch helper, the host-management helper, the discovery
// helper, the capture proxy, and the capture tools of a running capture): started so that none
// outlives the agent, however the agent ends, and ended whole, with whatever they started.
//
// A helper leads a process group of its own and carries the kernel's parent-death signal
// (SIGKILL). That signal follows the thread that started the helper, not the process, so every
// helper is started from one thread kept for the life of the process: a helper started by a worker
// thread that ends early is not killed with it, and one whose agent is killed or crashes is.
// Any thread may call these functions at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Util {

// One helper to start.
struct HelperLaunch {
    // args[0] is the program's path (no PATH search); the whole vector is its argument vector.
    std::vector<std::string> args;
    // "NAME=value" entries; unset: the agent's own environment.
    std::optional<std::vector<std::string>> env;
    // fds[i] becomes descriptor i of the helper (-1: closed); no other descriptor of the agent
    // reaches it. The caller keeps and closes its own descriptors.
    std::vector<int> fds;
};

// Starts the helper in a process group of its own, from the helper-starting thread, with SIGKILL
// as its parent-death signal, and registers its pid for the fatal exit (helper_pids.h). Returns
// once its program has been executed or could not be: 0 with *pid (the caller reaps it, through
// ReapHelperIfEnded or EndHelper, or unregisters it before reaping it itself), or an errno value
// (EINVAL for an empty argument vector or more than 64 descriptors, the start's own error
// otherwise). The wait is bounded: ETIMEDOUT when the start has not happened within 10 s (an exec
// before it hangs), ECANCELED at the agent's shutdown; a helper that starts after its caller gave
// up is ended at once. The caller may close its descriptors as soon as this returns.
int StartHelper(const HelperLaunch& launch, pid_t* pid);

// Sends `signo` to the helper's whole group (its process group id is its pid). Nothing for pid <= 0.
void SignalHelper(pid_t pid, int signo);

// Whether the helper `pid` (a child of this process) has ended. When it has, whatever is left of its
// group gets SIGKILL (a grandchild that ignored the helper's stop) while the helper's zombie still
// holds the group's id, and the helper is reaped, after UnregisterHelperPid (helper_pids.h). True
// also for pid <= 0 and for a pid that is no child of ours (reaped already).
bool ReapHelperIfEnded(pid_t pid);

// How EndHelper left the helper.
enum class HelperEnd {
    NotRunning,  // it had ended already (reaped now, its group killed)
    Ended,       // it ended on SIGTERM within the grace (the rest of its group killed)
    Killed,      // it was still there after the grace and was killed
    Left,        // even SIGKILL did not end it within two seconds (not reaped)
};

// Ends the helper `pid` and its whole group: SIGTERM to the group, up to `grace` for the helper to
// end, then SIGKILL to whatever is left of the group; a stopped (frozen) helper is ended by the
// SIGKILL. A grace of zero sends SIGKILL at once. The helper is reaped (after UnregisterHelperPid).
// Logs nothing: the caller says what it ended. Bounded: grace plus two seconds at most.
HelperEnd EndHelper(pid_t pid, std::chrono::milliseconds grace);

// The word for an end in log lines: "not running", "ended", "killed", "left running".
const char* HelperEndText(HelperEnd end);

}  // namespace Util
