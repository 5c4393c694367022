// ZemUlvoDa::CommunicationHandler: the discovery agent's channel to the management plane. It
// registers "INVENTORY_DISCOVERY_APPLICATION" with the messaging client, turns what the client
// delivers into Da events (registration ACK, close, SYNC_INIT, ACK) and sends the agent's
// inventory messages with fresh correlation ids. An ACK counts only when it carries the
// correlation id of the last message the client accepted.
//
// Threads: VekClientCallback runs on the messaging client's delivery thread and only copies the
// message and posts it to the Da's dispatcher (holding the handler weakly); everything else runs
// on the dispatcher thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/zemda/da_components.h"
#include "platform/runtime/dispatcher.h"
#include "proto/oxa.pb.h"
#include "vekclient/message/pmq_message.h"

namespace zem {
class VekClient;
class AsioZemProvider;
}  // namespace zem

namespace ZemUlvoDa {

class Da;

class CommunicationHandler : public ICommunicationHandler,
                             public std::enable_shared_from_this<CommunicationHandler> {
  public:
    static constexpr const char* kAppType = "INVENTORY_DISCOVERY_APPLICATION";
    static constexpr const char* kOutboundTypeId = "com.tarvex.zem.oxa.InventoryDiscoveryMessage.OxaMessage";
    // Largest payload copied from a delivered message; a larger one is dropped with an error.
    static constexpr uint64_t kMaxPayload = 64u * 1024 * 1024;

    // One delivered message on its way to the dispatcher.
    struct InventoryRxMsg {
        int type = 0;
        std::unique_ptr<char[]> payload;
        uint64_t payloadSize = 0;
        std::string correlationId;
    };

    CommunicationHandler(zem::Dispatcher& dispatcher, Da& da);

    // Registers the application type with the messaging client and opens it.
    void InitiateVEKClient(zem::AsioZemProvider& provider);
    void Unregister() override;
    void SendMsg(const tarvex::zem::oxa::OxaMsg& msg) override;
    void SendSyncInitRequest() override;

    // The receive callback given to the messaging client (its delivery thread).
    void VekClientCallback(pmqClientMessage* msg);
    // Processing on the dispatcher.
    void HandleRxMsg(const InventoryRxMsg& rx);
    void HandleCommand(const tarvex::zem::oxa::OxaMsg& msg, const std::string& correlationId);

    const std::string& LastSentCorrelationId() const { return lastSentCorrelationId_; }
    // Tests: a client that is not registered in the registry.
    void SetVekClientForTest(const boost::shared_ptr<zem::VekClient>& client) { vekClient_ = client; }

  private:
    boost::shared_ptr<zem::VekClient> vekClient_;
    std::string lastSentCorrelationId_;
    bool registered_ = false;
    zem::Dispatcher& dispatcher_;
    Da& da_;
};

}  // namespace ZemUlvoDa
