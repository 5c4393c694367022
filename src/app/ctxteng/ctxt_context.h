// The records every context client receives, built from what the guest-introspection library
// tells about one event: a `ConnInfo` for a connection, a `UserSessionInfo` for a logon or
// logoff. They resolve the user behind system-account traffic on single-user desktops and keep
// the user caches filled. Run on the library's worker threads, during the event's callback
// (the library answers its queries for the event being delivered). Guest-controlled lengths
// and counts are read only within the buffers the library filled.
#pragma once

#include <cstdint>
#include <memory>

#include "app/ctxteng/ctxt_records.h"
#include "app/ctxteng/vm_data.h"

namespace Ctxt {

// Raises OVSecApiError when the event or process information cannot be read.
std::shared_ptr<ConnInfo> BuildConnInfo(uint32_t connType, uint64_t event, VmData* vm, bool processHash,
                                        bool oldProcessHashMethod);
// Raises OVSecApiError when the system event information cannot be read.
std::shared_ptr<UserSessionInfo> BuildUserSessionInfo(uint32_t sessionType, uint64_t event, VmData* vm);
// Queries the VM's logon sessions and records the active ones; the query's status.
uint32_t FetchUserSessions(VmData* vm);

}  // namespace Ctxt
