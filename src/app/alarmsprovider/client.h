// The alarm client libraries as the communicator reaches them. zem::Korvel::Client hides how:
// a JavaClient calls the library's own MonitoringClientLibraryService through a stub made back
// over the library's connection; a CppPythonClient writes requests on the library's open
// Subscribe call and is answered through SubClientResponse, matched by correlation id.
//
// Every sync request is answered exactly once towards the collector: by the client's answer,
// or without an answer when the call fails, the stream client is disconnected, its request
// waits longer than the expiry age, or too many requests wait (the oldest goes first).
//
// Threads: Sync, FullSync and NotifyNodeId run on the caller's thread under the communicator's
// registry lock; answers arrive on the communicator's provider thread. A stream client's mutex
// guards only its pending map; contexts complete after it is released.
#pragma once

#include <chrono>
#include <cstddef>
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

class Client : public std::enable_shared_from_this<Client> {
  public:
    virtual ~Client() = default;
    // Tells the client the communicator's stored node id.
    virtual void NotifyNodeId(ClientLibraryCommunicator& communicator, const std::string& endpointId) = 0;
    virtual void Sync(const std::shared_ptr<SyncCtx>& context) = 0;
    virtual void FullSync(const std::shared_ptr<FullSyncCtx>& context) = 0;
    // True once the client can no longer be reached.
    virtual bool IsDisconnected() const = 0;
};

class JavaClient : public Client {
  public:
    using Stub = tarvex::zem::monitoring::MonitoringClientLibraryService::Stub;
    explicit JavaClient(const Stub& stub) : stub_(stub) {}

    void NotifyNodeId(ClientLibraryCommunicator&, const std::string&) override {}
    void Sync(const std::shared_ptr<SyncCtx>& context) override;
    void FullSync(const std::shared_ptr<FullSyncCtx>& context) override;
    // A stub client leaves the registry through its stream-down hook instead.
    bool IsDisconnected() const override { return false; }

  private:
    boost::optional<Stub> stub_;
};

class CppPythonClient : public Client {
  public:
    using Handle = rpc::ServerCallHandle<tarvex::zem::monitoring::MonitoringSubClientRequestMsg>;
    // Most requests that may wait for an answer; a further one completes the oldest unanswered.
    static constexpr size_t kMaxPending = 1024;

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
    // Completes, unanswered, every request recorded at or before `cutoff` (the client's clock
    // as given to Sync through SetClock). Returns how many.
    size_t ExpirePending(std::chrono::nanoseconds cutoff);
    // Completes every waiting request unanswered (the call ended).
    size_t FailAllPending();
    size_t PendingCount();
    // The clock that stamps pending requests (the communicator's timer factory).
    void SetClock(std::function<std::chrono::nanoseconds()> clock) { clock_ = std::move(clock); }

  private:
    struct Pending {
        std::shared_ptr<ClientLibMsgCtx> context;
        std::chrono::nanoseconds since{0};
        uint64_t order = 0;
    };
    bool Record(const std::string& correlationId, std::shared_ptr<ClientLibMsgCtx> context,
                std::shared_ptr<ClientLibMsgCtx>* evicted);

    Handle handle_;
    std::mutex mutex_;
    std::unordered_map<std::string, Pending> pending_;
    uint64_t nextOrder_ = 0;
    std::function<std::chrono::nanoseconds()> clock_;
};

// Completes a context without an answer: a sync context unanswered, a full sync not done.
void CompleteUnanswered(const std::shared_ptr<ClientLibMsgCtx>& context);
// Fills a sync context from a client's answer (no result: not answered) and completes it.
void CompleteSync(const std::shared_ptr<SyncCtx>& context,
                  const tarvex::zem::monitoring::MonitoringSyncResponseMsg* response);

}  // namespace zem::Korvel
