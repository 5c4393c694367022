// Small helpers over Unix stream sockets, shared by the message-queue library and the daemon.
// Every descriptor is close-on-exec; writes never raise SIGPIPE. Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <string>

#include "platform/pmq/wire_format.h"

namespace zem::pmq {

// Connects to the socket at `path`, waiting at most `timeoutMs` for a listener whose backlog is
// full to make room. Returns the descriptor (blocking mode), or -1 with `error` set and errno
// (EAGAIN: the listener was still busy at the deadline).
int ConnectUnix(const std::string& path, std::string* error, int timeoutMs);

// Binds and listens on `path` (non-blocking descriptor). A socket file left by a process that has
// gone is replaced; a path on which something still accepts connections, or that is no socket, is
// refused. Returns the descriptor or -1 with `error` set.
int ListenUnix(const std::string& path, std::string* error);

// Writes all of `data`, waiting for the socket at most `timeoutMs` in total (the descriptor may be
// blocking or not). False on error, peer gone or time-out.
bool WriteAll(int fd, const std::string& data, int timeoutMs);

// Reads one whole frame, and not a byte more, waiting at most `timeoutMs` in total. False with
// `error` set on time-out, end of stream, error or a length outside the frame limit.
bool ReadFrame(int fd, Frame* out, int timeoutMs, std::string* error);

bool SetNonBlocking(int fd);

}  // namespace zem::pmq
