/*
 * Links the alarm client libraries on this node with the collector. Collector messages enter at
 * OnMessage, are parsed, and go through DispatchCollectorMsg to the queue managers, the
 * communicator or the sync machine; answers and requests are wrapped in a CollectorMpMsg and leave
 * through SendMessage. The sync machine is driven from here: ArmSyncTimer asks it for its next
 * wakeup, and RunSyncMachine runs it and arms again. Request completions pass through one gate,
 * timer and posted work through another, and the destructor closes both first. A correlation id
 * ties each response to its request in both directions.
 */
#include "app/alarmsprovider/alarms_provider.h"

#include <cstring>

#include "app/alarmsprovider/alarms_log.h"
#include "app/alarmsprovider/correlation_id.h"
#include "framework/platform_info.h"
#include "framework/util/uuid_msg.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"

namespace zem::Korvel {

namespace mon = tarvex::zem::monitoring;

namespace {

constexpr int kAgentPort = 9002;
// Both in microseconds: 30 seconds and 5 seconds.
constexpr int64_t kAckWaitUs = 30000000;
constexpr int64_t kReconnectDelayUs = 5000000;

// Each number is followed by a space, so 3 and 7 give "3 7 " with one at the end; no ids give an
// empty text.
std::string JoinNumbers(const google::protobuf::RepeatedField<uint32_t>& ids) {
    std::string text;
    for (uint32_t id : ids) text += std::to_string(id) + " ";
    return text;
}

}  // namespace

AlarmsProvider::AlarmsProvider(AsioZemProvider& provider,
                               boost::shared_ptr<tarndb::TarnDbClientInterface> database,
                               KorvelMetricPagePtr page)
    : AlarmsProvider(provider, std::move(database), std::move(page), Options()) {}

// Wires the parts together; Start sets them running. The queue managers, the communicator and the
// sync machine are given references or pointers back into this object, so it must outlive their
// use of it.
AlarmsProvider::AlarmsProvider(AsioZemProvider& provider,
                               boost::shared_ptr<tarndb::TarnDbClientInterface> database,
                               KorvelMetricPagePtr page, Options options)
    : provider_(provider),
      options_(std::move(options)),
      identity_(options_.identity),
      queueManager_(*this, identity_, provider_),
      statusQueueManager_(*this, identity_, provider_),
      communicator_(std::make_shared<ClientLibraryCommunicator>(
          provider_, &queueManager_, &statusQueueManager_, this, options_.communicator)),
      database_(std::make_unique<TarndbEventHandler>(
          std::move(database),
          [this](const std::map<std::string, uint32_t>& intervals, bool enabled) {
              ForwardDataCollectionConfig(intervals, enabled);
          },
          options_.database)),
      syncMachine_(this),
      health_(std::make_shared<HealthStatusCollector>(std::move(page), options_.healthTimers)) {}

AlarmsProvider::~AlarmsProvider() {
    // Requests still waiting complete when their clients go; by then nothing may reach this.
    contextGate_.Close();
    // Covers the sync timer and the posted node id broadcast, so it is closed before the members
    // they use are taken down.
    gate_.Close();
    communicator_->Stop();
    // The messaging client is closed and unregistered in Stop, not here. Its callbacks hold this
    // object's address, so a provider started with messaging must be stopped before it is
    // destroyed.
    syncMachine_.Stop();
    std::lock_guard<std::mutex> lock(syncTimerMutex_);
    syncTimer_.reset();
}

// A nodeType of zero or more in the options replaces the host's own. The mask 0x1803 tests bits 0,
// 1, 11 and 12: type 2 passes on its own, while type 4 gives 0 and leaves the answer to the edge
// or gateway check, which the option does not override. Start and Stop both ask, so the answer has
// to stay the same between them.
bool AlarmsProvider::RunsDatabaseHandler() const {
    const int type = options_.nodeType >= 0 ? options_.nodeType : Util::GetNodeType();
    return (type & 0x1803) != 0 || Util::IsEdgeOrGatewayNode();
}

bool AlarmsProvider::Start() {
    AP_LOG(LOG_LEVEL_INFO).put("Starting Alarms Provider");
    if (options_.messaging) {
        RegisterVekClient(
            provider_, [this](pmqClientMessage* msg) { OnMessage(msg); }, appType_, appIdentity_, 1,
            kAgentPort, kAckWaitUs, kReconnectDelayUs, VekClient::ErrorCallback());
        boost::shared_ptr<VekClient> client = GetVekClient(appType_);
        {
            std::lock_guard<std::mutex> lock(clientMutex_);
            // Stored before Open, so that a send triggered while the client opens already finds it
            // in SendMessage.
            client_ = client;
        }
        if (client) {
            client->Open([this](const std::string& nodeId) { OnNodeIdChange(nodeId); });
        } else {
            // Not fatal: the rest of the provider still starts, and each later send fails with a
            // false return.
            AP_ERROR_LOG("OPS60003")
                .put("Alarms Provider has no messaging client; nothing reaches the collector");
        }
    }
    health_->Start();
    // On this failure started_ stays false while health and the messaging client are already up.
    // Stop still takes those down, and skips only the database handler, which was not started yet.
    if (!communicator_->Start()) return false;
    if (RunsDatabaseHandler()) database_->Start();
    started_ = true;
    syncMachine_.Start(provider_.timers().Now());
    // The machine is run from the timer, so it needs this first arming after it has been given its
    // start time.
    ArmSyncTimer();
    AP_LOG(LOG_LEVEL_INFO).put("Alarms Provider Started");
    return true;
}

// Takes the parts down from the source of work towards the way out. The messaging client goes
// last, so the parts stopped before it can still send while they wind down.
void AlarmsProvider::Stop() {
    // Stopped before the communicator, because the handler's callback ends in
    // PushDataCollectionConfig.
    if (started_ && RunsDatabaseHandler()) database_->Stop();
    health_->Stop();
    communicator_->Stop();
    queueManager_.Stop();
    statusQueueManager_.Stop();
    // Timers that fire after Stop must not send.
    syncMachine_.Stop();
    {
        std::lock_guard<std::mutex> lock(syncTimerMutex_);
        if (syncTimer_) syncTimer_->Cancel();
        syncTimer_.reset();
    }
    boost::shared_ptr<VekClient> client;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        // Taken out under the lock, closed outside it. From here on SendMessage finds no client
        // and fails, and a thread that is sending does not wait on clientMutex_ while Close runs.
        client.swap(client_);
    }
    if (client) {
        client->Close();
        // This reference is given up before the registration is removed.
        client.reset();
        UnRegisterVekClient(appType_);
    }
    started_ = false;
    AP_LOG(LOG_LEVEL_DEBUG).put("Alarms Provider Stopped");
}

