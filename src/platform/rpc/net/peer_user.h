// zem::net peer users: which local user holds the other end of a connection. For a Unix
// socket the kernel's peer credentials; for local TCP the kernel's socket table
// (/proc/net/tcp, tcp6), whose row for the peer's own socket names its owner.
#pragma once

#include <string>

namespace zem::net {

// No user can be trusted for the peer (not local, not established, already let go by its
// process, or the table cannot be read).
inline constexpr long kUnknownPeerUser = -1;

// The user owning the peer's end of a local TCP connection, given the RPC layer's address
// texts ("127.0.0.1:5501", "[::1]:5501"): the kernel's row for the socket whose own address is
// the peer's and whose remote address is ours (never our own socket's row). Only an
// established socket that a process still holds tells its user: once its process has closed
// it, the kernel shows it with uid 0 and inode 0, whoever owned it. kUnknownPeerUser else.
long TcpPeerUser(const std::string& peer_text, const std::string& own_text);

// The peer's user of a connected socket: SO_PEERCRED on a Unix socket, TcpPeerUser on TCP;
// kUnknownPeerUser for anything else.
long PeerUserOf(int fd);

}  // namespace zem::net
