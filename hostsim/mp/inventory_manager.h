// zem::hostsim::mp::InventoryManager: the management plane's inventory manager on one zira. It
// answers the discovery agent's requests on "tarvex.zem.oxa.OxaMpService": a sync-init request
// with SYNC_INIT, a full sync, an update or a heartbeat with an ACK (the reply carries the
// request's correlation id), and records every message. Faults for tests: withhold the ACKs
// (the calls stay unanswered until released), send an ACK with another correlation id, send
// SYNC_INIT again, as requests to the agent's "tarvex.zem.oxa.OxaHostService" (the agent answers none:
// its messaging client purges them after 300 s).
// Thread-safe; the zira must outlive the manager.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hostsim/mp/zira.h"
#include "proto/oxa.pb.h"

namespace zem::hostsim::mp {

class InventoryManager {
  public:
    static constexpr const char* kMpService = "tarvex.zem.oxa.OxaMpService";
    static constexpr const char* kHostService = "tarvex.zem.oxa.OxaHostService";
    static constexpr const char* kAppType = "INVENTORY_DISCOVERY_APPLICATION";
    static constexpr const char* kTypeName = "com.tarvex.zem.oxa.OxaMsg";

    // One discovery message of the agent.
    struct Seen {
        uint64_t seq = 0;  // the zira's record number
        std::string correlationId;
        tarvex::zem::oxa::OxaMsg msg;
        bool acked = false;  // answered with SYNC_INIT or ACK
    };

    explicit InventoryManager(std::shared_ptr<Zira> zira);
    ~InventoryManager();
    InventoryManager(const InventoryManager&) = delete;
    InventoryManager& operator=(const InventoryManager&) = delete;

    // While on, full syncs, updates and heartbeats stay unanswered; off, then
    // Zira::ReleaseHeld answers them.
    void SetWithholdAcks(bool withhold);
    // Sends SYNC_INIT to the agent, unasked; returns the host call's id.
    uint64_t SendSyncInit();
    // Sends an ACK carrying `correlationId` (for example one the agent never used).
    uint64_t SendAck(const std::string& correlationId);

    std::vector<Seen> Received() const;
    // The first message `match` accepts, waiting up to `timeout`.
    std::optional<Seen> WaitFor(const std::function<bool(const Seen&)>& match,
                                std::chrono::milliseconds timeout) const;
    // Counts of the agent's message kinds seen so far.
    size_t CountSyncInitRequests() const;
    size_t CountFullSyncs() const;
    size_t CountUpdates() const;
    size_t CountHeartbeats() const;

    // The host unified message carrying `msg` (field 1, type name in field 3).
    static std::string HostPayload(const tarvex::zem::oxa::OxaMsg& msg);
    static bool IsSyncInitRequest(const tarvex::zem::oxa::OxaMsg& msg);
    static bool IsHeartbeat(const tarvex::zem::oxa::OxaMsg& msg);

  private:
    std::optional<std::string> Respond(const ReceivedMessage& record);
    uint64_t SendCommand(tarvex::zem::oxa::OxaCommand command, const std::string& correlationId);

    std::shared_ptr<Zira> zira_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool withhold_ = false;
    std::vector<Seen> seen_;
};

}  // namespace zem::hostsim::mp