// Replaces the timer with one for the machine's next wakeup, or drops it when there is none. Has
// to be called after a step that can move the wakeup, as is done after Start, after each run and
// after an accepted reset response.
void AlarmsProvider::ArmSyncTimer() {
    std::optional<CollectorSyncMachine::Clock> due = syncMachine_.NextWakeup();
    std::lock_guard<std::mutex> lock(syncTimerMutex_);
    if (!due) {
        syncTimer_.reset();
        return;
    }
    // Schedule takes a delay while the machine gives a point in time: due at 12 s with the clock
    // at 10 s makes 2 s.
    const auto delay = *due - provider_.timers().Now();
    syncTimer_ = provider_.timers().Schedule(delay, gate_.Wrap([this] { RunSyncMachine(); }));
}

// Each run arms the next one; without the second call the machine would stop after a single step.
void AlarmsProvider::RunSyncMachine() {
    syncMachine_.Run(provider_.timers().Now());
    ArmSyncTimer();
}

// ---- Sending.

bool AlarmsProvider::SendCollectorMpMsg(const mon::CollectorMpMsg& message, const std::string& correlationId,
                                        int32_t pmqType) {
    std::string payload;
    // Serializing fails, for example, when a required field is unset. Nothing is sent then, and
    // the caller sees the same false as for a failed send.
    if (!message.SerializeToString(&payload)) {
        AP_ERROR_LOG("OPS60003").put("Could not serialize msg %s", message.DebugString().c_str());
        return false;
    }
    return SendMessage(kCollectorMpMsgTypeName, payload, correlationId, pmqType);
}

