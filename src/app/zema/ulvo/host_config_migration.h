// The texts of the kernel-NIC move command "migrateToLS(...)": the command built from one
// switch's migration record and the reading of a failed move's reply.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/zema/ulvo/host_config_task_ulvo.h"

namespace zem::zema {

// "migrateToLS(dvsUuid=..|opId=..|pnicUplinkPairList=..|brakPingTryTimes=..[|mgmtBrakPingIp=..]
// |brakToLs=..|vmuuiddevicepair=..)"; appends the VTEP entries' names to `vtepsMigrated` (",").
std::string BuildMigrateToLsCommand(const std::string& dvsId, const std::string& opId,
                                    const std::string& pnicUplinkPairList, int32_t brakPingTryTimes,
                                    const MigrationRecord& record, std::string& vtepsMigrated);

// A failed move's reply: 13 characters, the failed VTEPs ("," separated) up to the first "|",
// then the message. `message` is what follows the "|" (the whole reply without one); true when
// the list names at least one VTEP (`listText` is its text).
bool ParseFailedMoveReply(const std::string& reply, std::string& listText,
                          std::vector<std::string>& failedVteps, std::string& message);

// The helper's list of VMs on distributed port groups (RPC 18): ";" records of six "|" fields,
// each added to `msg` as a move entry (a "-" VIF id gets the transport-node id in front); records
// of another field count are logged and skipped. Returns the number of non-empty records.
int AddDvpgVmRecords(const std::string& reply, tarvex::zem::switching::HostConfigMsg& msg);

// The host's kernel-NIC report "ok|name,lp,x,dvs,vif,type,pnic[,extra]|...": every valid piece
// by name into `reported` (its eight fields), those with a type tag into `records`. False when
// the reply does not begin with "ok|".
bool ParseBraknicReport(const std::string& reply, std::map<std::string, std::vector<std::string>>& reported,
                        BrakRecordMap& records);

}  // namespace zem::zema
