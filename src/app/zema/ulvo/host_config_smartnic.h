// The DPU offload steps of a host configuration on a host with SmartNICs: before the apply the
// switches' enabled state on their DPUs, the allowed changes of each switch's DPU backing (a
// dropped standby DPU is told to drop the switch) and no DPU shared by two switches; during the
// realisation the host side of an offloaded switch in DPU mode (replication, mux mode); after it
// the relay of each DPU's switches to its active and then its standby DPU, with the active DPU's
// VTEPs copied back into the message; and, when switches leave the offload, the shrunken
// configuration to their DPUs and the host side back in host mode.
//
// Every failure that reaches the reply records its text on the task and raises the task's result
// (to the DPU's own code when it gave one, else to at least 8700). The records are those of
// SmartNICManager; a relay goes through ZemManager::SN_RelayHostConfigMsg and blocks the calling
// thread (holding the task's thread lock) until the DPU answers or the relay times out.
//
// Threads: "hostSyncTaskThread" inside one host-configuration task (or the host-daemon link's
// thread with a local task, for an uplink update). The manager's lock is taken inside its own
// operations only; the helper link serialises its commands.
#pragma once

#include <string>
#include <vector>

#include "proto/switching.pb.h"

namespace zem::zema {

class HostConfigTaskUlvo;

// The switches' enabled state on their DPUs ("fetchSmartNICEnabledDvsInfo()"), into the manager's
// records. Phase 1 asks nothing. False with `error` set when the helper failed or answered out
// of grammar.
bool FetchHostSwitchSmartNICEnabledInfo(HostConfigTaskUlvo& task, std::string& error);

// Compares each known switch's DPU backing with the new one: a removed or changed active DPU is
// refused; a dropped standby DPU is refused while it is the current active one, else it gets the
// switch's configuration marked as a transport-node delete. Every finding of every switch is
// joined with ";" into `error`; with none, and no DPU that the new backing gives to two switches
// of the message (`error` then names it as ValidateSmartNICOffloadingConfig does), the new backing
// is stored. False only when the new backing could not be read (`error` then says why).
bool ValidateSmartNICBackingChanges(HostConfigTaskUlvo& task, std::string& error);

// False, with `error` naming the DPU and both switches, when one DPU (in any role) backs two
// switches of the task's message.
bool ValidateSmartNICOffloadingConfig(HostConfigTaskUlvo& task, std::string& error);

// The host side of an offloaded switch ("applyDvsReplication" / "applyDvsMuxMode" with "1" or
// "0"); true when the helper answered "ok".
bool ApplyDvsReplication(HostConfigTaskUlvo& task, const std::string& dvsId, bool enable);
bool ApplyDvsMuxMode(HostConfigTaskUlvo& task, const std::string& dvsId, bool enable);

// Which of `dvsIds` still have passthrough (YOX) vNICs ("CheckYOXVNICsOnDVSes"): `found` gets
// them ("" when none). False with `error` set when the check could not be made.
bool CheckYOXVNICsOnDeletedDVSes(const std::vector<std::string>& dvsIds, std::string& found,
                                 std::string& error);

// Relays `dvsId`'s configuration, marked as a transport-node delete, to `snicId`; true when the
// DPU accepted it.
bool InvokeUnconfigureHostSwitchOnSmartNIC(HostConfigTaskUlvo& task, const std::string& dvsId,
                                           const std::string& snicId,
                                           const tarvex::zem::switching::HostConfigMsg& msg);

// Relays the offloaded switches of `msg`, grouped by active DPU (in id order), to the active DPU
// and then to its standby; what the active DPU realised (gateway, VTEPs, their MACs) is copied
// back into `msg` and into the standby's copy. Stops at the first failure (groups already done
// stay configured).
bool InvokeApplyHostSwitchOnSmartNIC(HostConfigTaskUlvo& task, tarvex::zem::switching::HostConfigMsg& msg);

// The switches that leave the offload (enabled on a DPU, no longer offloaded in `msg`): refused
// while one still has YOX vNICs; else each DPU concerned gets its staying switches (active, then
// standby: a standby failure is recorded and passed over) and the leaving switches go back to
// host mode. `disabled` gets the switches whose host side was switched back. False on failure.
bool DisconnectKavoPortsAndResetHostSwitchesOnSmartNIC(HostConfigTaskUlvo& task,
                                                       tarvex::zem::switching::HostConfigMsg& msg,
                                                       std::vector<std::string>& disabled);

}  // namespace zem::zema