// Builds the envelope around an already serialized payload: the type name and correlation id
// travel in a BSON header, the payload as it is. True means that the client took the message, not
// that the collector received or answered it.
bool AlarmsProvider::SendMessage(const std::string& typeName, const std::string& payload,
                                 const std::string& correlationId, int32_t pmqType) {
    AP_LOG(LOG_LEVEL_DEBUG)
        .put("Sending message (type:%s, len:%d)\n", typeName.c_str(), static_cast<int>(payload.size()));
    bsonlegacy::bson header;
    bsonlegacy::bson_init(&header);
    bsonlegacy::bson_append_string(&header, kPmqHeaderTypeId, typeName.c_str());
    bsonlegacy::bson_append_string(&header, kPmqHeaderCorrelationId, correlationId.c_str());
    bsonlegacy::bson_finish(&header);
    std::string bytes = payload;
    pmqClientMessage msg;
    // Fields not set below, such as the routing key, stay null or zero.
    std::memset(&msg, 0, sizeof(msg));
    msg.messageType = pmqType;
    msg.amqpContentType = "application/protobuf";
    // msg only borrows the header and the bytes. Both are gone when this method returns, so
    // options_.send must not keep the pointers.
    msg.amqpHeader = &header;
    msg.amqpPayloadLen = bytes.size();
    msg.amqpPayload = bytes.data();
    // Stays -1 when there is no client, so that case is reported as a failed send.
    int rc = -1;
    // When set, this function takes the place of the messaging client altogether, also if it
    // fails.
    if (options_.send) {
        rc = options_.send(&msg);
    } else {
        boost::shared_ptr<VekClient> client;
        {
            std::lock_guard<std::mutex> lock(clientMutex_);
            // The copy keeps the client alive if Stop swaps it out during the send, and lets the
            // send run without the lock.
            client = client_;
        }
        if (client) rc = client->SendMsg(&msg);
    }
    // Freed before rc is looked at, so the failure path releases it too.
    bsonlegacy::bson_destroy(&header);
    if (rc != 0) {
        AP_LOG(LOG_LEVEL_DEBUG).put("failed to send message (type:%s) to vek\n", typeName.c_str());
        return false;
    }
    AP_LOG(LOG_LEVEL_DEBUG).put("sent a message (type:%s) to vek\n", typeName.c_str());
    return true;
}

// ---- Receiving.

void AlarmsProvider::OnMessage(pmqClientMessage* msg) {
    // Updates the connection status, then parses the payload and hands it on with its correlation
    // id. Registration acks, requests and responses go on to the payload; a close and unknown
    // types end in the switch.
    if (msg == nullptr) return;
    AP_LOG(LOG_LEVEL_DEBUG).put("Got Message type [%d] from Collector", msg->messageType);
    switch (msg->messageType) {
        case PMQ_CLIENT_REGISTRATION_ACK:
            AP_LOG(LOG_LEVEL_INFO).put("Received RPC registration ack from MP");
            // No return here: an ack that carries a payload is parsed like any other message, and
            // one without ends at the empty check below.
            health_->SetConnectionStatus(true);
            break;
        case PMQ_MP_RPC_REQUEST:
            AP_LOG(LOG_LEVEL_INFO).put("Received RPC request from MP");
            break;
        case PMQ_MP_RPC_RESPONSE:
            AP_LOG(LOG_LEVEL_INFO).put("Received RPC response from MP");
            break;
        case PMQ_CLIENT_CLOSE:
            AP_LOG(LOG_LEVEL_INFO).put("Received client close");
            health_->SetConnectionStatus(false);
            return;
        default:
            AP_LOG(LOG_LEVEL_INFO).put("Unrecognized messageType [%d] from VEK", msg->messageType);
            return;
    }
    if (msg->amqpRoutingKey != nullptr) AP_LOG(LOG_LEVEL_DEBUG).put("Routing key: %s", msg->amqpRoutingKey);
    if (msg->amqpContentType != nullptr)
        AP_LOG(LOG_LEVEL_DEBUG).put("Content type: %s", msg->amqpContentType);
    AP_LOG(LOG_LEVEL_DEBUG).put("Payload len: %lld", static_cast<long long>(msg->amqpPayloadLen));
    // Checked before parsing, because an empty buffer is a valid protobuf encoding of a message
    // with no fields set.
    if (msg->amqpPayload == nullptr || msg->amqpPayloadLen == 0) {
        AP_LOG(LOG_LEVEL_INFO).put("Empty payload");
        return;
    }
    mon::CollectorHostMsg hostMsg;
    if (!ParsePmqPayload(*msg, hostMsg)) {
        AP_ERROR_LOG("VEK00105").put("Failed to parse VEK message payload");
        return;
    }
    // Stays empty when the header is absent or has no such entry; the message is dispatched all
    // the same.
    std::string correlationId;
    if (msg->amqpHeader != nullptr) {
        bsonlegacy::bson_iterator it;
        // On a received message amqpHeader points at raw BSON bytes, whereas SendMessage puts a
        // bson struct there.
        bsonlegacy::bson_iterator_from_buffer(&it, static_cast<const char*>(msg->amqpHeader));
        while (bsonlegacy::bson_iterator_next(&it) != bsonlegacy::BSON_EOO) {
            // The type is checked first, as the value is then read as a string. The loop runs to
            // the end, so with duplicate keys the last one counts.
            if (bsonlegacy::bson_iterator_type(&it) == bsonlegacy::BSON_STRING &&
                std::strcmp(bsonlegacy::bson_iterator_key(&it), kPmqHeaderCorrelationId) == 0)
                correlationId = bsonlegacy::bson_iterator_string(&it);
        }
    }
    DispatchCollectorMsg(correlationId, hostMsg);
}

