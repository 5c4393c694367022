#include "app/alarmsprovider/client_library_communicator.h"

#include <vector>

#include "app/alarmsprovider/alarms_log.h"
#include "app/alarmsprovider/alarms_paths.h"
#include "app/alarmsprovider/provider_service.h"
#include "app/alarmsprovider/sn_host_conn_mgr.h"
#include "framework/platform_info.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/rpc/server_builder.h"
#include "platform/snutil/sn_util.h"
#include "rpc/stub_factory.h"
#include "vekclient/message/vek_log.h"

namespace zem::Korvel {

namespace mon = tarvex::zem::monitoring;

namespace {

const std::string kPrefix = kAlarmsLibEndpointPrefix;

bool HasPrefix(const std::string& id) {
    return id.compare(0, kPrefix.size(), kPrefix) == 0;
}

}  // namespace

ClientLibraryCommunicator::ClientLibraryCommunicator(AsioZemProvider&, QueueManager* queueManager,
                                                     StatusQueueManager* statusQueueManager,
                                                     ClientLibraryCore* core, Options options)
    : options_(std::move(options)),
      own_(options_.providerConfig, ""),
      queueManager_(queueManager),
      statusQueueManager_(statusQueueManager),
      core_(core),
      stubRetryPolicy_(1000, 4000, 2.0, RetryPolicy::kUnlimited) {
    SNUtil::Init();
    persona_ = options_.persona != 0 ? options_.persona : SNUtil::GetNodePersona();
    snHostConnMgr_ = std::make_shared<SnHostConnMgr>(own_, options_.snHostProxyEndpoint);
    AP_LOG(LOG_LEVEL_INFO).put("ClientLibraryCommunicator Created");
    switch (persona_) {
        case 1:
            AP_LOG(LOG_LEVEL_INFO).put("Node type is smartnic host");
            break;
        case 2:
            AP_LOG(LOG_LEVEL_INFO).put("Node type is smartnic");
            break;
        case 3:
            AP_LOG(LOG_LEVEL_INFO).put("Node type is other");
            break;
        default:
            AP_LOG(LOG_LEVEL_INFO).put("Node type is unknown");
            break;
    }
}

ClientLibraryCommunicator::~ClientLibraryCommunicator() {
    gate_.Close();
    Stop();
    if (started_) {
        for (int id : connectionHandlers_) own_.rpc().transport().UnregisterConnectionHandler(id);
    }
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        statusFullSyncTimer_.reset();
        expiryTimer_.reset();
    }
    if (server_) server_->Stop();
    server_.reset();
    AP_LOG(LOG_LEVEL_INFO).put("ClientLibraryCommunicator Destroyed");
}

bool ClientLibraryCommunicator::Start() {
    AP_LOG(LOG_LEVEL_INFO).put("Starting Client Library Communicator");
    // A server that cannot listen is logged; the provider still reports to the collector.
    StartProviderServices();
    started_ = true;
    own_.RunAsync(1);
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        std::weak_ptr<ClientLibraryCommunicator> weak = weak_from_this();
        expiryTimer_ = own_.timers().ScheduleRepeated(
            std::chrono::duration_cast<std::chrono::nanoseconds>(kRequestExpiry / 4), gate_.Wrap([weak] {
                if (auto self = weak.lock()) self->ExpireStaleRequests();
            }));
    }
    AP_LOG(LOG_LEVEL_INFO).put("Client Library Communicator Started.");
    if (persona_ == 1) {
        snHostRequested_ = true;
        snHostConnMgr_->Connect();
    }
    return true;
}

void ClientLibraryCommunicator::Stop() {
    std::unordered_map<std::string, std::shared_ptr<Client>> released;
    {
        boost::unique_lock<boost::shared_mutex> lock(registryLock_);
        released.swap(registry_);
        nodeIdSubscribers_.clear();
    }
    released.clear();
    // Before the own thread stops, so the connection's close is seen through.
    if (persona_ == 1 && snHostRequested_) {
        snHostRequested_ = false;
        snHostConnMgr_->Disconnect();
    }
    if (own_.IsRunning()) own_.StopAndWait(true);
}

