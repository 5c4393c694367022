// SwitchStateMutex: the one process-wide mutex held around a single call into the host's
// distributed-switch library where the library's shared state is read: each switch-port listing
// of the port operations, and the switch-state load of the VLAN/MTU check. It is a leaf: never
// held while another lock is taken. It lives for the whole process (constant-initialised).
#pragma once

#include <mutex>

namespace zem::zema {

extern std::mutex SwitchStateMutex;

}  // namespace zem::zema
