// Host commands run from an argument vector, without a shell, with their output collected and
// capped. Every argument reaches the program exactly as given, so outside input may be passed as
// an argument without quoting. Any thread may call; each call blocks until its child has ended
// and has been reaped.
#pragma once

#include <string>
#include <vector>

namespace Util {

// Starts the program args[0] (looked up on PATH when it holds no "/") with args as its argument
// vector and the agent's environment, with signals unblocked and SIGPIPE, SIGINT and SIGTERM at
// their defaults. Writes all of input to its standard input, then closes it; its standard error
// is the agent's, or with `withStderr` the same pipe as its standard output. Appends what it
// prints on standard output to output.
//
// With maxOutputKb > 0 at most maxOutputKb times 1,000 bytes are accepted: a command that prints
// more is killed and reaped, output keeps what was accepted, an error line
// ERR_CMD_EXEC_FAIL_MAX_OUTPUT is written and the result is -1. maxOutputKb <= 0: no limit.
//
// Returns the command's exit code (0 to 255), its raw wait status when it did not exit
// normally, or -1 after an error line (ERR_ULVO_POPEN_FAIL) when it cannot be started (an empty
// vector, a program that cannot be executed, no pipes) or cannot be waited for.
int ExecuteArgvGetOutput(const std::vector<std::string>& args, const std::string& input, std::string& output,
                         int maxOutputKb, bool withStderr = false);

// The argument vector as one line for log lines: the arguments separated by blanks.
std::string ArgvToText(const std::vector<std::string>& args);

}  // namespace Util