bool ClientLibraryCommunicator::StartProviderServices() {
    AP_LOG(LOG_LEVEL_INFO).put("Starting Provider Services");
    rpc::RpcProvider& rpc = own_.rpc();
    std::weak_ptr<ClientLibraryCommunicator> weak = weak_from_this();
    connectionHandlers_.push_back(
        rpc.transport().RegisterConnectionUpHandler([weak](const rpc::ConnectionInfo& i) {
            if (auto self = weak.lock()) self->OnConnectionUp(i);
        }));
    connectionHandlers_.push_back(
        rpc.transport().RegisterConnectionDownHandler([weak](const rpc::ConnectionInfo& i) {
            if (auto self = weak.lock()) self->OnConnectionDown(i);
        }));
    service_ = std::make_shared<ProviderService>(queueManager_, statusQueueManager_, this);
    std::unique_ptr<rpc::ServerBuilder> builder = rpc.NewServerBuilder();
    builder->AddLocalEndpointId(kProviderLocalEndpointId);
    // As many connections as the registry holds clients (each a library's process).
    rpc::RpcConnectionOptions listening;
    listening.max_connections = kMaxClients;
    builder->AddListeningEndpoint(net::Endpoint(options_.endpoint), net::ConnectionOptions(), listening);
    builder->RegisterService(std::static_pointer_cast<rpc::ServiceBase>(service_), rpc::RpcServiceOptions());
    server_ = builder->BuildStarted();
    if (!server_) {
        AP_ERROR_LOG("OPS60003").put("Provider service could not listen on %s", options_.endpoint.c_str());
        return false;
    }
    return true;
}

std::string ClientLibraryCommunicator::ListeningEndpoint() const {
    if (!server_) return std::string();
    std::vector<net::Endpoint> endpoints = server_->listening_endpoints();
    return endpoints.empty() ? std::string() : endpoints.front().text();
}

void ClientLibraryCommunicator::OnConnectionDown(const rpc::ConnectionInfo& info) {
    AP_LOG(LOG_LEVEL_INFO).put("Info: %s (DOWN)", info.to_string().c_str());
}

void ClientLibraryCommunicator::OnConnectionUp(const rpc::ConnectionInfo& info) {
    AP_LOG(LOG_LEVEL_INFO).put("Info: %s (UP)", info.to_string().c_str());
    // The verdict on the peer's user is taken now, on the connection's first frame, before any
    // call on it is handled; a peer that has closed by then is refused (its user is unknown).
    if (service_) service_->DecideConnection(info);
    if (info.endpoint_ids.empty()) return;
    AP_LOG(LOG_LEVEL_DEBUG).put("Count: %d", static_cast<int>(info.endpoint_ids.size()));
    std::string announced;
    for (const std::string& id : info.endpoint_ids)
        if (HasPrefix(id)) announced += (announced.empty() ? "" : ",") + id;
    // A library's endpoints are served and called only when its process may use the provider
    // (the user rules of the server's own calls).
    if (announced.empty() || !service_ || !service_->ConnectionAllowed(info, "the endpoints " + announced))
        return;
    for (const std::string& id : info.endpoint_ids) {
        bool create = false;
        {
            boost::shared_lock<boost::shared_mutex> lock(registryLock_);
            create = HasPrefix(id) && registry_.find(id) == registry_.end();
        }
        if (create) ScheduleStubCreation(id);
    }
}

void ClientLibraryCommunicator::ScheduleStubCreation(const std::string& endpointId) {
    if (stubCreations_.fetch_add(1) >= kMaxStubCreations) {
        stubCreations_.fetch_sub(1);
        AP_LOG(LOG_LEVEL_WARNING)
            .put("Too many stub creations in progress; not creating a stub for Endpoint (%s)",
                 endpointId.c_str());
        return;
    }
    AP_LOG(LOG_LEVEL_INFO).put("Scheduling stub create for Endpoint (%s)", endpointId.c_str());
    std::weak_ptr<ClientLibraryCommunicator> weak = weak_from_this();
    rpc::StubFactory::ForProvider(own_).create<JavaClient::Stub>(
        kAlarmsAppType, "zem://" + endpointId, rpc::ClientContext(),
        [weak, endpointId](const boost::optional<JavaClient::Stub>& stub, rpc::StubCreationStatus status) {
            if (auto self = weak.lock()) self->StubCreateDone(stub, status, endpointId);
        },
        stubRetryPolicy_, rpc::RpcChannelOptions(), options_.stubCreationTimeout);
}