void AlarmsProvider::DispatchCollectorMsg(const std::string& correlationId,
                                          const mon::CollectorHostMsg& msg) {
    AP_LOG(LOG_LEVEL_DEBUG).put("Received msg: %s", ShortText(msg).c_str());
    // An unset enum field reads as its default value, so without this check such a message would
    // be handled as if it had asked for that type.
    if (!msg.has_msg_type()) {
        AP_LOG(LOG_LEVEL_WARNING).put("Received a message without msg_type set. Dropping.");
        return;
    }
    switch (msg.msg_type()) {
        case mon::COLLECTOR_HOST_FULL_SYNC_REQUEST:
            AP_LOG(LOG_LEVEL_INFO).put("Got FullSync req from alarms collector");
            OnFullSyncRequest(correlationId);
            return;
        case mon::COLLECTOR_HOST_SYNC_REQUEST:
            AP_LOG(LOG_LEVEL_INFO).put("Got Sync req from alarms collector");
            OnSyncRequest(correlationId, msg.sync_request_msg());
            return;
        case mon::COLLECTOR_HOST_RESET_RESPONSE:
            AP_LOG(LOG_LEVEL_INFO).put("Got Reset response from alarms collector");
            // The answer can change when the machine has to run next, so the timer is armed again
            // when the call returns true.
            if (syncMachine_.OnResetResponse(correlationId, msg.reset_response_msg().success(),
                                             provider_.timers().Now()))
                ArmSyncTimer();
            return;
        case mon::COLLECTOR_HOST_SOURCE_SYNC_RESPONSE:
            AP_LOG(LOG_LEVEL_INFO).put("Got Source Sync rsp from alarms collector");
            syncMachine_.OnSourceSyncResponse(correlationId, msg.source_sync_response_msg().success());
            return;
        case mon::COLLECTOR_HOST_STATUS_FULL_SYNC_REQUEST:
            AP_LOG(LOG_LEVEL_INFO).put("Got StatusFullSync req from collector");
            OnStatusFullSyncRequest(correlationId);
            return;
        // Nothing waits for this answer: SendLeadershipChanged does not keep its correlation id.
        case mon::COLLECTOR_HOST_LEADERSHIP_CHANGED_RESPONSE:
            AP_LOG(LOG_LEVEL_INFO).put("Got Leadership Changed rsp from collector");
            return;
        default:
            AP_ERROR_LOG("VEK00105").put("Got invalid msg from alarms collector");
            return;
    }
}

// Restarts the event queue and asks all client libraries for a full sync. The collector is
// answered later, when the context completes and calls OnFullSyncDone.
void AlarmsProvider::OnFullSyncRequest(const std::string& correlationId) {
    auto context = std::make_shared<FullSyncCtx>();
    context->correlationId = correlationId;
    // The context is shared with the communicator and can complete late; the gate keeps the
    // callback from reaching a destroyed provider.
    context->callback = contextGate_.WrapWith<const std::shared_ptr<FullSyncCtx>&>(
        [this](const std::shared_ptr<FullSyncCtx>& c) { OnFullSyncDone(c); });
    // Reset sits between Stop and Start so that the queue is not cleared while it works, and the
    // restart comes before FullSyncAll so that what the libraries send finds it running.
    queueManager_.Stop();
    queueManager_.Reset();
    queueManager_.Start();
    communicator_->FullSyncAll(context);
}

void AlarmsProvider::OnFullSyncDone(const std::shared_ptr<FullSyncCtx>& context) {
    mon::CollectorMpMsg message;
    message.set_msg_type(mon::COLLECTOR_MP_FULL_SYNC_RESPONSE);
    message.mutable_full_sync_response_msg()->set_result(context->done);
    SendCollectorMpMsg(message, context->correlationId, PMQ_CLIENT_RPC_RESPONSE);
}

