#include "app/pktcap/proxy_framing.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "framework/util/quiet_write.h"

namespace zem::Korvel {

namespace {

constexpr size_t kPiece = 4096;

// Waits until `fd` is ready for `events` or the deadline passes; false on the deadline.
bool WaitReady(int fd, short events, int timeoutMs, std::chrono::steady_clock::time_point deadline) {
    if (timeoutMs < 0) return true;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd pfd = {fd, events, 0};
        int rc = poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

template <typename Move>
ssize_t MoveAll(int fd, size_t n, short events, int timeoutMs, Move move) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    size_t done = 0;
    while (done < n) {
        if (!WaitReady(fd, events, timeoutMs, deadline)) return -1;
        ssize_t rc = move(done, std::min(kPiece, n - done));
        if (rc < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (rc <= 0) return -1;
        done += static_cast<size_t>(rc);
    }
    return static_cast<ssize_t>(n);
}

}  // namespace

bool EncodeLengthHeader(size_t length, std::string* header) {
    if (length > kProxyMaxBody) return false;
    char text[kProxyHeaderSize + 1];
    std::snprintf(text, sizeof(text), "LENGTH: %7u\n", static_cast<unsigned>(length));
    header->assign(text, kProxyHeaderSize);
    return true;
}

long DecodeLengthHeader(const char* header, size_t size) {
    const std::string text(header, std::min(size, kProxyHeaderSize));
    unsigned long length = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "LENGTH: %lu\n%n", &length, &used) != 1 || used == 0) return -1;
    if (length < 1 || length > kProxyMaxBody) return -1;
    return static_cast<long>(length);
}

ssize_t WriteAll(int fd, const void* data, size_t n, int timeoutMs) {
    const char* p = static_cast<const char*>(data);
    return MoveAll(fd, n, POLLOUT, timeoutMs,
                   [&](size_t at, size_t len) { return Util::WriteWithoutSigpipe(fd, p + at, len); });
}

ssize_t ReadAll(int fd, void* data, size_t n, int timeoutMs) {
    char* p = static_cast<char*>(data);
    return MoveAll(fd, n, POLLIN, timeoutMs, [&](size_t at, size_t len) { return read(fd, p + at, len); });
}

}  // namespace zem::Korvel
