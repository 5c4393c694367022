/*
 * Turns SIGTERM and SIGINT into ordinary work on a watcher thread by way of a pipe. The handler
 * and the watcher share only the atomic write descriptor: Install publishes it before the handlers
 * go in, and Uninstall withdraws it once the default dispositions are back. Each byte in the pipe
 * is a signal number, and zero ends the watcher's loop.
 */
#include "framework/signals/shutdown_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "framework/logger.h"
#include "platform/runtime/thread_name.h"

namespace zem {

namespace {

// Write end of the watcher's pipe, or -1. Read by the signal handler.
std::atomic<int> g_signalWriteFd{-1};

// The byte the watcher reads as "uninstall": no signal has this number.
constexpr unsigned char kQuit = 0;

}  // namespace

void SetThreadName(const char* name) {
    if (name != nullptr) SetCurrentThreadName(name);
}

void HandleShutdownSignal(int signo) {
    // write may change errno while the interrupted code is about to read its own value, so the old
    // value is put back below.
    int saved = errno;
    int fd = g_signalWriteFd.load(std::memory_order_acquire);
    if (fd >= 0) {
        unsigned char byte = static_cast<unsigned char>(signo);
        ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

ShutdownSignalWatcher::~ShutdownSignalWatcher() {
    Uninstall();
}

bool ShutdownSignalWatcher::Install(StopFunction stop) {
    // installed_ covers this object; the descriptor covers another watcher in the same process.
    if (installed_ || g_signalWriteFd.load() >= 0) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS00304").c_str())
            .put("Failed to create the signal pipe: %s", strerror(errno));
        return false;
    }
    // A full pipe drops the extra signal rather than blocking the handler.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    readFd_ = fds[0];
    stop_ = std::move(stop);
    // Watch reads readFd_ and stop_ without a lock, so both are set before the thread starts.
    g_signalWriteFd.store(fds[1], std::memory_order_release);
    thread_ = std::thread([this] { Watch(); });

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = HandleShutdownSignal;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS00304").c_str())
            .put("Failed to install the shutdown signal handler: %s", strerror(errno));
        // Uninstall returns at once unless installed_ is set, so it is set here to have the
        // thread, the pipe and a first handler undone.
        installed_ = true;
        Uninstall();
        return false;
    }
    installed_ = true;
    return true;
}

void ShutdownSignalWatcher::Uninstall() {
    if (!installed_) return;
    installed_ = false;
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    int fd = g_signalWriteFd.exchange(-1);
    if (fd >= 0) {
        // Blocking again so that the quit byte is never lost behind a burst of signals.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        unsigned char quit = kQuit;
        while (write(fd, &quit, 1) < 0 && errno == EINTR) {
        }
        close(fd);
    }
    // The pipe keeps its order, so signals written before the quit byte are handled first. The
    // read end stays open until Watch has returned.
    if (thread_.joinable()) thread_.join();
    if (readFd_ >= 0) close(readFd_);
    readFd_ = -1;
    stop_ = nullptr;
}

void ShutdownSignalWatcher::Watch() {
    for (;;) {
        unsigned char byte = 0;
        ssize_t n = read(readFd_, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        // A read of zero bytes means the write end is closed, which ends the loop like the quit
        // byte.
        if (n <= 0 || byte == kQuit) return;
        int signo = byte;
        ZEM_LOG(LOG_LEVEL_INFO, "framework").put("Signal %d received.", signo);
        if (stop_ && stop_()) {
            ZEM_LOG(LOG_LEVEL_INFO, "framework").put("Zem provider stopped.");
        }
        ZEM_LOG(LOG_LEVEL_INFO, "framework").put("Signal %d done.", signo);
    }
}

}  // namespace zem
