#include "platform/pmq/socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zem::pmq {

namespace {

using Clock = std::chrono::steady_clock;

bool FillAddress(const std::string& path, sockaddr_un* addr, std::string* error) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr->sun_path)) {
        *error = "socket path empty or longer than " + std::to_string(sizeof(addr->sun_path) - 1) + " bytes";
        return false;
    }
    std::memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, RemainingMs(deadline));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool ReadExact(int fd, char* buf, size_t len, Clock::time_point deadline, std::string* error) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::recv(fd, buf + done, len - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            *error = "connection closed by peer";
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            *error = std::string("read failed: ") + std::strerror(errno);
            return false;
        }
        if (!WaitFor(fd, POLLIN, deadline)) {
            *error = "timed out waiting for the peer";
            return false;
        }
    }
    return true;
}

}  // namespace

int ConnectUnix(const std::string& path, std::string* error, int timeoutMs) {
    sockaddr_un addr;
    if (!FillAddress(path, &addr, error)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket failed: ") + std::strerror(errno);
        return -1;
    }
    // A listener whose backlog is full answers EAGAIN at once instead of holding the caller: it
    // is asked again, a little later each time, until the deadline.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::chrono::milliseconds pause{5};
    int rc = -1;
    for (;;) {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        if (rc == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN || RemainingMs(deadline) == 0) break;
        ::poll(nullptr, 0, std::min(RemainingMs(deadline), static_cast<int>(pause.count())));
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    if (rc < 0) {
        const int err = errno;
        *error = "connect to " + path + " failed: " + std::strerror(err);
        ::close(fd);
        errno = err;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        *error = std::string("fcntl failed: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int ListenUnix(const std::string& path, std::string* error) {
    sockaddr_un addr;
    if (!FillAddress(path, &addr, error)) return -1;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return -1;
        }
        std::string ignored;
        // A listener too busy to take the probe still listens.
        int probe = ConnectUnix(path, &ignored, 0);
        if (probe >= 0 || errno == EAGAIN) {
            if (probe >= 0) ::close(probe);
            *error = "another process already listens on " + path;
            return -1;
        }
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket failed: ") + std::strerror(errno);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 || ::listen(fd, 64) < 0) {
        *error = "listen on " + path + " failed: " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const std::string& data, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLOUT, deadline)) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool ReadFrame(int fd, Frame* out, int timeoutMs, std::string* error) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    unsigned char len[4];
    if (!ReadExact(fd, reinterpret_cast<char*>(len), 4, deadline, error)) return false;
    uint32_t n =
        (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | uint32_t{len[3]};
    if (n == 0 || n > kMaxFrameBytes + 1) {
        *error = "frame length " + std::to_string(n) + " outside the limit";
        return false;
    }
    std::string body(n, '\0');
    if (!ReadExact(fd, body.data(), n, deadline, error)) return false;
    out->kind = static_cast<FrameKind>(static_cast<uint8_t>(body[0]));
    out->body = body.substr(1);
    return true;
}

bool SetNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace zem::pmq
