// Connecting to the Unix stream sockets of local helper processes.
#pragma once

#include <string>

namespace Util {

// Connects a new Unix stream socket (close-on-exec) to path. Returns the
// connected descriptor, which the caller owns, or -1: when no socket can be
// made (error line OPS00201), when the path has 108 characters or more (error
// line ERR_SOCK_PATH_TOO_LONG), when the connection fails without retry (no
// line), or after 60 failed retries a second apart (error line OPS00202).
// With retry the call blocks the calling thread for up to a minute.
int ConnectToUnixSocket(const std::string& path, bool retry);

}  // namespace Util
