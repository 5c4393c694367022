// Running a program without a shell, with a stop flag and a time-out, its output thrown away.
// Any thread may call; each call blocks until its child has ended or has been stopped and
// reaped. A thin form of Util::RunChild (argv_command.h).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace Util {

// Starts the program named by args[0] with args as its arguments and an environment of exactly
// "PYTHONIOENCODING=utf-8", in a process group of its own. All of input is written to the
// child's standard input, which is then closed (at once for an empty input); the child's
// standard output and error are read and discarded, so a child that prints much never blocks on
// them. Returns 0 when the child exited with 0 and its exit code when it exited with another
// (logged). -1 when the program cannot be started (error line OPS60010), when the child was
// ended by a signal or cannot be waited for, or when stop (may be null: never stop) was raised,
// the agent shut down or `timeout` passed: the child's group is then sent SIGINT, given two
// seconds to end, killed otherwise, and always reaped. Input that cannot be written (the child
// stopped reading it) is logged (OPS60010) and the child is still waited for.
int ExecuteCmd(const std::vector<std::string>& args, const std::string& input, const std::atomic<bool>* stop,
               std::chrono::milliseconds timeout);

}  // namespace Util
