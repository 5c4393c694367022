// Descriptor reads and writes that also watch the shutdown pipe: a wait of
// these functions ends as soon as Util::CloseShutdownPipe is called. Free
// functions, safe to call from any thread at once.
#pragma once

namespace Util {

// Waits until fd or the read end of the shutdown pipe is readable (data, end
// of file or an error on it), or until timeoutSec seconds have passed. An fd
// of -1 is not watched (the call waits for shutdown or the time-out only).
// When the shutdown pipe is readable and shutdown is not null, *shutdown is
// set to true (never to false). Returns 1 when fd is readable, 0 otherwise
// (time-out, shutdown only, fd -1), -1 after an error line (OPS00403) when
// the wait itself fails (a closed fd included).
int IsReadyToBeRead(int fd, bool* shutdown, int timeoutSec);

// Writes all len bytes of buf, waiting for room between partial writes.
// Returns 0 once everything is written, -1 after an error line (OPS00404) when
// a write fails (EPIPE for a closed peer; SIGPIPE is never raised). A peer that
// takes nothing holds the call only until the shutdown pipe is closed: then -1
// with errno ECANCELED (a record, no error line). A write that finds room still
// goes through after the shutdown.
int WriteData(int fd, const void* buf, int len);

// As WriteData; the wait for room also ends when stopFd (when not -1) is
// readable (-1, ECANCELED), and fails (-1, ETIMEDOUT, error line) when the peer
// takes no byte for timeoutSec seconds (0: no time-out). A socket's writes never
// block; any other descriptor is written PIPE_BUF bytes at a time once it has
// room.
int WriteDataUnless(int fd, const void* buf, int len, int stopFd, int timeoutSec);

// Reads until buf holds exactly len bytes. Returns 0 and stores len in *count
// (when not null). At end of data or on a failed read it stores the bytes read
// so far and returns -1. An interrupted read is retried after waiting up to
// 10 s on the shutdown pipe, unless that wait sees shutdown (-1 and the count).
int ReadData(int fd, void* buf, int len, int* count);

}  // namespace Util
