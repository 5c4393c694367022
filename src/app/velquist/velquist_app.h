// zem::Korvel::VelquistApp: the host end of packet-path tracing. It carries a management-plane
// round's packet-out request to the local data path (LcpAdapter), keeps one pending reply per
// round until the data path's status arrives or the 2 s sweep answers status 5, and publishes
// the data path's observations, stamped with this node's transport-node id and a fresh
// metadata UUID, to every proxy hub of the management plane.
//
// Threads: OnVekMessage runs on the messaging client's delivering thread, DpPacketHandler on the
// adapter's receiving thread (adapter lock held), EvictRounds on a provider timer thread; any
// of them may run at once. Start and Stop come from the start-up thread. Locks: the
// response-map mutex guards the map and its entries and is held across a reply's send (the
// messaging client's locks come after it). The clients are written only by Start and Stop.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "app/alarmsprovider/callback_gate.h"
#include "framework/lcp/lcp_adapter.h"
#include "platform/runtime/timer.h"
#include "proto/common.pb.h"
#include "proto/velquist.pb.h"
#include "proto/velquist.zem.pb.h"
#include "vekclient/message/pmq_message.h"

namespace zem {
class AsioZemProvider;
class VekClient;
namespace smartnic::demux {
class SNDemuxUtil;
}
}  // namespace zem

namespace zem::Korvel {

// One pending round: the reply to the management plane prepared when the request came in.
// Owned by the response map; frees its header, routing key and payload when destroyed.
struct VelquistRpcResponse {
    VelquistRpcResponse();
    ~VelquistRpcResponse();
    VelquistRpcResponse(const VelquistRpcResponse&) = delete;
    VelquistRpcResponse& operator=(const VelquistRpcResponse&) = delete;

    tarvex::zem::UuidMsg roundUuid;
    std::string key;           // the round UUID's text
    int64_t creationTime = 0;  // seconds, on the provider's timer clock
    pmqClientMessage replyMsg;
    bool localRound = false;  // false: relayed to SmartNICs
};

class VelquistApp {
  public:
    static constexpr const char* kAppType = "Velquist";
    static constexpr const char* kSourcePath = "app/velquist/velquistApp";
    static constexpr const char* kStatusTypeId =
        "com.tarvex.zem.velquist.Velquist.VelquistPacketOutRequestStatusMsg";
    static constexpr const char* kPacketInTypeId =
        "com.tarvex.zem.velquist.Velquist.VelquistPacketInRequestMsg";
    static constexpr const char* kPublishRoutingKey = "com.tarvex.zem.velquist.Velquist";
    static constexpr const char* kRelayTypeId = "tarvex.zem.velquist.VelquistPacketOutRequestMsg";
    static constexpr size_t kMaxPendingRounds = 50;
    static constexpr int64_t kSweepPeriodNs = 2000000000LL;
    static constexpr int64_t kLocalRoundTimeoutS = 2;
    static constexpr int64_t kRelayedRoundTimeoutS = 90;
    static constexpr int32_t kTimeoutStatus = 5;
    // The messaging library's "NO_SESSION": an observation with no hub to go to.
    static constexpr int kNoSession = -2001;

    // `adapter` and `demux` may be empty. Nothing is registered until Start.
    VelquistApp(AsioZemProvider* provider, boost::intrusive_ptr<LcpAdapter> adapter,
                boost::shared_ptr<smartnic::demux::SNDemuxUtil> demux);
    ~VelquistApp();
    VelquistApp(const VelquistApp&) = delete;
    VelquistApp& operator=(const VelquistApp&) = delete;

    // Registers and opens the messaging client of the persona, then Init.
    void Start();
    // Cancels the sweep, leaves a do-nothing data-path handler in place of this object's, then
    // closes, unregisters and drops the clients. Safe before Start and twice.
    void Stop();
    // Node-type line, data-path handler and the 2 s sweep (none without an adapter).
    void Init();

