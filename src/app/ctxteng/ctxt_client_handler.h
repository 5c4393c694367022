// Owns the context clients: initialises the requested ones on their own thread in the order
// Sample, IDFW, IDS, Quelt, then lets the library deliver events; fans each event out to the
// active clients that want it, keeps the engine-wide record of logons and logoffs, and programs
// the firewall with the user and process context of guest connections. One per process.
//
// Threads: `InitializeClients` and `ShutdownClients` on the start-up thread (the shutdown waits
// for the initialisation thread); the fan-outs on the library's worker threads. The active
// bitmap and the fetch tick are atomic; the handler takes no lock of its own.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/ctxteng/ctxt_client.h"
#include "app/ctxteng/ctxt_client_param.h"
#include "app/ctxteng/ctxt_records.h"
#include "app/ctxteng/vm_data.h"

namespace Ctxt {

constexpr uint32_t kClientSample = 1;
constexpr uint32_t kClientIdfw = 2;
constexpr uint32_t kClientIds = 4;
constexpr uint32_t kClientQuelt = 8;

class CtxtClientHandler {
  public:
    static CtxtClientHandler& GetInstance();
    virtual ~CtxtClientHandler();

    // Starts the client-initialisation thread and returns.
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
    ICtxtClient* Client(uint32_t bit) const;
    ICtxtClient* ActiveClient(uint32_t bit) const;

    std::atomic<uint32_t> active_{0};
    std::atomic<bool> processHash_{false};
    std::atomic<bool> oldProcessHashMethod_{false};
    std::atomic<uint32_t> fetchTick_{1};
    ClientSource clients_[4];
    std::mutex initLock_;  // guards initThread_
    std::thread initThread_;
};

}  // namespace Ctxt
