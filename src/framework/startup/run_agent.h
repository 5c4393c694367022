// The agent's run: platform detection, configuration, provider, bring-up, main loop, take-down.
#pragma once

#include <exception>

namespace zem {

// Runs the agent on the calling (main) thread until SIGTERM or SIGINT. Returns 0 after an
// orderly stop, -1 when the shutdown-signal watcher, the platform information, the
// configuration file, the shutdown pipe or sample-client mode fails at start (each with a text
// on standard output). A signal at any point after the call has begun stops the agent in order:
// start-up waits end, the main loop returns at once and the take-down runs. Exceptions from
// the steps before the bring-up pass to the caller; an exception from the bring-up, the main
// loop or the take-down is logged (LogRunFailure) and ends the process with status 1 on the
// spot, since threads that only the take-down would stop are running by then. `argc` and
// `argv` are handed on to the sample client. Call once per process.
int RunAgent(int argc, char** argv);

// Logs the exception that ended the run: "ZEM Korvel failed to run: %s" with its text, or
// "ZEM Korvel failed to run with unknown exception", at level 1.
void LogRunFailure(std::exception_ptr failure);

}  // namespace zem
