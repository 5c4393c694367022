#include "framework/util/descriptor_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "framework/logger.h"
#include "framework/util/error_text.h"
#include "framework/util/quiet_write.h"
#include "framework/util/shutdown_pipe.h"

namespace Util {

namespace {

constexpr int kInterruptedWaitSec = 10;

// After an interrupted call: waits on the shutdown pipe alone; true when the
// wait saw shutdown.
bool WaitAfterInterrupt() {
    bool shutdown = false;
    IsReadyToBeRead(-1, &shutdown, kInterruptedWaitSec);
    return shutdown;
}

}  // namespace

// poll, not select: select cannot watch descriptors at or above FD_SETSIZE.
int IsReadyToBeRead(int fd, bool* shutdown, int timeoutSec) {
    struct pollfd pfds[2];
    int n = 0;
    int fdIndex = -1;
    int shutdownIndex = -1;
    if (fd >= 0) {
        fdIndex = n;
        pfds[n++] = {fd, POLLIN, 0};
    }
    int shutdownFd = fdShutdown[0];
    if (shutdownFd >= 0) {
        shutdownIndex = n;
        pfds[n++] = {shutdownFd, POLLIN, 0};
    }
    int timeoutMs = 0;
    if (timeoutSec > 0) timeoutMs = timeoutSec > INT_MAX / 1000 ? INT_MAX : timeoutSec * 1000;

    int rc = poll(pfds, static_cast<nfds_t>(n), timeoutMs);
    int err = errno;
    if (rc >= 0 && fdIndex >= 0 && (pfds[fdIndex].revents & POLLNVAL)) {
        rc = -1;
        err = EBADF;
    }
    if (rc < 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00403").c_str())
            .put("[%s] select failed: [%s]\n", "IsReadyToBeRead", GetErrMsg(err).c_str());
        return -1;
    }
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
    if (shutdownIndex >= 0 && (pfds[shutdownIndex].revents & kReadable) && shutdown != nullptr) {
        *shutdown = true;
    }
    return fdIndex >= 0 && (pfds[fdIndex].revents & kReadable) ? 1 : 0;
}

namespace {

// Waits until fd has room, or the shutdown pipe or stopFd (when not -1) is readable, or
// timeoutSec seconds pass (0: no time-out). 1 with room, 0 at the stop, -1 with errno set.
int WaitForRoom(int fd, int stopFd, int timeoutSec) {
    struct pollfd pfds[3] = {{fd, POLLOUT, 0}, {fdShutdown[0], POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int timeoutMs = timeoutSec <= 0 ? -1 : (timeoutSec > INT_MAX / 1000 ? INT_MAX : timeoutSec * 1000);
    for (;;) {
        const int rc = poll(pfds, 3, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
        if ((pfds[1].revents & kReadable) != 0 || (pfds[2].revents & kReadable) != 0) return 0;
        if (rc == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if ((pfds[0].revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
        return 1;
    }
}

// One write that never waits: a socket's send without blocking, or for any other descriptor a
// write of at most PIPE_BUF bytes, which a pipe with room takes whole.
ssize_t WriteWithoutWaiting(int fd, const char* p, size_t len) {
    const ssize_t n = ::send(fd, p, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return n;
    return WriteWithoutSigpipe(fd, p, std::min<size_t>(len, PIPE_BUF));
}

}  // namespace

int WriteData(int fd, const void* buf, int len) {
    return WriteDataUnless(fd, buf, len, -1, 0);
}

int WriteDataUnless(int fd, const void* buf, int len, int stopFd, int timeoutSec) {
    const char* p = static_cast<const char*>(buf);
    int total = 0;
    while (total < len) {
        ssize_t n = WriteWithoutWaiting(fd, p + total, static_cast<size_t>(len - total));
        if (n > 0) {
            total += static_cast<int>(n);
            continue;
        }
        int err = n == 0 ? EIO : errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            const int room = WaitForRoom(fd, stopFd, timeoutSec);
            if (room == 1) continue;
            if (room == 0) {
                ZEM_LOG(zem::LOG_LEVEL_INFO, "framework")
                    .put(
                        "[%s] writing to fd [%d] stopped after [%d] of [%d] bytes: the peer took no "
                        "more before the stop\n",
                        "WriteData", fd, total, len);
                errno = ECANCELED;
                return -1;
            }
            err = errno;
        }
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00404").c_str())
            .put("[%s] writing to fd [%d] failed with error [ %s : %d]\n", "WriteData", fd,
                 GetErrMsg(err).c_str(), err);
        errno = err;
        return -1;
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, "framework").put("[%s] fd [%d] byteWrite [%d]\n", "WriteData", fd, total);
    return 0;
}

int ReadData(int fd, void* buf, int len, int* count) {
    char* p = static_cast<char*>(buf);
    int total = 0;
    while (total < len) {
        ssize_t n = read(fd, p + total, static_cast<size_t>(len - total));
        if (n > 0) {
            total += static_cast<int>(n);
            continue;
        }
        int err = n == 0 ? 0 : errno;
        if (err == EINTR) {
            if (!WaitAfterInterrupt()) continue;
        } else {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, "framework")
                .put("[%s] fd [%d] totalByteRead = %d err =  [ %s : %d]\n", "ReadData", fd, total,
                     GetErrMsg(err).c_str(), err);
        }
        if (count != nullptr) *count = total;
        errno = err;
        return -1;
    }
    if (count != nullptr) *count = total;
    ZEM_LOG(zem::LOG_LEVEL_TRACE, "framework").put("[%s] fd [%d] byteRead [%d]\n", "ReadData", fd, total);
    return 0;
}

}  // namespace Util
