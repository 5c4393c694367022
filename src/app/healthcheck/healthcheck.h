// zem::Korvel::HealthCheck: the host side of the management plane's switch health checks. A
// round's request is answered at once with its status (2 accepted, 5 duplicate, 6 table full),
// kept in the request table (at most 32 rounds), handed within 300 ms to the checker that runs
// it (the VLAN/MTU checker) or answered with status 4, and evicted with status 3 after 1800 s.
// On a host with SmartNICs a request for a switch that SmartNICs serve goes to each of them and
// what they send back is carried on to the management plane.
//
// Threads: OnVekMessage on the messaging client's delivering threads, the dispatch (300 ms) and
// eviction (2 s) passes on provider timer threads, Start and Stop on the start-up thread. Locks:
// the request-table mutex guards the table and is held across status replies and the checker's
// HandleRequest (then the checker's round-map mutex, then the switch-state lock). The clients are
// written only by Start and Stop. Reference-counted; the start-up code holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "app/alarmsprovider/callback_gate.h"
#include "app/healthcheck/health_checker.h"
#include "framework/refcounted.h"
#include "platform/runtime/timer.h"
#include "proto/healthcheck.pb.h"
#include "vekclient/message/pmq_message.h"

namespace zem {
class AsioZemProvider;
class VekClient;
namespace smartnic::demux {
class SNDemuxUtil;
}
}  // namespace zem

namespace zem::Korvel {

class HealthCheck : public RefCounted<HealthCheck, IRefCountable> {
  public:
    static constexpr const char* kAppType = "HealthCheck";
    static constexpr const char* kSourcePath = "app/healthcheck/healthcheck";
    static constexpr const char* kReportTypeId =
        "com.tarvex.zem.healthcheck.Healthcheck.HealthCheckReportMsg";
    static constexpr const char* kPublishRoutingKey = "com.tarvex.zem.healthcheck.HealthCheck";
    static constexpr const char* kRelayTypeId = "tarvex.zem.healthcheck.HealthCheckRequestMsg";
    static constexpr size_t kMaxRounds = 32;
    static constexpr int64_t kDispatchPeriodNs = 300000000LL;
    static constexpr int64_t kEvictPeriodNs = 2000000000LL;
    static constexpr int64_t kMaxAgeS = 1800;

    // Request statuses.
    static constexpr int kStatusAccepted = 2;
    static constexpr int kStatusEvicted = 3;
    static constexpr int kStatusUnsupported = 4;
    static constexpr int kStatusDuplicate = 5;
    static constexpr int kStatusFull = 6;
    static constexpr int kStatusDeployFailed = 8;

    // `switchLibrary` is the file name the VLAN/MTU checker opens ("liblorxPublic.so").
    HealthCheck(boost::shared_ptr<smartnic::demux::SNDemuxUtil> demux, AsioZemProvider* provider,
                std::string switchLibrary = "liblorxPublic.so");
    ~HealthCheck() override;
    HealthCheck(const HealthCheck&) = delete;
    HealthCheck& operator=(const HealthCheck&) = delete;

    // The persona, the checker (dropped when its Init fails), registration of the persona's
    // clients, then the two passes.
    void Start();
    // Timers first (a running pass finishes before), then the checker, then the clients. Safe
    // before Start and twice.
    void Stop();
    // Persona, the two passes.
    void Init();
    // Start takes `checker` (and runs its Init) instead of making the VLAN/MTU checker: a checker
    // of another kind. Before Start.
    void UseChecker(boost::intrusive_ptr<HealthChecker> checker) { ownChecker_ = std::move(checker); }

    // The messaging client's callback; the message stays the client's.
    void OnVekMessage(pmqClientMessage* msg);
    // A type-8 request; false (logged) when it is not parsed or not taken.
    bool ProcessRequest(pmqClientMessage* msg);
    bool AddRequest(pmqClientMessage* msg,
                    std::unique_ptr<tarvex::zem::healthcheck::HealthCheckRequestMsg> request);
    std::unique_ptr<HealthCheckResponse> FillResponse(
        pmqClientMessage* msg, std::unique_ptr<tarvex::zem::healthcheck::HealthCheckRequestMsg> request);

    // The round's status in a report: a reply (type 11) or a publish (type 12).
    static bool SendRequestStatus(const boost::shared_ptr<VekClient>& client,
                                  const HealthCheckResponse* record, int status, bool publish);
    // One report; with a record of persona 2 it goes to the host (SendMsgToSNHost).
    static bool SendMessageToMP(const boost::shared_ptr<VekClient>& client, const HealthCheckResponse* record,
                                const tarvex::zem::healthcheck::HealthCheckReportMsg& report, bool publish);

    void DispatchPendingRequests();
    void EvictRequests();

    // The SmartNIC relay: 0 relayed, 2 not for a SmartNIC, 22 every relay failed.
    int TryDispatchRequestToSmartNic(const tarvex::zem::healthcheck::HealthCheckRequestMsg& request,
                                     pmqClientMessage* msg);
    bool RelayMessageToSN(const boost::shared_ptr<VekClient>& snHostClient, pmqClientMessage* msg,
                          const std::string& snId);
    bool RelayMessageToMP(const boost::shared_ptr<VekClient>& client, pmqClientMessage* msg);

    size_t PendingRounds() const;
    bool HasChecker() const { return static_cast<bool>(checker_); }
    int NodePersona() const { return nodePersona_; }

  private:
    void InitPersona();
    void SchedulePasses();
    int64_t NowUs() const;

    AsioZemProvider* provider_;
    std::string appType_;
    std::string identity_;
    std::string switchLibrary_;
    boost::shared_ptr<VekClient> client_;
    boost::shared_ptr<VekClient> snHostClient_;
    boost::shared_ptr<smartnic::demux::SNDemuxUtil> snDemux_;
    int nodePersona_ = 0;
    boost::shared_ptr<Timer> dispatchTimer_;
    boost::shared_ptr<Timer> evictTimer_;
    // Lets a pass already running when Stop cancels the timers finish before Stop goes on.
    CallbackGate timerGate_;
    mutable std::mutex tableMutex_;
    std::unordered_map<std::string, std::unique_ptr<HealthCheckResponse>> table_;
    boost::intrusive_ptr<HealthChecker> checker_;
    boost::intrusive_ptr<HealthChecker> ownChecker_;  // UseChecker's, taken by Start
};

}  // namespace zem::Korvel
