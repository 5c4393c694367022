// The user of the process at the other end of an accepted local connection, as the kernel
// tells it: SO_PEERCRED for a Unix socket, the socket table (/proc/net/tcp, tcp6) for TCP.
#pragma once

namespace zem::rpc::impl {

// The peer's uid, or -1 when it cannot be told (not local, or its socket already gone).
long PeerUser(int fd);

}  // namespace zem::rpc::impl
