// Host commands run from an argument vector, without a shell, each with a time-out, an output
// cap and a stop request. Every argument reaches the program exactly as given, so outside input
// may be passed as an argument without quoting. The child runs in a process group of its own;
// at the time-out or the stop request the whole group is sent SIGTERM (or the signal asked for) and,
// after a short grace, SIGKILL. The output cap bounds what is kept, not what the child may do. Any thread may
// call; each call blocks until its child has ended (or has been killed) and has been reaped, and never waits
// on a pipe that a stray grandchild holds.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Util {

// Where a child's standard error goes: the agent's own, the standard output's pipe, or a pipe
// of its own collected into ChildResult::err.
enum class ChildStderr { Inherit, Merge, Collect };

// How a child run ended.
enum class ChildEnd {
    NotStarted,    // no program, no pipes, or a program that cannot be executed (logged)
    Exited,        // it ended by itself: exitCode, or signal when a signal of its own ended it
    TimedOut,      // its group was killed at the time-out
    Stopped,       // its group was killed at the stop request or the agent's shutdown
    OutputCapped,  // its group was killed when its output passed the cap (endAtCap only)
};

// One child to run. Only args and timeout are needed; the rest has working defaults.
struct ChildRequest {
    // args[0] is looked up on PATH when it holds no "/".
    std::vector<std::string> args;
    // Written whole to the child's standard input, which is then closed (at once when empty).
    std::string input;
    // How long the child may run; zero or less: without bound (no caller of the agent uses it).
    std::chrono::milliseconds timeout{0};
    // At most this many bytes of standard output and collected standard error together are
    // kept; what the child prints past them is read and dropped while it runs on to its end, and
    // one WARNING gives the count (ChildResult::droppedBytes). Zero: no cap.
    size_t maxOutputBytes = 0;
    // The child's group is killed once its output passes the cap (OutputCapped), for a caller
    // whose result is void past it.
    bool endAtCap = false;
    // When set, standard output is handed to it one line at a time as it is read (without the
    // "\n"; a last line without one as well) and is not kept in ChildResult::out; the cap then
    // bounds the part of one line that is held, the rest of a longer line being dropped.
    std::function<void(const std::string& line)> outputLine;
    ChildStderr stderrMode = ChildStderr::Inherit;
    // The output is read and thrown away (the cap does not apply).
    bool discardOutput = false;
    // The child's environment, "NAME=value" entries; unset: the agent's own.
    std::optional<std::vector<std::string>> env;
    // Polled on the calling thread at least every 100 ms; true asks the child to be stopped.
    std::function<bool()> stopRequested;
    // The agent's shutdown (the shutdown pipe closing) stops the child as well.
    bool stopAtShutdown = true;
    // What the group is sent first when it is killed, and how long it has before SIGKILL.
    int stopSignal = SIGTERM;
    std::chrono::milliseconds killGrace{1000};
};

// What a run reports. out and err hold what was accepted in every case once the child started.
struct ChildResult {
    ChildEnd end = ChildEnd::NotStarted;
    int exitCode = -1;        // 0 to 255 when the child exited by itself; -1 otherwise (also when it
                              // could not be waited for, logged ERR_ULVO_PCLOSE_FAIL)
    int signal = 0;           // the signal that ended it by itself (Exited), 0 otherwise
    int rawStatus = 0;        // the wait status of the child once reaped
    pid_t pid = -1;           // the child's pid (its group's id), once started
    int startError = 0;       // why it could not be started (an errno value), NotStarted only
    int inputError = 0;       // why its input could not be written whole (an errno value), or 0
    size_t droppedBytes = 0;  // the output read past the cap and not kept
    std::string out;
    std::string err;

    bool Succeeded() const { return end == ChildEnd::Exited && exitCode == 0; }
    // The run as one code: the exit code (0 to 255), the raw wait status when a signal of its own
    // ended it, -1 for every other end.
    int Code() const {
        if (end != ChildEnd::Exited) return -1;
        return signal != 0 ? rawStatus : exitCode;
    }
};

// Runs request.args[0] with signals unblocked and SIGPIPE, SIGINT and SIGTERM at their defaults,
// in its own process group, with no descriptor of the agent's but its three pipes, feeding the input and
// collecting the output without ever blocking on a pipe. Returns once the child has been reaped: after it
// exited (its output read to its end, or for at most one more second when another process still holds the
// pipe), or after its group was killed at the time-out, the stop request or, with endAtCap, the cap (a line
// is logged for each, for output dropped past the cap, and for a child that cannot be started:
// ERR_ULVO_POPEN_FAIL). The group gets request.stopSignal, and
// SIGKILL request.killGrace later.
ChildResult RunChild(const ChildRequest& request);

// The word for a run's end in log lines: "exited", "timed out", "stopped", "output capped",
// "not started".
const char* ChildEndText(ChildEnd end);

// RunChild for the common case: the agent's environment, standard error the agent's or, with
// `withStderr`, the standard output's, appended to output. With maxOutputKb > 0 at most
// maxOutputKb times 1,000 bytes are kept: a command that prints more runs on to its end, the rest
// is dropped with one WARNING, and the result is the command's own. maxOutputKb <= 0: no cap.
// `stop` may be empty.
//
// The agent's shutdown alone does not stop it (take-down steps run commands too). Returns the
// command's exit code (0 to 255), its raw wait status when a signal of its own ended it, -1
// when it cannot be waited for, or -1 when it cannot be started (an error line ERR_ULVO_POPEN_FAIL) or was
// killed at the time-out or the stop.
int ExecuteArgvGetOutput(const std::vector<std::string>& args, const std::string& input, std::string& output,
                         int maxOutputKb, std::chrono::milliseconds timeout, bool withStderr = false,
                         const std::function<bool()>& stop = {});

// ExecuteArgvGetOutput without input or standard error, for a reply that is refused whole past its
// limit: a command that prints more than maxOutputKb (> 0) times 1,000 bytes is ended there, an
// error line ERR_CMD_EXEC_FAIL_MAX_OUTPUT is written, output is replaced by the text that names the
// limit, and the result is -1. A reply of exactly the limit is accepted.
int ExecuteArgvLimitedOutput(const std::vector<std::string>& args, std::string& output, int maxOutputKb,
                             std::chrono::milliseconds timeout, const std::function<bool()>& stop = {});

// The argument vector as one line for log lines: the arguments separated by blanks.
std::string ArgvToText(const std::vector<std::string>& args);

}  // namespace Util
