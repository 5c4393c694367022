// The host-switch agent's set-up and take-down steps that MainThread and Stop call: the helper
// link's login and start, the process's signal dispositions, the host-daemon handler's start and
// join, the health record's shutting-down mark; and two small helpers of the host
// configuration. Each logs its failure with its code; none holds a lock of its own.
//
// Threads: SetUp, SetupSignals and StartSwitchHandler on the start-up thread; StopSwitchHandler
// and SetZemaShutDown on the stopping thread; CheckUnusedDaxo on "hostSyncTaskThread".
#pragma once

#include <csignal>
#include <string>

#include "proto/common.pb.h"

namespace zem::Korvel {

// Logs in to the helper script as "zem-user" and starts the helper link. 0, or -1 (41504).
int SetUp();
// SIGPIPE, SIGHUP, SIGTSTP, SIGCONT, SIGUSR1, SIGUSR2 ignored, SIGCHLD default, SIGABRT to
// SignalHandler. SIGINT and SIGTERM stay with the agent's start-up code, which stops the agent
// on them.
void SetupSignals();
// Sets the termination-requested flag for SIGINT, SIGTERM and SIGABRT.
void SignalHandler(int signal);
bool TerminationRequested();
// Loads the stored host and maintenance-mode configuration into the caches, then starts the
// host-daemon handler's thread. 0, or -1 (41524) when an Exception left one of the steps.
int StartSwitchHandler();
// Waits for the host-daemon handler's thread to end.
void StopSwitchHandler();
// Marks the agent as shutting down in its health record (when there is one).
void SetZemaShutDown();
// True exactly when the helper script answers "CheckUnusedDaxo()" with "ok".
bool CheckUnusedDaxo();
// The two halves as UUID text.
std::string FormatUuidMsg(const tarvex::zem::UuidMsg& uuid);

}  // namespace zem::Korvel
