// zem::zema::VekMessageSender: the reply interface of the host-switch agent. The agent
// application (and the controller-list application) implement it; a task keeps a pointer to
// the sender of its request (null when nobody is to be answered) and replies through these
// operations, on the task thread that ran the request. The order of the operations is fixed:
// each one is a slot that the tasks name.
#pragma once

#include <string>

#include "proto/switching.pb.h"

namespace zem::zema {

class VekMessageSender {
  public:
    // Slot 0: the host-configuration reply.
    virtual void HostConfigReply(const std::string& correlationId, const std::string& replyTo,
                                 const tarvex::zem::switching::HostConfigMsg& reply) = 0;
    // Slot 1: the maintenance-mode result.
    virtual void TnMmodeConfigReply(const std::string& correlationId, const std::string& replyTo,
                                    const tarvex::zem::switching::MaintenanceModeConfigResultMsg& result) = 0;
    // Slot 2: the tunnel-endpoint recovery result.
    virtual void VtepRecoveryReply(const std::string& correlationId, const std::string& replyTo,
                                   const tarvex::zem::switching::VTEPRecoveryResultMsg& result) = 0;
    // Slot 3: the tunnel-endpoint admin-state result.
    virtual void VtepAdminStateReply(const std::string& correlationId, const std::string& replyTo,
                                     const tarvex::zem::switching::VTEPAdminStateMgmtResultMsg& result) = 0;
    // Slot 4: the acknowledgement of a batch of logical-switch messages.
    virtual void LogicalSwitchReply(const std::string& replyTo,
                                    const tarvex::zem::switching::LogicalSwitchMsg& reply) = 0;
    // Slot 5: the logical-switch full-sync reply.
    virtual void LogicalSwitchFullSyncReply(const std::string& correlationId, const std::string& replyTo,
                                            const tarvex::zem::switching::LogicalSwitchBulkMsg& reply) = 0;
    // Slot 6: a transport-node event (a fresh correlation id goes out).
    virtual void SendTransportNodeEventMsg(const std::string& replyTo,
                                           const tarvex::zem::switching::TransportNodeEventMsg& event) = 0;
    // Slot 7: the restore reply (a fresh correlation id goes out).
    virtual void SendRestoreReplyMsg(const std::string& replyTo,
                                     const tarvex::zem::switching::ChecksumMsg& reply) = 0;
    // Slot 8: the transport-node job reply.
    virtual void SendTnJobReplyMsg(const std::string& correlationId, const std::string& replyTo,
                                   const tarvex::zem::switching::TransportNodeJobMsg& reply) = 0;
    // Slot 9: asks for the controller list (nothing in the agent application).
    virtual void RequestControllerList(const std::string& replyTo) = 0;
    // Slot 10: the host-profile reply.
    virtual void HostProfileReply(const std::string& correlationId, const std::string& replyTo,
                                  const tarvex::zem::switching::HostProfileMsg& reply) = 0;
    // Slot 11: the reply to a migration of host switches.
    virtual void HostSwitchMigrationToLorxReply(
        const std::string& correlationId, const std::string& replyTo,
        const tarvex::zem::switching::TransportNodeHostSwitchesMigrationMsg& reply) = 0;

    virtual ~VekMessageSender() = default;
};

}  // namespace zem::zema
