/*
 * Pairs an atomic flag with a pipe: opening clears the flag before making the pipe, and closing
 * sets it before the write end is closed, so a thread woken by the end of file already finds
 * IsShuttingDown true.
 */
#include "framework/util/shutdown_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "framework/logger.h"
#include "framework/util/error_text.h"

int fdShutdown[2] = {-1, -1};

namespace {
std::atomic<bool> shuttingDown{false};
}  // namespace

namespace Util {

int OpenShutdownPipe() {
    shuttingDown.store(false);
    for (int& fd : fdShutdown) {
        if (fd != -1) {
            close(fd);
            fd = -1;
        }
    }
    // Filled locally first, so a failed pipe2 leaves both ends of fdShutdown at -1.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        int err = errno;
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("ERR_PIPE_FAIL").c_str())
            .put("[%s] failed to create pipe: %s", "OpenShutdownPipe", GetErrMsg(err).c_str());
        return -1;
    }
    fdShutdown[0] = fds[0];
    fdShutdown[1] = fds[1];
    return 0;
}

void CloseShutdownPipe() {
    shuttingDown.store(true);
    if (fdShutdown[1] != -1) {
        close(fdShutdown[1]);
        fdShutdown[1] = -1;
    }
}

bool IsShuttingDown() {
    return shuttingDown.load();
}

}  // namespace Util
