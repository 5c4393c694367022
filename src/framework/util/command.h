// Host commands run through the compatibility library's pipe
// (BrakuserCompat_POpen: "/bin/sh -c <command>"). The command text goes to a
// shell as it is: callers that build it from outside input must quote that
// input first. Every call blocks until the command has ended; any thread may
// call at any time.
#pragma once

#include <string>

#include "platform/compat/brakuser_compat.h"

namespace Util {

// Starts cmd with its standard input on a pipe, writes all of input to it,
// closes the pipe and waits for the command. Returns the command's exit code
// (ClosePipeUlvo). -1 with err "BrakuserCompat_POpen failed" (error line
// OPS00401) when the command cannot be started; -1 with err "write failed: "
// and the system's text (error line OPS00402) when the input cannot be
// written, for example because the command ended without reading it all.
int ExecuteCmd(const std::string& cmd, const std::string& input, std::string& err);

// Starts cmd with its standard output on a pipe and appends all it prints to
// output (which is not cleared first), then waits for it. Returns the
// command's exit code (ClosePipeUlvo; -1 with an error line
// ERR_ULVO_PCLOSE_FAIL when waiting fails). When the command cannot be started
// output becomes "BrakuserCompat_POpen failed" (error line ERR_ULVO_POPEN_FAIL)
// and the result is -1.
int ExecuteCmdGetOutput(const std::string& cmd, std::string& output);

// As ExecuteCmdGetOutput, but at most limitKb times 1,000 bytes of output are
// accepted: a command that prints more is cut off (its pipe closed, the
// command reaped), output is replaced by a fixed text naming the limit, an
// error line ERR_CMD_EXEC_FAIL_MAX_OUTPUT is written and the result is -1.
int ExecuteCmdLimitedOutput(const std::string& cmd, std::string& output, int limitKb);

// Closes the handle's pipe (marking it -1) and waits for its child. err is
// cleared first. Returns 0 at once when the pipe is closed already; otherwise
// the child's exit code (0 to 255), or its raw wait status when it did not
// exit normally; -1 with err "waitpid failed: " and the system's text when the
// child cannot be waited for.
int ClosePipeUlvo(BrakuserCompat_POpenHandle& handle, std::string& err);

}  // namespace Util
