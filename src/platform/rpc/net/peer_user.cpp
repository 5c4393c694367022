#include "platform/rpc/net/peer_user.h"

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zem::net {

namespace {

// Splits "127.0.0.1:5501" or "[::1]:5501" into an address and a port; false for anything else
// (a Unix-domain address, "?").
bool SplitAddress(const std::string& text, boost::asio::ip::address* address, unsigned* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size()) return false;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string digits = text.substr(colon + 1);
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    *port = static_cast<unsigned>(std::stoul(digits));
    if (*port > 65535) return false;
    boost::system::error_code ec;
    *address = boost::asio::ip::make_address(host, ec);
    return !ec;
}

// The address as the kernel's TCP tables write it: the address bytes read as 32-bit words of
// this machine ("%08X" each), ":" and the port ("%04X"). `six` asks for the tcp6 form (an IPv4
// address then as its IPv4-mapped IPv6 form).
std::string TableAddress(const boost::asio::ip::address& address, unsigned port, bool six) {
    unsigned char bytes[16] = {};
    size_t size = 4;
    if (address.is_v4() && !six) {
        const auto v4 = address.to_v4().to_bytes();
        std::memcpy(bytes, v4.data(), 4);
    } else {
        const auto v6 =
            address.is_v4()
                ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes()
                : address.to_v6().to_bytes();
        std::memcpy(bytes, v6.data(), 16);
        size = 16;
    }
    std::string out;
    char word[16];
    for (size_t i = 0; i < size; i += 4) {
        uint32_t w;
        std::memcpy(&w, bytes + i, 4);
        std::snprintf(word, sizeof(word), "%08X", w);
        out += word;
    }
    std::snprintf(word, sizeof(word), ":%04X", port);
    return out + word;
}

// The uid of the socket of `table` whose local address is `local` and remote address
// `remote`, in the table's form: only an established socket (state 01) that a process still
// holds (inode not 0). kUnknownPeerUser for any other row, no row, or a table that cannot be
// read.
long TableUid(const char* table, const std::string& local, const std::string& remote) {
    std::ifstream in(table);
    std::string line;
    if (!std::getline(in, line)) return kUnknownPeerUser;  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, l, r, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (l != local || r != remote) continue;
        if (state != "01" || inode == "0" || uid.empty() || uid.size() > 10 ||
            uid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        return std::stol(uid);
    }
    return kUnknownPeerUser;
}

long TcpPeerUser(const boost::asio::ip::address& peer, unsigned peer_port,
                 const boost::asio::ip::address& own, unsigned own_port) {
    if (peer.is_v4() && own.is_v4()) {
        long uid = TableUid("/proc/net/tcp", TableAddress(peer, peer_port, false),
                            TableAddress(own, own_port, false));
        if (uid >= 0) return uid;
    }
    return TableUid("/proc/net/tcp6", TableAddress(peer, peer_port, true), TableAddress(own, own_port, true));
}

bool TcpAddress(const sockaddr_storage& sa, socklen_t len, boost::asio::ip::address* address,
                unsigned* port) {
    if (sa.ss_family != AF_INET && sa.ss_family != AF_INET6) return false;
    boost::asio::ip::tcp::endpoint t;
    std::memcpy(t.data(), &sa, std::min<size_t>(len, sizeof(sockaddr_in6)));
    *address = t.address();
    *port = t.port();
    return true;
}

}  // namespace

long TcpPeerUser(const std::string& peer_text, const std::string& own_text) {
    boost::asio::ip::address peer, own;
    unsigned peer_port = 0, own_port = 0;
    if (!SplitAddress(peer_text, &peer, &peer_port) || !SplitAddress(own_text, &own, &own_port))
        return kUnknownPeerUser;
    return TcpPeerUser(peer, peer_port, own, own_port);
}

long PeerUserOf(int fd) {
    sockaddr_storage own{}, peer{};
    socklen_t own_len = sizeof(own), peer_len = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) return kUnknownPeerUser;
    if (own.ss_family == AF_UNIX) {
        struct ucred cred {};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid == 0)
            return kUnknownPeerUser;
        return static_cast<long>(cred.uid);
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return kUnknownPeerUser;
    boost::asio::ip::address peer_address, own_address;
    unsigned peer_port = 0, own_port = 0;
    if (!TcpAddress(peer, peer_len, &peer_address, &peer_port) ||
        !TcpAddress(own, own_len, &own_address, &own_port))
        return kUnknownPeerUser;
    return TcpPeerUser(peer_address, peer_port, own_address, own_port);
}

}  // namespace zem::net
