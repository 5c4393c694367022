// Owns the context clients: initialises the requested ones on their own thread in the order
// Sample, IDFW, IDS, Quelt, then lets the library deliver events; fans each event out to the
// active clients that want it, keeps the engine-wide record of logons and logoffs, and programs
// the firewall with the user and process context of guest connections. One per process.
//
// Threads: `InitializeClients` and `ShutdownClients` on the start-up thread (the shutdown waits
// for the initialisation thread); the fan-outs on the library's worker threads; the database
// monitor callbacks on the database client's threads, with its lock held. The active bitmap and
// the fetch tick are atomic; no lock of the handler is held across a call into a client, except
// the early-IDS lock while the IDS updates kept during its start are handed over (the IDS
// handlers never call into the database client).
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/ctxteng/ctxt_client.h"
#include "app/ctxteng/ctxt_client_param.h"
#include "app/ctxteng/ctxt_records.h"
#include "app/ctxteng/vm_data.h"

namespace tarvex::zem::tarndb {
class MonitorUpdateMsg;
}

namespace Ctxt {

constexpr uint32_t kClientSample = 1;
constexpr uint32_t kClientIdfw = 2;
constexpr uint32_t kClientIds = 4;
constexpr uint32_t kClientQuelt = 8;

class CtxtClientHandler {
  public:
    static CtxtClientHandler& GetInstance();
    virtual ~CtxtClientHandler();

    // Configures the database monitors the requested clients need (a failure, or no database
    // client, is logged CTX103 and skips the remaining monitors), then starts the client-
    // initialisation thread and returns.
    void InitializeClients(uint32_t bitmap, CtxtClientParamBlock& params,
                           boost::shared_ptr<zem::tarndb::TarnDbClient>& db,
                           boost::shared_ptr<zem::olk::OLKService>& profiles);
    void ShutdownClients(uint32_t bitmap);

    void SendVmPowerOnEvent(VmData* vm);
    void SendVmPowerOffEvent(VmData* vm);
    void SendTimerEvent(VmData* vm);
    void SendGiEvent(VmData* vm);
    uint32_t SendNetworkEvent(uint32_t eventType, uint64_t event, VmData* vm);
    void SendSystemEvent(uint32_t eventType, uint64_t event, VmData* vm);
    void FetchUserSessionsOnTick(VmData* vm);
    void ProgramDfwUserContext(std::shared_ptr<ConnInfo>& conn, bool withProcessHash);

    // The database monitor callbacks. An update reaches a client only when the client is active
    // as it arrives; nothing a client throws goes back to the database client. One exception:
    // the IDS client's updates that arrive while it starts (a new monitor first delivers what
    // the database holds, and IDS becomes active only after its Initialize, which resets its
    // state) are kept in order, at most kMaxEarlyIdsUpdates, and handed to it as it becomes
    // active, before any later update.
    void SecurityFeatureToggleCallback(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void IdsGlobalConfigCallback(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void RuleCallback(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void RuleSectionCallback(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void MonitorBarrierCallback() {}

    // The IDS client's monitor handlers: those of `Ids` after ResetClients (tests put their
    // own). An empty one drops its updates and says so once.
    using MonitorHandler = std::function<void(const tarvex::zem::tarndb::MonitorUpdateMsg&)>;
    struct IdsMonitorHandlers {
        MonitorHandler securityFeatureToggle;
        MonitorHandler globalConfig;
        MonitorHandler rule;
        MonitorHandler ruleSection;
    };
    void SetIdsMonitorHandlers(IdsMonitorHandlers handlers);

    static constexpr size_t kMaxEarlyIdsUpdates = 16384;

    uint32_t ActiveClients() const { return active_.load(); }
    uint32_t FetchTick() const { return fetchTick_.load(); }

    // The client of a bit (1, 2, 4, 8); null when the build has none. The table is filled
    // before the clients start; tests put their own peers in it.
    using ClientSource = std::function<ICtxtClient*()>;
    void SetClient(uint32_t bit, ClientSource source);
    void ResetClients();

  private:
    CtxtClientHandler();
    void InitializeClientsThread(uint32_t bitmap, CtxtClientParamBlock params,
                                 boost::shared_ptr<zem::tarndb::TarnDbClient> db);
    void ConfigureDbMonitors(uint32_t bitmap, const boost::shared_ptr<zem::tarndb::TarnDbClient>& db);
    void ForwardToIds(MonitorHandler IdsMonitorHandlers::*handler, const char* monitor,
                      const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    // Forwards to IDS when it is active; keeps the update while it starts; drops it otherwise.
    void DeliverToIds(MonitorHandler IdsMonitorHandlers::*handler, const char* monitor,
                      const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    // IDS has returned from Initialize: the kept updates go to it in order, then it is active.
    void ActivateIds();
    // The start of IDS has ended (active or failed): nothing more is kept.
    void EndIdsStart();
    ICtxtClient* Client(uint32_t bit) const;
    ICtxtClient* ActiveClient(uint32_t bit) const;

    std::atomic<uint32_t> active_{0};
    std::atomic<bool> processHash_{false};
    std::atomic<bool> oldProcessHashMethod_{false};
    std::atomic<uint32_t> fetchTick_{1};
    ClientSource clients_[4];
    std::mutex idsLock_;  // guards idsHandlers_ and idsMissing_; taken last
    IdsMonitorHandlers idsHandlers_;
    std::set<std::string> idsMissing_;  // the monitors whose missing handler has been logged
    // An IDS update kept while IDS starts.
    struct EarlyIdsUpdate {
        MonitorHandler IdsMonitorHandlers::*handler;
        const char* monitor;
        std::shared_ptr<const tarvex::zem::tarndb::MonitorUpdateMsg> update;
    };
    // Guards idsStarting_, earlyIds_, earlyIdsFull_ and the IDS bit's setting; held while the
    // kept updates are handed over (so a later update waits for them), before idsLock_.
    std::mutex earlyIdsLock_;
    bool idsStarting_ = false;
    std::vector<EarlyIdsUpdate> earlyIds_;
    bool earlyIdsFull_ = false;  // the overflow has been logged
    std::mutex initLock_;        // guards initThread_
    std::thread initThread_;
};

}  // namespace Ctxt
