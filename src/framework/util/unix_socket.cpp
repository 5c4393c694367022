/*
 * Connects stream sockets to a local path without waiting on a full backlog. ConnectToUnixSocket
 * makes one descriptor and hands it to ConnectUnixWithoutWaiting for the first try and for each
 * retry. Failures after that close the descriptor; on success it goes to the caller in blocking
 * mode, as it was made.
 */
#include "framework/util/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/logger.h"
#include "framework/util/error_text.h"

namespace Util {

namespace {
constexpr int kMaxRetries = 60;
constexpr size_t kMaxPathLen = sizeof(sockaddr_un::sun_path) - 1;  // 107
}  // namespace

int ConnectUnixWithoutWaiting(int fd, const sockaddr_un& addr) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    // A descriptor that is already non-blocking skips both this change and the restore below.
    if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    // Saved because the restoring fcntl may overwrite errno. If the restore fails after a
    // successful connect, the result is -1 with fcntl's errno, since the promised blocking mode is
    // lost; after a failed connect, connect's own error is reported.
    const int err = errno;
    if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags) != 0 && rc == 0) return -1;
    errno = err;
    return rc;
}

int ConnectToUnixSocket(const std::string& path, bool retry) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00201").c_str())
            .put("[%s] Creating socket failed: [%s]\n", "ConnectToUnixSocket", GetErrMsg(err).c_str());
        return -1;
    }
    // Must come before the memcpy below, which has no bound of its own: 107 characters fit, 108
    // would leave no room for the terminating zero.
    if (path.size() > kMaxPathLen) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("ERR_SOCK_PATH_TOO_LONG").c_str())
            .put("[%s] path [%s] is longer than %lud\n", "ConnectToUnixSocket", path.c_str(),
                 static_cast<unsigned long>(kMaxPathLen));
        close(fd);
        return -1;
    }
    sockaddr_un addr;
    // The zeroing also terminates the path, as only its characters are copied.
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    auto connectOnce = [&]() { return ConnectUnixWithoutWaiting(fd, addr); };

    int rc = connectOnce();
    if (rc != 0 && retry) {
        // The first try is not counted, so a listener that never answers costs 61 attempts and 60
        // sleeps.
        for (int attempt = 1; attempt <= kMaxRetries && rc != 0; ++attempt) {
            sleep(1);
            rc = connectOnce();
            if (rc != 0) {
                int err = errno;
                ZEM_LOG(zem::LOG_LEVEL_DEBUG, "framework")
                    .put("[%s] Retrying connecting: rc=[%d] [%s]\n", "ConnectToUnixSocket", rc,
                         GetErrMsg(err).c_str());
                if (attempt == kMaxRetries) {
                    ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
                        .tag(zem::Logger::ErrorCodeTag("OPS00202").c_str())
                        .put("[%s] Connecting failed after [%d] retry: [%s]\n", "ConnectToUnixSocket",
                             kMaxRetries, GetErrMsg(err).c_str());
                }
            }
        }
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, "framework")
        .put("[%s] Connected to unix socket [%s]\n", "ConnectToUnixSocket", path.c_str());
    return fd;
}

}  // namespace Util
