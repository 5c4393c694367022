/*
 * Opens the listening loopback socket in the constructor and turns each accepted connection into a
 * RawWirePeer, which then owns and closes that descriptor. Setup that fails at any step leaves fd_
 * at -1, so Accept returns null at once.
 */
#include "tests/platform/rpc/raw_wire_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zem::rpc::testing {

RawWireServer::RawWireServer() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Port 0 is only resolved by the bind, so getsockname has to read the address back before
    // port_ can be filled.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    port_ = ntohs(addr.sin_port);
}

RawWireServer::~RawWireServer() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<RawWirePeer> RawWireServer::Accept() {
    if (fd_ < 0) return nullptr;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return nullptr;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    // Bounds each blocking read of the peer, so a silent transport fails the test instead of
    // hanging it.
    timeval limit{10, 0};
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<RawWirePeer>(RawWirePeer::Adopt{fd});
}

}  // namespace zem::rpc::testing
