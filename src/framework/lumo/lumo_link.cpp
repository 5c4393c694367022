#include "framework/lumo/lumo_link.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "framework/logger.h"
#include "framework/util/descriptor_io.h"
#include "framework/util/error_text.h"
#include "framework/util/shutdown_pipe.h"
#include "framework/util/unix_socket.h"

namespace zem::Korvel {

namespace {

enum class ReadResult { kDone, kFailed, kShutdown };

// Reads exactly len bytes from fd, waiting at most `stall` for each next piece; the shutdown
// pipe ends the wait early. *count gets the bytes read.
ReadResult ReadWithStallLimit(int fd, char* buf, int len, std::chrono::milliseconds stall, int* count) {
    int got = 0;
    ReadResult result = ReadResult::kDone;
    while (got < len) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {fdShutdown[0], POLLIN, 0}};
        nfds_t nfds = fdShutdown[0] >= 0 ? 2 : 1;
        int rc = poll(fds, nfds, static_cast<int>(stall.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) {
            result = ReadResult::kFailed;  // stalled, or the wait itself failed
            break;
        }
        if (nfds == 2 && (fds[1].revents & (POLLIN | POLLHUP)) != 0 && (fds[0].revents & POLLIN) == 0) {
            result = ReadResult::kShutdown;
            break;
        }
        ssize_t n = read(fd, buf + got, static_cast<size_t>(len - got));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            result = ReadResult::kFailed;
            break;
        }
        got += static_cast<int>(n);
    }
    if (count != nullptr) *count = got;
    return result;
}

}  // namespace

LumoLink::LumoLink(const std::string& name, StateCallback stateCallback)
    : name_(name), stateCallback_(std::move(stateCallback)) {}

LumoLink::~LumoLink() {
    if (fd_ >= 0) close(fd_);
}

void LumoLink::SetErrorCallback(ErrorCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    errorCallback_ = std::move(callback);
}

void LumoLink::SetRecvStallTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    recvStallTimeout_ = timeout;
}

int LumoLink::GetState() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

bool LumoLink::OpenLumoSocket(const RetryPause& pauseBeforeRetry) {
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("OpenLumoSocket: %s", name_.c_str());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) return true;
    }
    // Connect without the link lock: a user's call on the down link answers at once meanwhile.
    int fd = Util::ConnectToUnixSocket(name_, false);
    while (fd < 0 && pauseBeforeRetry && pauseBeforeRetry()) fd = Util::ConnectToUnixSocket(name_, false);
    if (fd < 0) {
        ZEM_LOG(LOG_LEVEL_INFO, "framework").put("%s: ConnectToUnixSocket failed", name_.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0) {
            close(fd);  // opened by another caller meanwhile
            return true;
        }
        fd_ = fd;
        state_ = LINK_UP;
    }
    if (stateCallback_) stateCallback_(this, LINK_UP);
    return true;
}

void LumoLink::CloseLumoSocket() {
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("CloseLumoSocket: %s", name_.c_str());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ == -1) return;
        // On Linux the descriptor is released even when close reports EINTR; closing it again
        // could close a descriptor that another thread has just been given.
        if (close(fd_) != 0 && errno == EINTR) {
            int err = errno;
            ZEM_LOG(LOG_LEVEL_ERROR, "framework")
                .tag(Logger::ErrorCodeTag("OPS00206").c_str())
                .put("Could not close connection: %s, retry", Util::GetErrMsg(err).c_str());
        }
        fd_ = -1;
        state_ = LINK_DOWN;
    }
    if (stateCallback_) stateCallback_(this, LINK_DOWN);
}

void LumoLink::FailAndReport(std::unique_lock<std::mutex>& lock) {
    state_ = LINK_DOWN;
    ErrorCallback callback = errorCallback_;
    lock.unlock();
    if (callback) callback(this);
}

bool LumoLink::Send(const void* data, int length) {
    ZEM_LOG(LOG_LEVEL_DEBUG, "framework").put("%s: Send...", name_.c_str());
    if (length < 0 || (data == nullptr && length > 0)) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework").put("%s: Send of %d bytes refused", name_.c_str(), length);
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ == LINK_DOWN) {
        ZEM_LOG(LOG_LEVEL_INFO, "framework").put("Connection of %s is already down", name_.c_str());
        return false;
    }
    if (Util::WriteData(fd_, data, length) < 0) {
        ZEM_LOG(LOG_LEVEL_WARNING, "framework").put("%s: Send data failed", name_.c_str());
        FailAndReport(lock);
        return false;
    }
    return true;
}

bool LumoLink::WaitResponse(int seconds) {
    ZEM_LOG(LOG_LEVEL_DEBUG, "framework").put("%s: WaitResponse...", name_.c_str());
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ == LINK_DOWN) {
        ZEM_LOG(LOG_LEVEL_INFO, "framework").put("Connection of %s is already down", name_.c_str());
        return false;
    }
    bool shutdown = false;
    int rc = Util::IsReadyToBeRead(fd_, &shutdown, seconds < 0 ? 0 : seconds);
    if (rc == 1) return true;
    if (shutdown) return false;
    ZEM_LOG(LOG_LEVEL_WARNING, "framework").put("%s: WaitResponse timeout", name_.c_str());
    FailAndReport(lock);
    return false;
}

bool LumoLink::Recv(void* buffer, int length, int* received) {
    ZEM_LOG(LOG_LEVEL_DEBUG, "framework").put("%s: Recv...", name_.c_str());
    if (received != nullptr) *received = 0;
    if (length < 0 || (buffer == nullptr && length > 0)) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework").put("%s: Recv of %d bytes refused", name_.c_str(), length);
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ == LINK_DOWN) return false;
    ReadResult result =
        ReadWithStallLimit(fd_, static_cast<char*>(buffer), length, recvStallTimeout_, received);
    if (result == ReadResult::kDone) return true;
    if (result == ReadResult::kShutdown) return false;
    ZEM_LOG(LOG_LEVEL_WARNING, "framework").put("%s: Recv data failed", name_.c_str());
    FailAndReport(lock);
    return false;
}

}  // namespace zem::Korvel