// Unlike the event full sync, this answers the collector at once and only then asks the libraries,
// so the response says nothing about their success.
void AlarmsProvider::OnStatusFullSyncRequest(const std::string& correlationId) {
    statusQueueManager_.Stop();
    statusQueueManager_.Reset(true);
    auto context = std::make_shared<FullSyncCtx>();
    context->correlationId = correlationId;
    // Set by hand, because no library reports on this context; it becomes the result in the
    // response.
    context->done = true;
    OnFullSyncDone(context);
    communicator_->PostStatusFullSync();
}

void AlarmsProvider::OnSyncRequest(const std::string& correlationId,
                                   const mon::MonitoringSyncRequestMsg& request) {
    AP_LOG(LOG_LEVEL_INFO)
        .put("Sync Req for source-id: %s, feature-id: %u, event-type-id: %u, entity_id: %s",
             request.source_id().c_str(), request.feature_id(), request.event_type_id(),
             Util::UuidMsgToString(request.entity_id()).c_str());
    // Created before the request is checked, with its correlation id and callback, since an
    // incomplete request is answered through the same context.
    auto context = std::make_shared<SyncCtx>();
    context->correlationId = correlationId;
    context->callback = contextGate_.WrapWith<const std::shared_ptr<SyncCtx>&>(
        [this](const std::shared_ptr<SyncCtx>& c) { OnSyncDone(c); });
    // Presence is tested, not value: a feature id sent as 0 is accepted, while a missing one would
    // also read as 0 and is refused.
    if (!request.has_source_id() || !request.has_feature_id() || !request.has_event_type_id() ||
        !request.has_entity_id()) {
        AP_LOG(LOG_LEVEL_WARNING).put("Received incomplete Sync request from Alarms Collector. Dropping.");
        // Answered at once, empty, under its own correlation id.
        context->CompleteUnanswered();
        return;
    }
    // Copied, so that the context does not depend on the request message, which is gone once
    // dispatch returns.
    context->sourceId = request.source_id();
    context->featureId = request.feature_id();
    context->eventTypeId = request.event_type_id();
    context->entityId = request.entity_id();
    communicator_->Sync(context);
}

void AlarmsProvider::OnSyncDone(const std::shared_ptr<SyncCtx>& context) {
    mon::CollectorMpMsg message;
    message.set_msg_type(mon::COLLECTOR_MP_SYNC_RESPONSE);
    // Creates the response part even when nobody answered. The collector then gets a sync response
    // with no result set, which it can tell apart from a reported one.
    mon::MonitoringSyncResponseMsg* response = message.mutable_sync_response_msg();
    if (context->answered) {
        response->set_result(context->result);
        if (!context->message.empty()) response->set_message(context->message);
    }
    SendCollectorMpMsg(message, context->correlationId, PMQ_CLIENT_RPC_RESPONSE);
}

void AlarmsProvider::OnNodeIdChange(const std::string& nodeId) {
    AP_LOG(LOG_LEVEL_INFO).put("Check for node ID changes");
    // The posted work holds its own reference to the communicator and runs on the dispatcher, so
    // the messaging client's callback returns without waiting for the broadcast.
    std::shared_ptr<ClientLibraryCommunicator> communicator = communicator_;
    provider_.dispatcher().Post(
        gate_.Wrap([communicator, nodeId] { communicator->BroadcastNodeId(nodeId); }));
}

// ---- The sync machine's port.

std::string AlarmsProvider::NodeUuid() {
    return identity_.GetNodeUuid(true);
}

std::string AlarmsProvider::EndpointId() {
    return identity_.GetEndpointId();
}

// The collector's answer comes back through DispatchCollectorMsg to OnResetResponse with the same
// correlation id. The node and endpoint ids are the caller's, not read again from identity_.
bool AlarmsProvider::SendResetRequest(const std::string& nodeUuid, const std::string& endpointId,
                                      const std::string& correlationId) {
    mon::CollectorMpMsg message;
    message.set_msg_type(mon::COLLECTOR_MP_RESET_REQUEST);
    Util::StringToUuidMsg(nodeUuid, *message.mutable_reset_request_msg()->mutable_node_id());
    Util::StringToUuidMsg(endpointId, *message.mutable_reset_request_msg()->mutable_endpoint_id());
    return SendCollectorMpMsg(message, correlationId, PMQ_CLIENT_RPC_REQUEST);
}