void ClientLibraryCommunicator::StubCreateDone(const boost::optional<JavaClient::Stub>& stub,
                                               rpc::StubCreationStatus status,
                                               const std::string& endpointId) {
    stubCreations_.fetch_sub(1);
    if (status != rpc::STUB_CREATION_SUCCESS || !stub) {
        AP_LOG(LOG_LEVEL_INFO).put("Stub creation failed for (%s)", endpointId.c_str());
        return;
    }
    AP_LOG(LOG_LEVEL_INFO).put("Stub created successfully for (%s)", endpointId.c_str());
    std::shared_ptr<Client> replaced;
    {
        boost::unique_lock<boost::shared_mutex> lock(registryLock_);
        auto it = registry_.find(endpointId);
        if (it == registry_.end() && registry_.size() >= kMaxClients) {
            AP_LOG(LOG_LEVEL_WARNING)
                .put("Client registry is full (%zu clients); dropping Endpoint (%s)", registry_.size(),
                     endpointId.c_str());
            return;
        }
        auto client = std::make_shared<JavaClient>(*stub);
        TimerFactory* timers = &own_.timers();
        client->SetClock([timers] { return timers->Now(); });
        JavaClient::Stub hooked = *stub;
        std::weak_ptr<ClientLibraryCommunicator> weak = weak_from_this();
        hooked.SetOnStreamDown(
            [endpointId, weak](rpc::CloseReason reason) { OnStreamDown_(endpointId, weak, reason); });
        if (it != registry_.end()) replaced = std::move(it->second);
        registry_[endpointId] = std::move(client);
    }
    replaced.reset();
    core_->AddSourceForSync(endpointId.substr(kPrefix.size()));
    FullSyncClient(endpointId, false);
}

void ClientLibraryCommunicator::OnStreamDown_(const std::string& endpointId,
                                              std::weak_ptr<ClientLibraryCommunicator> weak,
                                              rpc::CloseReason reason) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("OnStreamDown_ for Endpoint (%s), reason (%s)", endpointId.c_str(),
             rpc::CloseReasonToCStr(reason));
    if (auto self = weak.lock()) {
        self->OnStreamDown(endpointId, reason);
    } else {
        AP_LOG(LOG_LEVEL_INFO).put("OnStreamDown_: ClientLibraryCommunicator has been destroyed already");
    }
}

void ClientLibraryCommunicator::OnStreamDown(const std::string& endpointId, rpc::CloseReason) {
    AP_LOG(LOG_LEVEL_INFO).put("Stub down for Endpoint (%s)", endpointId.c_str());
    std::shared_ptr<Client> gone;
    {
        boost::unique_lock<boost::shared_mutex> lock(registryLock_);
        auto it = registry_.find(endpointId);
        if (it == registry_.end() || std::dynamic_pointer_cast<JavaClient>(it->second) == nullptr) return;
        gone = std::move(it->second);
        registry_.erase(it);
    }
}

bool ClientLibraryCommunicator::SubscribeClient(const CppPythonClient::Handle& handle,
                                                const std::string& sourceId) {
    const std::string id = kPrefix + sourceId;
    std::shared_ptr<Client> replaced;
    {
        boost::unique_lock<boost::shared_mutex> lock(registryLock_);
        auto it = registry_.find(id);
        if (it != registry_.end() && !it->second->IsDisconnected()) {
            AP_LOG(LOG_LEVEL_INFO)
                .put("Client with sourceId: %s already connected. Not reconnecting", id.c_str());
            return false;
        }
        if (it == registry_.end() && registry_.size() >= kMaxClients) {
            AP_LOG(LOG_LEVEL_WARNING)
                .put("Client registry is full (%zu clients); refusing sourceId: %s", registry_.size(),
                     sourceId.c_str());
            return false;
        }
        auto client = std::make_shared<CppPythonClient>(handle);
        TimerFactory* timers = &own_.timers();
        client->SetClock([timers] { return timers->Now(); });
        if (it != registry_.end()) replaced = std::move(it->second);
        registry_[id] = std::move(client);
    }
    replaced.reset();
    AP_LOG(LOG_LEVEL_INFO).put("Client: %s connected", sourceId.c_str());
    core_->AddSourceForSync(sourceId);
    return true;
}

void ClientLibraryCommunicator::UnsubscribeClient(const std::string& sourceId, const rpc::ServerCall* call) {
    const std::string id = kPrefix + sourceId;
    std::shared_ptr<Client> gone;
    {
        boost::unique_lock<boost::shared_mutex> lock(registryLock_);
        auto it = registry_.find(id);
        if (it != registry_.end()) {
            auto stream = std::dynamic_pointer_cast<CppPythonClient>(it->second);
            // A later subscription that replaced this call's client stays.
            if (stream && (call == nullptr || stream->IsCall(call))) {
                gone = std::move(it->second);
                registry_.erase(it);
            }
        }
    }
    gone.reset();
    AP_LOG(LOG_LEVEL_INFO).put("Client: %s disconnected", sourceId.c_str());
}

