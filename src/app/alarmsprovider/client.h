// The alarm client libraries as the communicator reaches them. zem::Korvel::Client hides how:
// a JavaClient calls the library's own MonitoringClientLibraryService through a stub made back
// over the library's connection; a CppPythonClient writes requests on the library's open
// Subscribe call and is answered through SubClientResponse, matched by correlation id.
//
// Every sync request is answered exactly once towards the collector: by the client's answer,
// or without an answer when the call fails, the client is disconnected, its request waits
// longer than the expiry age (stub and stream clients alike), or too many requests wait (the
// oldest goes first).
//
// Threads: Sync, FullSync and NotifyNodeId run on the caller's thread under the communicator's
// registry lock; answers arrive on the communicator's provider thread. A client's pending table
// has a mutex of its own that guards only its map; contexts complete after it is released.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/optional.hpp>

#include "app/alarmsprovider/contexts.h"
#include "platform/rpc/server_call_handle.h"
#include "proto/monitoring.zem.pb.h"

namespace zem::Korvel {

class ClientLibraryCommunicator;

// The requests of one client that wait for its answer, by correlation id, each stamped with the
// client's clock. At most kMaxPending: a further one gives up the oldest. The table's mutex
// guards only the map; contexts are completed after it is released.
class PendingRequests {
  public:
    static constexpr size_t kMaxPending = 1024;
    // Records `context`; when the table was full, its oldest context is moved to `evicted`.
    void Record(const std::string& correlationId, std::shared_ptr<ClientLibMsgCtx> context,
                std::shared_ptr<ClientLibMsgCtx>* evicted);
    // Takes the context of `correlationId` out; null when none waits (answered, expired).
    std::shared_ptr<ClientLibMsgCtx> Take(const std::string& correlationId);
    // Completes, unanswered, every request recorded at or before `cutoff`. Returns how many.
    size_t Expire(std::chrono::nanoseconds cutoff);
    // Completes every waiting request unanswered. Returns how many.
    size_t FailAll();
    size_t Count();
    void SetClock(std::function<std::chrono::nanoseconds()> clock);

  private:
    struct Pending {
        std::shared_ptr<ClientLibMsgCtx> context;
        std::chrono::nanoseconds since{0};
        uint64_t order = 0;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Pending> pending_;
    uint64_t nextOrder_ = 0;
    std::function<std::chrono::nanoseconds()> clock_;
};

class Client : public std::enable_shared_from_this<Client> {
  public:
    virtual ~Client() = default;
    // Tells the client the communicator's stored node id.
    virtual void NotifyNodeId(ClientLibraryCommunicator& communicator, const std::string& endpointId) = 0;
    virtual void Sync(const std::shared_ptr<SyncCtx>& context) = 0;
    virtual void FullSync(const std::shared_ptr<FullSyncCtx>& context) = 0;
    // True once the client can no longer be reached.
    virtual bool IsDisconnected() const = 0;
    // Completes, unanswered, every request recorded at or before `cutoff` (the client's clock
    // as given through SetClock). Returns how many.
    virtual size_t ExpirePending(std::chrono::nanoseconds cutoff) = 0;
    // The clock that stamps pending requests (the communicator's timer factory).
    virtual void SetClock(std::function<std::chrono::nanoseconds()> clock) = 0;
};

class JavaClient : public Client {
  public:
    using Stub = tarvex::zem::monitoring::MonitoringClientLibraryService::Stub;
    explicit JavaClient(const Stub& stub) : stub_(stub) {}
    // Completes every sync still waiting, unanswered (the call's own end finds it completed).
    ~JavaClient() override;

    void NotifyNodeId(ClientLibraryCommunicator&, const std::string&) override {}
    // The stub call has no deadline: the sync also waits in the pending table, where the
    // communicator's sweep expires it as it does a stream client's.
    void Sync(const std::shared_ptr<SyncCtx>& context) override;
    void FullSync(const std::shared_ptr<FullSyncCtx>& context) override;
    // A stub client leaves the registry through its stream-down hook instead.
    bool IsDisconnected() const override { return false; }
    size_t ExpirePending(std::chrono::nanoseconds cutoff) override { return pending_->Expire(cutoff); }
    void SetClock(std::function<std::chrono::nanoseconds()> clock) override {
        pending_->SetClock(std::move(clock));
    }
    size_t PendingCount() { return pending_->Count(); }

  private:
    boost::optional<Stub> stub_;
    // Shared with the calls' observers, which may outlive the client.
    std::shared_ptr<PendingRequests> pending_ = std::make_shared<PendingRequests>();
};

class CppPythonClient : public Client {
  public:
    using Handle = rpc::ServerCallHandle<tarvex::zem::monitoring::MonitoringSubClientRequestMsg>;
    // Most requests that may wait for an answer; a further one completes the oldest unanswered.
    static constexpr size_t kMaxPending = PendingRequests::kMaxPending;

    explicit CppPythonClient(Handle handle) : handle_(std::move(handle)) {}
    // Completes every request still waiting, unanswered.
    ~CppPythonClient() override;

    void NotifyNodeId(ClientLibraryCommunicator& communicator, const std::string& endpointId) override;
    void Sync(const std::shared_ptr<SyncCtx>& context) override;
    void FullSync(const std::shared_ptr<FullSyncCtx>& context) override;
    // The Subscribe call has ended.
    bool IsDisconnected() const override;
    // True when this client writes on `call`.
    bool IsCall(const rpc::ServerCall* call) const { return handle_.call().get() == call; }

    // An answer of the library (SubClientResponse).
    void HandleResponse(const tarvex::zem::monitoring::MonitoringSubClientResponseMsg& response);
    size_t ExpirePending(std::chrono::nanoseconds cutoff) override { return pending_.Expire(cutoff); }
    // Completes every waiting request unanswered (the call ended).
    size_t FailAllPending() { return pending_.FailAll(); }
    size_t PendingCount() { return pending_.Count(); }
    void SetClock(std::function<std::chrono::nanoseconds()> clock) override {
        pending_.SetClock(std::move(clock));
    }

  private:
    Handle handle_;
    PendingRequests pending_;
};

// Completes a context without an answer: a sync context unanswered, a full sync not done.
void CompleteUnanswered(const std::shared_ptr<ClientLibMsgCtx>& context);
// Fills a sync context from a client's answer (no result: not answered) and completes it.
void CompleteSync(const std::shared_ptr<SyncCtx>& context,
                  const tarvex::zem::monitoring::MonitoringSyncResponseMsg* response);

}  // namespace zem::Korvel
