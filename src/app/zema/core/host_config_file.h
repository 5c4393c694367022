// The last host configuration on disk ("/etc/tarvex/zema/host_config.bin": one HostConfigMsg
// in protobuf binary form), its checksum for the manager's restore requests, and the
// maintenance-mode file beside it (only deleted here).
//
// A write goes to a temporary file in the same directory, is synced, and replaces the file by
// rename: a reader sees the old configuration or the new one whole, never a part (a crash leaves
// at worst a stale temporary file, which the next write replaces). Every failure is logged with
// its code and the errno text. Free functions, no lock of their own: the file is written only
// on "hostSyncTaskThread"; reads from other threads see a whole file.
#pragma once

#include <string>

#include "app/zema/common/zema_constants.h"
#include "proto/switching.pb.h"

namespace zem::Korvel {

// 0, or -1 (logged: 44061 open or a folder refused, 44062 write, sync or rename) with `why`
// (when given) saying what failed; on failure the file on disk is unchanged.
int PersistHostConfigToFile(const tarvex::zem::switching::HostConfigMsg& msg,
                            const std::string& path = zema::kHostConfigFile, std::string* why = nullptr);
// False (logged: 44061 cannot open, 44064 does not parse) with `errorText` (may be null) set to
// a short text.
bool RetrieveHostConfigMsgFromFile(tarvex::zem::switching::HostConfigMsg& msg, std::string* errorText,
                                   const std::string& path = zema::kHostConfigFile);
// True when the file holds nothing or cannot be opened.
bool IsHostConfigFileEmpty(const std::string& path = zema::kHostConfigFile);
// 0, or -1 (logged 44065; a missing file counts as a failure).
int DeleteHostConfigFile(const std::string& path = zema::kHostConfigFile);
int DeleteMmodeCfgFile(const std::string& path = zema::kMmodeConfigFile);
// Both, the host-config file first; the results are dropped.
void DeleteHostConfigFiles(const std::string& hostConfig = zema::kHostConfigFile,
                           const std::string& mmodeConfig = zema::kMmodeConfigFile);

// The SHA-256 (lower-case hex) of the host id (field 6), the transport-node id (field 5) and
// the body (field 2), each only when set, in that order.
std::string GetHostConfigChecksum(const tarvex::zem::switching::HostConfigMsg& msg);
// 64 lower-case hex digits; the empty text when the digest fails.
std::string ComputeChecksumHex(const std::string& bytes);

// Makes sure the transport-node uuid gets saved with the controller information: unless it is
// already, queues the update task on "controllerTaskThread".
void UpdateTnUuidInFile(const std::string& tnUuid);

}  // namespace zem::Korvel