void ClientLibraryCommunicator::SendFullSync(const std::string& endpointId) {
    std::shared_ptr<FullSyncCtx> context = NewFullSyncCtx();
    try {
        auto it = registry_.find(endpointId);
        if (it == registry_.end()) {
            AP_LOG(LOG_LEVEL_WARNING).put("FullSync invoked on unknown client: %s", endpointId.c_str());
            return;
        }
        it->second->FullSync(context);
    } catch (const std::exception& e) {
        AP_LOG(LOG_LEVEL_WARNING)
            .put("Error sending FullSync request for client: %s. %s", endpointId.c_str(), e.what());
    }
}

void ClientLibraryCommunicator::FullSyncClient(const std::string& id, bool isSourceId) {
    boost::shared_lock<boost::shared_mutex> lock(registryLock_);
    SendFullSync(isSourceId ? kPrefix + id : id);
}

void ClientLibraryCommunicator::FullSyncAll(const std::shared_ptr<FullSyncCtx>& context) {
    boost::shared_lock<boost::shared_mutex> lock(registryLock_);
    std::vector<std::string> ids;
    for (const auto& [id, client] : registry_) ids.push_back(id);
    for (const std::string& id : ids) SendFullSync(id);
    context->done = true;
    context->Complete();
}

void ClientLibraryCommunicator::Sync(const std::shared_ptr<SyncCtx>& context) {
    const std::string id = kPrefix + context->sourceId;
    boost::shared_lock<boost::shared_mutex> lock(registryLock_);
    try {
        auto it = registry_.find(id);
        if (it == registry_.end()) {
            AP_LOG(LOG_LEVEL_INFO)
                .put("Client : %s does not exist. Dropping sync request.", context->sourceId.c_str());
            context->CompleteUnanswered();
            return;
        }
        it->second->Sync(context);
    } catch (const std::exception& e) {
        AP_LOG(LOG_LEVEL_WARNING)
            .put("Error sending Sync request for sourceId: %s. %s", context->sourceId.c_str(), e.what());
        context->CompleteUnanswered();
    }
}

void ClientLibraryCommunicator::HandleClientResponse(const mon::MonitoringSubClientResponseMsg& response) {
    const std::string id = kPrefix + response.source_id();
    boost::shared_lock<boost::shared_mutex> lock(registryLock_);
    try {
        auto it = registry_.find(id);
        auto stream =
            it == registry_.end() ? nullptr : std::dynamic_pointer_cast<CppPythonClient>(it->second);
        if (!stream) {
            AP_LOG(LOG_LEVEL_INFO)
                .put("No subscribed client with source-id: %s. Dropping message",
                     response.source_id().c_str());
            return;
        }
        stream->HandleResponse(response);
    } catch (const std::exception& e) {
        AP_LOG(LOG_LEVEL_WARNING)
            .put("Error handling response msg from client: %s. %s", response.source_id().c_str(), e.what());
    }
}

void ClientLibraryCommunicator::AddNodeIdSubscriber(const std::string& clientId) {
    // A stub client's calls carry the id it announced, which holds the prefix already.
    const std::string id = HasPrefix(clientId) ? clientId : kPrefix + clientId;
    boost::unique_lock<boost::shared_mutex> lock(registryLock_);
    if (nodeIdSubscribers_.size() >= kMaxClients && nodeIdSubscribers_.count(id) == 0) return;
    nodeIdSubscribers_.insert(id);
}

void ClientLibraryCommunicator::BroadcastNodeId(const std::string& nodeId) {
    AP_LOG(LOG_LEVEL_INFO).put("Broadcast nodeId %s ", nodeId.c_str());
    std::vector<std::shared_ptr<Client>> dropped;
    boost::unique_lock<boost::shared_mutex> lock(registryLock_);
    nodeId_ = nodeId;
    for (auto it = nodeIdSubscribers_.begin(); it != nodeIdSubscribers_.end();) {
        auto client = registry_.find(*it);
        if (client != registry_.end() && !client->second->IsDisconnected()) {
            client->second->NotifyNodeId(*this, *it);
            ++it;
            continue;
        }
        if (client != registry_.end()) {
            dropped.push_back(std::move(client->second));
            registry_.erase(client);
        }
        it = nodeIdSubscribers_.erase(it);
    }
    lock.unlock();
    dropped.clear();
}

void ClientLibraryCommunicator::GetCachedNodeId(std::string& nodeId) {
    // Called from NotifyNodeId under the exclusive lock, or by others without it.
    nodeId = nodeId_;
}

void ClientLibraryCommunicator::GetNodeId(std::string& nodeId) {
    core_->GetNodeId(nodeId);
    AP_LOG(LOG_LEVEL_DEBUG).put("nodeId is %s ", nodeId.c_str());
}

