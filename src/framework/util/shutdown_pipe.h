// The process-wide shutdown pipe. Nothing is ever written into it: closing
// its write end makes the read end readable (end of file) for every thread
// that waits on it, for good. Opened once by the start-up code before any
// component starts and closed once after the main loop has ended.
#pragma once

// The read end and the write end of the shutdown pipe; both -1 until the pipe
// is opened, the write end -1 again once it is closed. Written only by
// Util::OpenShutdownPipe and Util::CloseShutdownPipe.
extern int fdShutdown[2];

namespace Util {

// Clears the shutting-down flag and creates the pipe into fdShutdown (both
// ends close-on-exec). Ends left from an earlier opening are closed first.
// Returns 0, or -1 after an error line (ERR_PIPE_FAIL) when no pipe can be made.
int OpenShutdownPipe();

// Sets the shutting-down flag and, when the write end is open, closes it and
// marks it -1, which wakes every waiter on the read end. The read end stays
// open. May be called more than once.
void CloseShutdownPipe();

// Whether CloseShutdownPipe has been called since the pipe was last opened.
// Safe to call from any thread.
bool IsShuttingDown();

}  // namespace Util