bool AlarmsProvider::SendSourceSyncRequest(const std::vector<std::string>& sourceIds,
                                           const std::string& correlationId) {
    mon::CollectorMpMsg message;
    message.set_msg_type(mon::COLLECTOR_MP_SOURCE_SYNC_REQUEST);
    mon::MonitoringSourceSyncRequestMsg* request = message.mutable_source_sync_request_msg();
    Util::StringToUuidMsg(identity_.GetNodeUuid(true), *request->mutable_node_id());
    Util::StringToUuidMsg(identity_.GetEndpointId(), *request->mutable_endpoint_id());
    // All sources share one request and one correlation id, so the single success flag in the
    // response stands for the whole list.
    for (const std::string& id : sourceIds) request->add_source_ids(id);
    return SendCollectorMpMsg(message, correlationId, PMQ_CLIENT_RPC_REQUEST);
}

// Does the same restart of the event queue as a full sync request, without asking the libraries to
// send again. The status queue is left alone.
void AlarmsProvider::OnResetSucceeded() {
    queueManager_.Stop();
    queueManager_.Reset();
    queueManager_.Start();
}

void AlarmsProvider::CollectSourceIds(std::set<std::string>& ids) {
    communicator_->GetSourceIds(ids);
}

// ---- For the communicator and the database handler.

void AlarmsProvider::AddSourceForSync(const std::string& sourceId) {
    syncMachine_.AddSource(sourceId);
}

void AlarmsProvider::GetNodeId(std::string& nodeId) {
    nodeId = identity_.GetNodeUuid(true);
    AP_LOG(LOG_LEVEL_DEBUG).put("node ID is %s\n", nodeId.c_str());
}

void AlarmsProvider::GetSnicUuid(const std::string& address, std::string& uuid) {
    uuid = identity_.GetSnicUuid(address);
}

void AlarmsProvider::GetSnicAlias(const std::string& address, std::string& alias) {
    alias = identity_.GetSnicAlias(address);
}

void AlarmsProvider::GetPollIntervals(std::map<std::string, uint32_t>& intervals) {
    // Replaces the caller's whole map. database_ is built in the constructor, so this works also
    // on nodes where the handler is never started.
    intervals = database_->GetPollIntervals();
}

bool AlarmsProvider::IsCollectionEnabled() {
    return database_->IsCollectionEnabled();
}

void AlarmsProvider::ForwardDataCollectionConfig(const std::map<std::string, uint32_t>& intervals,
                                                 bool enabled) {
    communicator_->PushDataCollectionConfig(intervals, enabled);
}

void AlarmsProvider::SendLeadershipChanged(const mon::LeadershipChangedRequestMsg& request) {
    // Requests on any other kind of node are dropped with a warning, and the caller is not told.
    if (!identity_.RunsOnUnifiedAppliance()) {
        AP_LOG(LOG_LEVEL_WARNING).put("Received unexpected LeadershipChangedRequest message");
        return;
    }
    mon::CollectorMpMsg message;
    message.set_msg_type(mon::COLLECTOR_MP_LEADERSHIP_CHANGED_REQUEST);
    mon::LeadershipChangedRequestMsg* out = message.mutable_leadership_changed_request_msg();
    *out = request;
    // Must follow the copy above: these ids overwrite whatever the client library put there, and
    // in the other order the copy would undo them.
    Util::StringToUuidMsg(identity_.GetNodeUuid(true), *out->mutable_node_id());
    Util::StringToUuidMsg(identity_.GetEndpointId(), *out->mutable_endpoint_id());
    const std::string correlationId = NewCorrelationId();
    // Sent once: a failure is logged and the request is not kept for another try.
    if (!SendCollectorMpMsg(message, correlationId, PMQ_CLIENT_RPC_REQUEST)) {
        AP_LOG(LOG_LEVEL_INFO)
            .put("Error sending leadership changed req for source-id: %s", request.source_id().c_str());
        return;
    }
    AP_LOG(LOG_LEVEL_INFO)
        .put(
            "Sent leadership changed req for correlation-id: %s, source-id: %s, feature-id: %s, "
            "eventtype-id: %s",
            correlationId.c_str(), request.source_id().c_str(), std::to_string(request.feature_id()).c_str(),
            JoinNumbers(request.event_type_ids()).c_str());
}

}  // namespace zem::Korvel