void ClientLibraryCommunicator::GetSnicUuid(const std::string& address, std::string& uuid) {
    core_->GetSnicUuid(address, uuid);
}

void ClientLibraryCommunicator::GetSnicAlias(const std::string& address, std::string& alias) {
    core_->GetSnicAlias(address, alias);
}

void ClientLibraryCommunicator::ForwardSourceSync(const std::string& sourceId) {
    core_->AddSourceForSync(sourceId);
}

std::map<std::string, uint32_t> ClientLibraryCommunicator::GetPollIntervals() {
    std::map<std::string, uint32_t> intervals;
    core_->GetPollIntervals(intervals);
    return intervals;
}

bool ClientLibraryCommunicator::IsCollectionEnabled() {
    return core_->IsCollectionEnabled();
}

void ClientLibraryCommunicator::LeadershipChanged(const mon::LeadershipChangedRequestMsg& request) {
    // The core forwards it on a unified appliance (its node-type file says) and logs the
    // unexpected request elsewhere.
    core_->SendLeadershipChanged(request);
}

void ClientLibraryCommunicator::GetSourceIds(std::set<std::string>& ids) {
    boost::shared_lock<boost::shared_mutex> lock(registryLock_);
    for (const auto& [id, client] : registry_) ids.insert(id.substr(kPrefix.size()));
}

void ClientLibraryCommunicator::PostStatusFullSync() {
    std::weak_ptr<ClientLibraryCommunicator> weak = weak_from_this();
    own_.dispatcher().Post(gate_.Wrap([weak] {
        if (auto self = weak.lock()) self->StatusFullSync();
    }));
}

void ClientLibraryCommunicator::StatusFullSync() {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (statusFullSyncTimer_) statusFullSyncTimer_->Cancel();
    statusFullSyncTimer_.reset();
    if (!service_ || !service_->RequestStatusFullSync()) {
        AP_LOG(LOG_LEVEL_WARNING).put("Status FullSync failed - retrying");
        std::weak_ptr<ClientLibraryCommunicator> weak = weak_from_this();
        statusFullSyncTimer_ = own_.timers().Schedule(kStatusFullSyncRetryNs, gate_.Wrap([weak] {
            if (auto self = weak.lock()) self->StatusFullSync();
        }));
        return;
    }
    AP_LOG(LOG_LEVEL_INFO).put("Status-source FullSync initiated");
}

bool ClientLibraryCommunicator::StatusFullSyncRetryPending() {
    std::lock_guard<std::mutex> lock(timerMutex_);
    return statusFullSyncTimer_ && !statusFullSyncTimer_->IsDone();
}

void ClientLibraryCommunicator::PushDataCollectionConfig(const std::map<std::string, uint32_t>& intervals,
                                                         bool enabled) {
    if (service_) service_->SendDataCollectionConfig(intervals, enabled);
}

size_t ClientLibraryCommunicator::ClientCount() {
    boost::shared_lock<boost::shared_mutex> lock(registryLock_);
    return registry_.size();
}

bool ClientLibraryCommunicator::HasClient(const std::string& endpointId) {
    boost::shared_lock<boost::shared_mutex> lock(registryLock_);
    return registry_.count(endpointId) != 0;
}

bool ClientLibraryCommunicator::IsStreamClient(const std::string& endpointId) {
    boost::shared_lock<boost::shared_mutex> lock(registryLock_);
    auto it = registry_.find(endpointId);
    return it != registry_.end() && std::dynamic_pointer_cast<CppPythonClient>(it->second) != nullptr;
}

size_t ClientLibraryCommunicator::NodeIdSubscriberCount() {
    boost::shared_lock<boost::shared_mutex> lock(registryLock_);
    return nodeIdSubscribers_.size();
}

size_t ClientLibraryCommunicator::ExpireStaleRequests() {
    std::vector<std::shared_ptr<Client>> clients;
    {
        boost::shared_lock<boost::shared_mutex> lock(registryLock_);
        for (const auto& [id, client] : registry_) clients.push_back(client);
    }
    const std::chrono::nanoseconds cutoff =
        own_.timers().Now() - std::chrono::duration_cast<std::chrono::nanoseconds>(kRequestExpiry);
    size_t expired = 0;
    for (const auto& client : clients) expired += client->ExpirePending(cutoff);
    if (expired != 0) AP_LOG(LOG_LEVEL_INFO).put("Expired %zu unanswered client requests", expired);
    return expired;
}

}  // namespace zem::Korvel
