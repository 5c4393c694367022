// The child-process runner of packet capture: starts the host's capture, filter and helper
// programs with or without pipes, runs a helper to its end collecting both outputs, stops a
// child gracefully, and makes unique temporary names and named pipes. Free functions without
// state of their own; any thread may call them at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace zem::Korvel {

// The one environment entry every child of packet capture gets.
inline constexpr const char* kPktcapChildEnv = "PYTHONPATH=/opt/tarvex/zem-korvel/libexec/python";

// Starts args[0] with `args`. For each out-pointer given, the child's stream is a pipe and the
// caller receives the parent's end (the write end for stdin, read ends for stdout and stderr);
// the parent's ends are close-on-exec. Without an err pipe the child's stderr joins its stdout
// pipe when there is one. The child leads a process group of its own and dies with the agent,
// however the agent ends (Util::StartHelper). Returns the child's pid (the caller reaps it), or -1
// with every pipe closed when a pipe or the start fails.
pid_t Popen(const std::vector<std::string>& args, int* in, int* out, int* err);

// Runs args[0] to its end through Util::RunChild, in a process group of its own, with the
// environment kPktcapChildEnv: writes all of `input` to its stdin and closes it, and reads its
// stdout and stderr at once (neither can block the other) into `out` and `err` (either may be
// null). Returns 0 when the child exited with status 0; -1 for any other end, for a child that
// cannot be started, or when it ran past `timeout`, `stop` (may be null) was raised or the agent
// shut down: its group is then sent SIGTERM and, a second later, SIGKILL. The texts are stored in
// every case once the child was started. The child is always reaped.
int InvokeCmd(const std::vector<std::string>& args, const std::string& input, std::string* out,
              std::string* err, std::chrono::milliseconds timeout, const std::atomic<bool>* stop = nullptr);

// Stops process `pid`: SIGINT, up to `seconds` seconds for it to end, then SIGTERM and, when it
// still runs, SIGKILL. A child of this process (started by Popen, the leader of its own group) is
// signalled with its whole group, and at its end what is left of the group is killed and it is
// reaped, so a zombie counts as ended and its pid can never be reused under us; another process is
// signalled alone. Returns 0 when the process no longer runs or
// has been sent SIGKILL, -1 (logged, OPS01003) when the agent is not root and the process is no
// child of the agent (it is then not signalled); a child of the agent is always ended.
int KillGraceful(pid_t pid, int seconds);

// For a child started by Popen: when it has ended, kills what is left of its group, forgets it as
// a helper (Util::UnregisterHelperPid) and reaps it, with its wait status in *status (may be null):
// 1. 0 while it runs; -1 when `pid` is no child of this process.
int ReapToolIfEnded(pid_t pid, int* status);

// KillGraceful for several processes under one deadline: SIGINT to each, until `deadline` for
// them to end, then SIGTERM and SIGKILL to those left. 0, or -1 when one of them could not be
// signalled (as above); the others are ended all the same.
int KillGracefulBy(const std::vector<pid_t>& pids, std::chrono::steady_clock::time_point deadline);

// Replaces the trailing "XXXXXX" of `path` with a unique name (a file is created exclusively and
// removed again). 0, or -1 when no file could be created.
int MakeTempName(std::string& path);

// MakeTempName, then a named pipe of that name with mode 0600. 0, or -1 when either fails.
int MakeFifo(std::string& path);

// Overwrites every character of `text` with a zero byte, keeping its length.
void WipeString(std::string& text);

}  // namespace zem::Korvel
