// write(2) that never raises SIGPIPE. A peer or child that closed its end
// makes the call fail with EPIPE instead of ending the agent, whatever the
// process-wide SIGPIPE disposition is. Thread-safe: only the calling thread's
// signal mask is touched.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace Util {

// As write(2): the byte count, or -1 with errno set (EPIPE when the reading
// end is closed).
ssize_t WriteWithoutSigpipe(int fd, const void* buf, size_t len);

}  // namespace Util
