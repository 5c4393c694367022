#include "framework/util/descriptor_io.h"

#include <poll.h>
#include <unistd.h>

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

int WriteData(int fd, const void* buf, int len) {
    const char* p = static_cast<const char*>(buf);
    int total = 0;
    while (total < len) {
        ssize_t n = WriteWithoutSigpipe(fd, p + total, static_cast<size_t>(len - total));
        if (n > 0) {
            total += static_cast<int>(n);
            continue;
        }
        int err = n == 0 ? EIO : errno;
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00404").c_str())
            .put("[%s] writing to fd [%d] failed with error [ %s : %d]\n", "WriteData", fd,
                 GetErrMsg(err).c_str(), err);
        if (err == EINTR && !WaitAfterInterrupt()) continue;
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
