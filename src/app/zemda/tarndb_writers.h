// The discovery agent's records in the local configuration database: VM configuration records
// (object type 44) and VIF records (object type 56).
//
// TarnDBConnectionHandler is the process-wide channel over the shared database client: writes
// go out without waiting; a query waits (up to 5 x 2 s) for its result callback. While the
// channel is down a query fails at once instead of waiting; once the agent's stop has called
// StopWaits, a query in its wait ends at once and a new one fails (until the next connect).
// VmConfigMsgHandler applies full syncs and updates to the VM records; VifMsgHandler reads, writes and
// deletes VIF records.
//
// Threads: writers and queries run on the Da's dispatcher thread, result callbacks on the
// database client's threads. Lock order: the query mutex, then the VM callback mutex or the VIF
// counter lock, then the VIF cache lock; the signal mutex is taken alone. A callback whose
// request id is not the current one is refused before it touches results or signals; one that
// comes after its handler was destroyed is dropped (each handler's callback gate).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <boost/shared_ptr.hpp>

#include "app/alarmsprovider/callback_gate.h"
#include "app/zemda/da_components.h"
#include "platform/rpc/status.h"
#include "proto/oxa.pb.h"
#include "proto/tarndb.pb.h"
#include "tarndb/tarndb_client_interface.h"

namespace ZemUlvoDa {

class TarnDBConnectionHandler {
  public:
    using ResultCallback = zem::tarndb::TarnDbClientInterface::ObjectsCallback;

    static TarnDBConnectionHandler& GetInstance();

    // Keeps the client (replacing an earlier one) and follows its channel state.
    void connect(const boost::shared_ptr<zem::tarndb::TarnDbClientInterface>& client);
    void modify(const std::list<tarvex::zem::tarndb::ModifyRequestMsg>& requests);
    // The client's Get (virtual database 0); false without a client or while the channel is down.
    bool get(const std::list<tarvex::zem::tarndb::ObjectRequestMsg>& objects, const ResultCallback& callback);
    void OnChannelStatus(bool up);

    void Signal();
    void ResetSignal();
    // Up to `tries` waits of `tryWait` each for one Signal; false when none came or the waits
    // were stopped.
    bool WaitForCallback();
    // The discovery agent's stop: ends every query wait at once and refuses queries until the
    // next connect(), so that a database that holds its connection open and never answers
    // cannot keep the stop waiting for the dispatcher's queries.
    void StopWaits();
    // Whether StopWaits came since the last connect() or Reset(): a query that failed since was
    // cut short by the stop, no fault of the database.
    bool WaitsStopped() const { return waitsStopped_.load(); }
    std::mutex& GetMutex() { return queryMutex_; }

    // Tests: how long one try of WaitForCallback waits.
    void SetTryWaitForTest(std::chrono::milliseconds wait) { tryWait_ = wait; }
    // Tests: runs at the start of every Signal, on the signalling thread.
    void SetSignalHookForTest(std::function<void()> hook) { signalHookForTest_ = std::move(hook); }
    // Tests and process exit: forget the client.
    void Reset();

  private:
    TarnDBConnectionHandler() = default;
    // The client; null, logged as an error with `code` naming `call`, before connect().
    boost::shared_ptr<zem::tarndb::TarnDbClientInterface> ConnectedClient(const char* code, const char* call);

    std::mutex clientMutex_;
    boost::shared_ptr<zem::tarndb::TarnDbClientInterface> client_;
    std::atomic<bool> channelUp_{false};
    std::atomic<uint64_t> generation_{0};
    std::mutex signalMutex_;
    std::condition_variable signalCv_;
    uint64_t signalCount_ = 0;
    // Set by StopWaits (under the signal mutex), cleared by connect and Reset.
    std::atomic<bool> waitsStopped_{false};
    std::mutex queryMutex_;
    std::chrono::milliseconds tryWait_{2000};
    std::function<void()> signalHookForTest_;
};

class VmConfigMsgHandler : public IVmConfigSink {
  public:
    void Modify(tarvex::zem::tarndb::VmConfigMsg& record);
    void Delete(const tarvex::zem::tarndb::VmConfigMsg& record);
    // With an id: that VM; without: every VM. The records are in results() on success.
    bool Get(const tarvex::zem::tarndb::VmConfigMsg& query);
    static bool FillVmConfigIds(const tarvex::zem::oxa::VirtualMachineMsg& vm,
                                tarvex::zem::tarndb::VmConfigMsg& out);
    void SyncVmConfigs(const tarvex::zem::oxa::OxaMsg& msg) override;
    void GetResponseCallbackFn(const std::list<tarvex::zem::tarndb::TypedObjectMsg>& objects,
                               const zem::rpc::Status& status, int requestId);

    const std::list<tarvex::zem::tarndb::VmConfigMsg>& results() const { return results_; }
    int requestCounter() const { return requestCounter_; }
    void SetRequestCounterForTest(int value) { requestCounter_ = value; }
    // Guards every handler's pending flag, counter and results; an answer's callback signals
    // under it, and a query whose wait ended takes it to move its counter on.
    static std::mutex& CallbackMutex();

  private:
    std::list<tarvex::zem::tarndb::VmConfigMsg> results_;
    int pending_ = 1;
    int requestCounter_ = 0;
    // Last, so closed first: an answer to a query whose wait ended (timed out, or stopped) may
    // still come, until the database client's calls end; it never reaches a destroyed handler.
    zem::Korvel::CallbackGate gate_;
};

class VifMsgHandler {
  public:
    void ModifyVif(const tarvex::zem::tarndb::DaVifMsg& record);
    void DeleteVif(const tarvex::zem::tarndb::DaVifMsg& record);
    // In: the vif id to look for; out: the stored record. True when one was copied.
    bool GetVif(tarvex::zem::tarndb::DaVifMsg* record);
    void GetResponseCallbackFn(const std::list<tarvex::zem::tarndb::TypedObjectMsg>& objects,
                               const zem::rpc::Status& status, int requestId);

  private:
    int requestCounter_ = 0;
    std::list<std::unique_ptr<tarvex::zem::tarndb::DaVifMsg>> results_;
    std::shared_mutex cacheLock_;
    std::shared_mutex counterLock_;
    // Last, so closed first (as VmConfigMsgHandler's).
    zem::Korvel::CallbackGate gate_;
};

}  // namespace ZemUlvoDa
