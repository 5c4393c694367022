// The host-daemon link's fixed paths, names and limits, each defined once here. Components take
// the paths as arguments defaulting to these constants, so that tests hand them paths of their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zem::zema {

// The host management daemon's opaque-network socket (the agent is its client).
inline constexpr const char* kTrevdSocket = "/var/run/tarvex/opaquenetwork_trevd_service";
// The management-API helper's socket, its start files and the tools run around it.
inline constexpr const char* kLumoSocket = "/etc/tarvex/zemaLumo";
inline constexpr const char* kLumoProcessName = "zemaLumo_py";
inline constexpr const char* kLumoErrorLog = "/var/log/zemaLumo.err";
inline constexpr const char* kLumoKillLog = "/var/log/zemaLumo.ps";
inline constexpr const char* kLumoPermissionScript =
    "/usr/lib64/tarvex/zem-korvel/pylumo/zema/setZemUserPermission.py";
inline constexpr const char* kPythonInterpreter = "/usr/bin/python3";
// While this file exists (and belongs to root) the router port is not plumbed.
inline constexpr const char* kDpUpgradeRevertMarker = "/tmp/zem2/.zem_dp_upgrade_revert";

// The router port of every switch, and its MAC when the agent knows none for the switch.
inline constexpr const char* kKavoPortName = "kavoPort";
inline constexpr const char* kKavoDefaultMac = "02:4b:7d:19:e3:a6";

// Handler pool: at most this many handler threads; an idle one older than this is retired.
inline constexpr size_t kMaxHandlerThreads = 30;
inline constexpr int64_t kHandlerIdleLimitSec = 3600;

// Largest payload accepted from the host daemon. The biggest request it sends is about 1 KiB;
// a larger size field means a broken stream.
inline constexpr uint32_t kMaxTrevdPayload = 64 * 1024;
// Largest vNIC-update message accepted on the runtime socket.
inline constexpr int32_t kMaxVifDvpMessage = 1024 * 1024;
// Largest reply text accepted from the management-API helper.
inline constexpr int32_t kMaxLumoReply = 16 * 1024 * 1024;

}  // namespace zem::zema
