// The support bundle's script runner: runs one program without a shell, feeds it an input, and
// collects everything it writes to its standard output and error. Apart from Util::ExecuteCmd,
// which discards the output. Keeps no state; any thread may call it, and the call blocks for
// the child's whole life.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace zem::Korvel {

// How long a child that was asked to stop (SIGTERM) has before it is killed.
inline constexpr int kScriptStopGraceMs = 2000;
// What ExecuteCmd gives for a child that the stop ended.
inline constexpr int kScriptStopped = -2;

// Starts args[0] with `args` as its arguments and the environment "PYTHONIOENCODING=utf-8"
// alone, through Util::RunChild in a process group of its own; its descriptors 0, 1 and 2 are
// pipes from and to the caller and no other descriptor reaches it. Writes all of `input` to its
// standard input and closes it (at once for an empty input), and reads its standard output and
// error to their ends, both at once, appending to `out` and `err` (either may be null: that
// stream is read and discarded). Returns the child's exit status (0 to 255) once it has ended;
// -1 with an error line (OPS60010) when the child cannot be started, ends by a signal or cannot
// be waited for. A failed write of the input is logged and the child still waited for.
// `running` (may be null) is watched while the child runs: once it reads false, once the agent
// shuts down or once `timeout` has passed, the child's group is sent SIGTERM, killed after
// kScriptStopGraceMs and reaped; the time-out gives -1, the stop kScriptStopped with one INFO
// line (a stop is no failure).
int ExecuteCmd(const std::vector<std::string>& args, const std::string& input, std::string* out,
               std::string* err, std::chrono::milliseconds timeout,
               const std::atomic<bool>* running = nullptr);

}  // namespace zem::Korvel
