#include "platform/rpc/impl/peer_user.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace zem::rpc::impl {

namespace {
// An address as the socket table writes it: the address words in host order, the port.
std::string TableAddress(const sockaddr_storage& a) {
    char text[64];
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        std::snprintf(text, sizeof text, "%08X:%04X", in.sin_addr.s_addr, ntohs(in.sin_port));
        return text;
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    uint32_t words[4];
    static_assert(sizeof words == sizeof in6.sin6_addr);
    __builtin_memcpy(words, &in6.sin6_addr, sizeof words);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                  ntohs(in6.sin6_port));
    return text;
}

// The uid of the established socket of `table` whose own address is `local` and whose peer
// is `remote`; -1 when there is none.
long TableUser(const char* table, const std::string& local, const std::string& remote) {
    std::ifstream in(table);
    std::string line;
    if (!std::getline(in, line)) return -1;  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, l, r, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (l != local || r != remote || state != "01" || inode == "0") continue;
        if (uid.empty() || uid.size() > 10 || uid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        return std::stol(uid);
    }
    return -1;
}
}  // namespace

long PeerUser(int fd) {
    sockaddr_storage own{}, peer{};
    socklen_t own_len = sizeof own, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) return -1;
    if (own.ss_family == AF_UNIX) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
        return static_cast<long>(cred.uid);
    }
    if (own.ss_family != AF_INET && own.ss_family != AF_INET6) return -1;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return -1;
    // The peer's row: its own address is our peer's, its remote address is ours (our own row
    // is the agent's user).
    return TableUser(own.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", TableAddress(peer),
                     TableAddress(own));
}

}  // namespace zem::rpc::impl
