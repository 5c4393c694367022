// The helpers the agent started that must not outlive it. The take-down ends them in order; a
// fatal exit skips the take-down (it ends the process where it stands), so the helpers' process
// ids are also kept here, lock-free, for that exit to end them without taking any lock that a
// stuck thread may hold. Any thread may call these; a registration beyond the table's 32 is
// dropped (the take-down still ends that helper).
#pragma once

#include <sys/types.h>

namespace Util {

// Remembers `pid` (> 0) as a helper of this process (once, however often it is given).
// StartHelper registers every helper it starts.
void RegisterHelperPid(pid_t pid);
// Forgets `pid` once the helper has ended or been ended by its owner; before its owner reaps it,
// since a number still remembered must name a helper that is not reaped yet.
void UnregisterHelperPid(pid_t pid);
// Sends SIGKILL to every helper still remembered, and to its process group, and forgets them;
// for the fatal exit only.
void KillRegisteredHelpers();

}  // namespace Util
