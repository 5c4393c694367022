// Connecting to the Unix stream sockets of local helper processes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace Util {

// connect(2) of the Unix stream socket `fd` to `addr` that never waits for the listener: one
// whose backlog is full fails it at once with EAGAIN, where a blocking connect would wait
// without bound until the listener accepts. `fd` keeps the blocking mode it had. 0, or -1 with
// errno set.
int ConnectUnixWithoutWaiting(int fd, const sockaddr_un& addr);

// Connects a new Unix stream socket (close-on-exec) to path. Returns the
// connected descriptor, which the caller owns, or -1: when no socket can be
// made (error line OPS00201), when the path has 108 characters or more (error
// line ERR_SOCK_PATH_TOO_LONG), when the connection fails without retry (no
// line), or after 60 failed retries a second apart (error line OPS00202).
// With retry the call blocks the calling thread for up to a minute. A
// listener whose backlog is full fails an attempt at once
// (ConnectUnixWithoutWaiting).
int ConnectToUnixSocket(const std::string& path, bool retry);

}  // namespace Util