    // The messaging client's callback; the message stays the client's.
    void OnVekMessage(pmqClientMessage* msg);
    // A type-8 request: to the SmartNIC relay, or else to the local data path. False on failure.
    bool DispatchMessage(pmqClientMessage* msg);
    bool DispatchMessageToLcp(pmqClientMessage* msg);
    bool SendMsgToLcp(const tarvex::zem::velquist::VelquistMsg& msg);
    // Keeps the round's prepared reply; false (logged) when the request has no header, the map
    // is full or the round is already pending.
    bool AddRpcResponse(const tarvex::zem::UuidMsg& round, pmqClientMessage* request, bool localRound);
    // Forgets a pending round whose relay failed: nothing will answer it.
    void WithdrawRpcResponse(const std::string& key);
    // The sweep: answers local rounds 2 s old with status 5, drops relayed ones at 90 s.
    void EvictRounds();
    void SendTimeoutStatusToMP(VelquistRpcResponse& response);
    // Sends the status as the round's reply and forgets the round; -1 when it is not pending,
    // else the send's result.
    int SendRequestStatusToMP(const tarvex::zem::velquist::VelquistPacketOutRequestStatusMsg& status);
    // A VelquistMsg from the data path.
    void DpPacketHandler(const google::protobuf::Message& msg);
    int SendObservationToMP(const tarvex::zem::velquist::VelquistPacketInRequestMsg& msg);
    // One copy to every hub (0 once one was tried, kNoSession with none), or one plain send
    // where the client keeps no hub map. Failure of every hub is logged as such.
    int PublishToMP(pmqClientMessage* msg);
    bool GetTransportNodeUuid(tarvex::zem::UuidMsg* uuid);
    void SetNewMetadataUuid(tarvex::zem::velquist::VelquistPacketInRequestMsg* msg);

    // The SmartNIC relay (a host with SmartNICs): 0 the request went to the SmartNICs serving
    // its port, 2 not for a SmartNIC (go local), 22 failure (logged; also when every listed
    // SmartNIC id is invalid, so that nothing went out).
    int TryDispatchMessageToSmartNic(pmqClientMessage* msg);
    bool RelayMessageToSN(pmqClientMessage* msg, const std::string& snId);
    // A SmartNIC's status (11) or observation (12) on to the management plane.
    bool RelayMessageToMP(pmqClientMessage* msg);

    size_t PendingRounds() const;
    int NodePersona() const { return nodePersona_; }
    // The hub ids of the client's management-plane hub map; false when it keeps none.
    bool HubIds(std::vector<std::string>* ids) const;

  private:
    int SendReply(VelquistRpcResponse& response, const google::protobuf::Message& status);
    // One send of `msg` through the client: on a SmartNIC to the host that carries it (its relay
    // client has no management-plane transport), elsewhere to the management plane.
    int SendThroughClient(pmqClientMessage* msg);
    // A publish of `in` as SendObservationToMP prepares it (the caller owns header and payload).
    bool PreparePublish(const tarvex::zem::velquist::VelquistPacketInRequestMsg& in, pmqClientMessage* msg);
    // Stamps an observation with this node's id (when it has none) and a fresh metadata UUID.
    void StampObservation(tarvex::zem::velquist::VelquistPacketInRequestMsg* msg);
    int64_t NowSeconds() const;

    std::string compTag_ = "velquist";
    AsioZemProvider* provider_;
    bool xovNode_ = false;
    std::string appType_ = kAppType;
    std::string identity_ = kAppType;
    boost::shared_ptr<VekClient> client_;
    boost::intrusive_ptr<LcpAdapter> lcpAdapter_;
    int nodePersona_ = 0;
    // On a SmartNIC: the uuid of the host it answers, read at Start.
    std::string snHostUuid_;
    boost::shared_ptr<VekClient> snHostClient_;
    boost::shared_ptr<smartnic::demux::SNDemuxUtil> snDemux_;
    boost::shared_ptr<Timer> sweepTimer_;
    // Lets a sweep already running when Stop cancels the timer finish before Stop returns.
    CallbackGate sweepGate_;
    mutable std::mutex responseMapMutex_;
    std::unordered_map<std::string, std::unique_ptr<VelquistRpcResponse>> responseMap_;
};

}  // namespace zem::Korvel
