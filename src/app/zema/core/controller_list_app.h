// zem::Korvel::ControllerListApp: the agent's second messaging-client application,
// "ControllerMgmtVertical". It asks the management plane for the controller list on every
// registration acknowledgement and turns each controller-list message (MpLcpMsg) into a
// ControllerListHandlerTask on "controllerTaskThread", which rewrites the controller-information
// file. A received MpLcpMsg is also saved in the local configuration database. It runs only with
// "zema.controller-info" true.
//
// Threads: GetInstance and Start on the start-up thread; the receive callback on the messaging
// client's delivering thread; RequestControllerList and SendMsg on that thread (after an
// acknowledgement) or any other. The client lock: sends take it shared, a close message takes it
// exclusively (a close is never handled while a send is under way); it is a leaf.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "app/zema/common/vek_message_sender.h"
#include "platform/runtime/asio_zem_provider.h"
#include "vekclient/core/vek_client.h"

namespace zem::Korvel {

inline constexpr const char* kControllerListAppType = "ControllerMgmtVertical";
inline constexpr const char* kMpLcpMsgType = "com.tarvex.zem.config.MpLcpMsg";

class ControllerListApp : public zema::VekMessageSender {
  public:
    // The one instance, made on the first call (later calls ignore `provider`, which must
    // outlive it).
    static ControllerListApp* GetInstance(AsioZemProvider* provider);
    static ControllerListApp* GetExistingInstance();
    // Destroys the instance (tests and the take-down, once its client is unregistered).
    static void DestroyInstance();

    // Registers and opens the client when "zema.controller-info" is true; else logs and returns.
    void Start();
    void Stop() {}

    void RequestControllerList(const std::string& replyTo) override;
    // Sends an MpLcpMsg (any other type is refused) as a client RPC request with a fresh
    // correlation id. False when not connected or the client refused it (logged).
    bool SendMsg(const std::string& typeName, const std::string& payload, const std::string* correlationId,
                 const std::string* replyTo, std::string* messageId);
    void ControllerListAppRxCallback(pmqClientMessage* msg);
    void ProcessReceiveMessages(const std::string& msgId, const std::string& typeName, const char* payload,
                                int64_t length, const std::string& correlationId, const std::string& replyTo);

    // The replies of the agent application: this one sends none of them.
    void HostConfigReply(const std::string&, const std::string&,
                         const tarvex::zem::switching::HostConfigMsg&) override {}
    void TnMmodeConfigReply(const std::string&, const std::string&,
                            const tarvex::zem::switching::MaintenanceModeConfigResultMsg&) override {}
    void VtepRecoveryReply(const std::string&, const std::string&,
                           const tarvex::zem::switching::VTEPRecoveryResultMsg&) override {}
    void VtepAdminStateReply(const std::string&, const std::string&,
                             const tarvex::zem::switching::VTEPAdminStateMgmtResultMsg&) override {}
    void LogicalSwitchReply(const std::string&, const tarvex::zem::switching::LogicalSwitchMsg&) override {}
    void LogicalSwitchFullSyncReply(const std::string&, const std::string&,
                                    const tarvex::zem::switching::LogicalSwitchBulkMsg&) override {}
    void SendTransportNodeEventMsg(const std::string&,
                                   const tarvex::zem::switching::TransportNodeEventMsg&) override {}
    void SendRestoreReplyMsg(const std::string&, const tarvex::zem::switching::ChecksumMsg&) override {}
    void SendTnJobReplyMsg(const std::string&, const std::string&,
                           const tarvex::zem::switching::TransportNodeJobMsg&) override {}
    void HostProfileReply(const std::string&, const std::string&,
                          const tarvex::zem::switching::HostProfileMsg&) override {}
    void HostSwitchMigrationToLorxReply(
        const std::string&, const std::string&,
        const tarvex::zem::switching::TransportNodeHostSwitchesMigrationMsg&) override {}

    // The client, once started (tests may hand one registered elsewhere).
    boost::shared_ptr<VekClient> Client() const { return vekClient_; }

  private:
    explicit ControllerListApp(AsioZemProvider* provider) : provider_(provider) {}

    AsioZemProvider* provider_;
    boost::shared_ptr<VekClient> vekClient_;
    boost::shared_mutex clientLock_;
};

}  // namespace zem::Korvel
