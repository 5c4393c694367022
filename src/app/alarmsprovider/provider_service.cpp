/*
 * Serves the calls of the monitoring client libraries once the user behind the connection has been
 * admitted. Dispatch is the gate before the handlers, and its verdict on a connection is cached.
 * Reported events go to the event queue, status reports to the status queue, and subscriptions,
 * client responses and sync requests to the communicator. One long-lived call, the status source,
 * holds a single slot under mutex_; configuration and full-sync requests go out through it and
 * reports come in. The verdicts have a lock of their own, peerMutex_, which is not held together
 * with mutex_.
 */
#include "app/alarmsprovider/provider_service.h"

#include "app/alarmsprovider/alarms_log.h"
#include "app/alarmsprovider/alarms_provider_queue.h"
#include "app/alarmsprovider/client_library_communicator.h"
#include "app/alarmsprovider/queue_manager.h"
#include "app/alarmsprovider/status_queue_manager.h"
#include "framework/config/agent_config.h"
#include "framework/util/uuid_msg.h"
#include "platform/rpc/net/peer_user.h"

#include <arpa/inet.h>
#include <pwd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace zem::Korvel {

namespace mon = tarvex::zem::monitoring;

namespace {

// The users named in the configuration key kAllowedUsersKey: names or numeric ids, separated by
// commas or blanks. An unknown name is logged and left out.
std::set<long> ConfiguredUsers() {
    std::set<long> users;
    const std::string text = AgentConfiguration().get<std::string>(ProviderService::kAllowedUsersKey, "");
    std::string item;
    std::istringstream in(text);
    // Blanks split first, then commas within each word: "root, 1001,,bob" gives root, 1001 and
    // bob, and the empty item between the two commas is skipped. Without items the set stays
    // empty, and Verdict then admits root alone.
    for (std::string word; in >> word;) {
        std::istringstream parts(word);
        while (std::getline(parts, item, ',')) {
            if (item.empty()) continue;
            // At most nine digits keep the value below 1000000000, which fits any long, so
            // std::stol cannot throw. A longer run of digits such as 4294967294 is looked up as a
            // user name instead.
            if (item.find_first_not_of("0123456789") == std::string::npos && item.size() <= 9) {
                users.insert(std::stol(item));
                continue;
            }
            struct passwd entry;
            struct passwd* found = nullptr;
            std::vector<char> buffer(16384);
            // getpwnam_r also returns 0 when the user does not exist and reports that by a null
            // result, so both have to be tested. The texts of the entry lie in buffer; only the
            // numeric id outlives this iteration.
            if (getpwnam_r(item.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
                found != nullptr) {
                users.insert(static_cast<long>(found->pw_uid));
            } else {
                AP_LOG(LOG_LEVEL_ERROR)
                    .put("ProviderService: unknown user %s in %s, left out", item.c_str(),
                         ProviderService::kAllowedUsersKey);
            }
        }
    }
    return users;
}

}  // namespace

ProviderService::ProviderService(QueueManager* queueManager, StatusQueueManager* statusQueueManager,
                                 ClientLibraryCommunicator* communicator)
    : queueManager_(queueManager), statusQueueManager_(statusQueueManager), communicator_(communicator) {
    const std::vector<rpc::RpcMethod>& all = methods();
    // Dispatch is given a method's index, not its name, so the index of the one method it serves
    // itself is looked up here, before the first call can arrive.
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].name() == "RegisterStatusSource") registerStatusSourceIndex_ = i;
    // Verdict reads this set without a lock, so it must not change once connections are being
    // judged. The configuration key is read here once; a later change of it does not reach this
    // object.
    allowedUsers_ = ConfiguredUsers();
}

bool ProviderService::PeerAllowed(const rpc::ServerContext& context) {
    return ConnectionAllowed(context.connection, context.method);
}

// Answers from the cache, or looks the peer's user up and stores the verdict under the
// connection's id. The lock is released during the lookup so that checks of other connections need
// not wait for it. Two threads may therefore look up the same connection at the same time; both
// then return the entry that was stored first.
ProviderService::PeerVerdict ProviderService::Verdict(const rpc::ConnectionInfo& connection) {
    {
        std::lock_guard<std::mutex> lock(peerMutex_);
        auto known = peerVerdicts_.find(connection.id);
        if (known != peerVerdicts_.end()) return known->second;
    }
    PeerVerdict verdict;
    verdict.uid = net::TcpPeerUser(connection.remote_address, connection.local_address);
    // A negative uid means that the user could not be determined, and it is refused whatever the
    // set holds. Root needs no entry: with {1001} configured, 0 and 1001 are allowed, 1002 and -1
    // are not.
    verdict.allowed = verdict.uid == 0 || (verdict.uid > 0 && allowedUsers_.count(verdict.uid) > 0);
    std::lock_guard<std::mutex> lock(peerMutex_);
    // Dropping the whole cache when it is full bounds its size. A connection that is still open is
    // looked up again at its next call, and its logged mark starts over, so its refusal can be
    // logged once more.
    if (peerVerdicts_.size() >= kMaxPeerVerdicts) peerVerdicts_.clear();
    // A verdict taken meanwhile on another thread is the one kept.
    return peerVerdicts_.emplace(connection.id, verdict).first->second;
}

// Fills the cache ahead of the connection's first call, which then finds its verdict ready; that
// is why the result is not used here. Outbound connections are left out because ConnectionAllowed
// admits them without a verdict.
void ProviderService::DecideConnection(const rpc::ConnectionInfo& connection) {
    if (!connection.outbound) Verdict(connection);
}

bool ProviderService::ConnectionAllowed(const rpc::ConnectionInfo& connection, const std::string& what) {
    // A connection this process dialled (the SmartNIC-host proxy's gateway) is not a local
    // client's.
    if (connection.outbound) return true;
    const PeerVerdict verdict = Verdict(connection);
    if (verdict.allowed) return true;
    {
        // Once per connection: its later calls are refused without a line.
        std::lock_guard<std::mutex> lock(peerMutex_);
        // The verdict above is a copy, so the mark has to be set in the map's own entry. If the
        // cache was emptied in between, the line is still written but not remembered.
        auto known = peerVerdicts_.find(connection.id);
        if (known != peerVerdicts_.end()) {
            if (known->second.logged) return false;
            known->second.logged = true;
        }
    }
    AP_LOG(LOG_LEVEL_ERROR)
        .put("ProviderService: refused %s from %s: %s", what.c_str(), connection.remote_address.c_str(),
             verdict.uid < 0
                 ? "the peer's user is unknown"
                 : ("user " + std::to_string(verdict.uid) + " is neither root nor an allowed user").c_str());
    return false;
}

ProviderService::~ProviderService() = default;

void ProviderService::Dispatch(size_t index, const std::shared_ptr<rpc::ServerCall>& call,
                               const array_view& request) {
    // Checked for each call, before a handler is chosen, so a refused caller can neither take the
    // status source slot nor reach the generated dispatcher.
    if (!PeerAllowed(call->context())) {
        call->writer()->Error(rpc::AppStatus(rpc::Status::PERMISSION_DENIED,
                                             "the caller's user may not use the alarms provider"));
        // Refused for good: its connection holds no slot of the listener once it has the answer.
        call->CloseConnectionAfterAnswer();
        return;
    }
    // This call stays open and carries messages both ways, so it is served on the call object
    // itself. The other methods go to the base class by their index.
    if (index == registerStatusSourceIndex_) {
        ServeStatusSource(call);
        return;
    }
    GeneratedService::Dispatch(index, call, request);
}

void ProviderService::SourceSync(const rpc::ServerContext& context,
                                 const mon::MonitoringSourceSyncMsg& request,
                                 rpc::ServerCallHandle<tarvex::zem::VoidMsg> handle) {
    AP_LOG(LOG_LEVEL_INFO).put("Forward source sync request for client-id : %s", context.client_id.c_str());
    communicator_->ForwardSourceSync(request.source_id());
    handle.writer()->Done();
}

void ProviderService::ReportVersion(const rpc::ServerContext&, const tarvex::zem::VoidMsg&,
                                    rpc::ServerCallHandle<tarvex::zem::VoidMsg> handle) {
    handle.writer()->Done();
}

void ProviderService::Heartbeat(const rpc::ServerContext&, const tarvex::zem::VoidMsg&,
                                rpc::ServerCallHandle<tarvex::zem::VoidMsg> handle) {
    handle.writer()->Done();
}

void ProviderService::GetSmartNicInfo(const rpc::ServerContext& context,
                                      const mon::MonitoringHostDataRequestMsg& request,
                                      rpc::ServerCallHandle<mon::MonitoringHostDataResponseMsg> handle) {
    AP_LOG(LOG_LEVEL_INFO).put("Sending SmartNicInfo to client-id : %s", context.client_id.c_str());
    // A missing address only gives a warning. The getter then returns the field's default, the
    // lookups run with that, and the client still gets the node uuid.
    if (!request.has_smartnic_ip())
        AP_LOG(LOG_LEVEL_WARNING).put("No smartnic-ip in MonitoringHostDataRequestMsg");
    const std::string address = request.smartnic_ip();
    // The client joins the subscribers before the node id is read below, so it is already on the
    // list if the id changes between the two steps. A caller without a client id is not added but
    // gets the same answer.
    if (!context.client_id.empty()) communicator_->AddNodeIdSubscriber(context.client_id);
    std::string uuid, alias, nodeId;
    communicator_->GetSnicUuid(address, uuid);
    communicator_->GetSnicAlias(address, alias);
    communicator_->GetNodeId(nodeId);
    AP_LOG(LOG_LEVEL_INFO).put("nodeUuid = %s", nodeId.c_str());
    mon::MonitoringHostDataResponseMsg response;
    Util::StringToUuidMsg(uuid, *response.mutable_smartnic_uuid());
    Util::StringToUuidMsg(nodeId, *response.mutable_node_uuid());
    response.set_smartnic_alias(alias);
    handle.writer()->Last(response);
}

// Flattens the nested report, feature by event type by instance, into one queue entry per
// instance. A feature or event type without its ids is skipped with a warning and does not affect
// the answer, so a report whose parts were all skipped is still answered as accepted.
void ProviderService::ProcessEventReport(
    const rpc::ServerContext&, const mon::MonitoringProcessEventReportRequestMsg& report,
    rpc::ServerCallHandle<mon::MonitoringProcessEventReportResponseMsg> handle) {
    mon::MonitoringProcessEventReportResponseMsg response;
    for (const mon::MonitoringEventFeatureReportMsg& feature : report.feature_reports()) {
        if (!feature.has_feature_id()) {
            AP_LOG(LOG_LEVEL_WARNING).put("No feature-id in MonitoringEventFeatureReportMsg");
            continue;
        }
        if (!feature.has_source_id()) {
            AP_LOG(LOG_LEVEL_WARNING).put("No source-id in MonitoringEventFeatureReportMsg");
            continue;
        }
        const std::string& ulvoio = feature.ulvoio_id();
        for (const mon::MonitoringEventTypeStatusMsg& type : feature.event_type_statuses()) {
            if (!type.has_event_type_id()) {
                AP_LOG(LOG_LEVEL_WARNING).put("No event-type-id in MonitoringEventTypeStatusMsg");
                continue;
            }
            AP_LOG(LOG_LEVEL_INFO)
                .put("%s: sourceId: %s, ulvoioId: %s, featureId: %u, eventTypeId: %u", "ProcessEventReport",
                     feature.source_id().c_str(), ulvoio.c_str(), feature.feature_id(), type.event_type_id());
            for (const mon::MonitoringEventInstanceStatusMsg& instance : type.instance_statuses()) {
                // A new object for each instance, because the queue is handed a shared pointer and
                // may keep it after this call has returned.
                auto event = std::make_shared<ReportedEvent>();
                event->sourceId = feature.source_id();
                event->ulvoioId = ulvoio;
                event->entityId = Util::UuidMsgToString(instance.entity_id());
                event->featureId = feature.feature_id();
                event->eventTypeId = type.event_type_id();
                event->status = instance.status();
                event->context = instance.context();
                AP_LOG(LOG_LEVEL_DEBUG)
                    .put(
                        "%s: sourceId: %s, ulvoioId: %s, featureId: %u, eventTypeId: %u, entityId: %s, "
                        "status: %d, "
                        "context: %s",
                        "ProcessEventReport", event->sourceId.c_str(), ulvoio.c_str(), event->featureId,
                        event->eventTypeId, event->entityId.c_str(), event->status ? 1 : 0,
                        event->context.c_str());
                // The first failed write ends the report. With three instances and a failure at
                // the second, the first stays queued, the third is not tried and the client reads
                // accepted = false. The return matters: the call must get just one final answer.
                if (!queueManager_->Write(event)) {
                    response.set_accepted(false);
                    handle.writer()->Last(response);
                    return;
                }
            }
        }
    }
    response.set_accepted(true);
    handle.writer()->Last(response);
}

// Gives the single status source slot to the first caller and refuses others until that call has
// finished. The slot's shared pointer keeps the call alive after this method returns; the handlers
// set below do the rest of the work.
void ProviderService::ServeStatusSource(const std::shared_ptr<rpc::ServerCall>& call) {
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Test and set happen under one lock, so of two callers arriving together just one gets
        // the slot. For the refused one, setting registered_ again changes nothing and
        // statusSource_ keeps the first call.
        accepted = !registered_;
        registered_ = true;
        if (accepted) statusSource_ = call;
    }
    if (!accepted) {
        AP_LOG(LOG_LEVEL_WARNING)
            .put("RegisterStatusSource from %s refused: a status source is registered",
                 call->context().client_id.c_str());
        call->writer()->Error(
            rpc::AppStatus(rpc::AppStatus::APPLICATION_ERROR, "a status source is registered"));
        return;
    }
    // The handlers can run after the service is gone, so they hold it weakly and do nothing once
    // it has been destroyed. This needs the service to be owned by a shared_ptr; otherwise lock()
    // would give null each time.
    std::weak_ptr<ProviderService> weak = weak_from_this();
    // Used only to compare addresses, never dereferenced. Capturing the shared pointer instead
    // would let the call own handlers that own the call, and it would not be freed.
    const rpc::ServerCall* self = call.get();
    call->SetRequestHandlers(
        [weak](const array_view& payload) {
            auto service = weak.lock();
            if (!service) return;
            mon::MonitoringStatusSourceMsg message;
            if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
                AP_ERROR_LOG("VEK00105").put("RegisterStatusSource: dropping a message that does not parse");
                return;
            }
            service->OnStatusSourceMessage(message);
        },
        [weak, self](const rpc::AppStatus& end) {
            AP_LOG(LOG_LEVEL_INFO).put("RegisterStatusSource RemoteStatus %d", end.code());
            auto service = weak.lock();
            if (!service) return;
            std::lock_guard<std::mutex> lock(service->mutex_);
            // The client has ended its side, so the service ends its own. The slot is not freed
            // yet: a new source is refused until the finish handler below has run.
            if (service->statusSource_.get() == self) service->statusSource_->writer()->Done();
        });
    call->SetOnFinished([weak, self](const rpc::Status& status) {
        AP_LOG(LOG_LEVEL_INFO).put("RegisterStatusSource CallStatus %s", status.ToString().c_str());
        auto service = weak.lock();
        if (!service) return;
        std::lock_guard<std::mutex> lock(service->mutex_);
        // Only the call that holds the slot may free it. Pointer and flag are cleared together
        // under the lock, after which the next RegisterStatusSource is accepted.
        if (service->statusSource_.get() == self) {
            service->statusSource_.reset();
            service->registered_ = false;
        }
    });
}

mon::MonitoringStatusProviderMsg ProviderService::ConfigurationMessage(uint32_t kind) {
    mon::MonitoringStatusProviderMsg message;
    message.set_kind(kind);
    message.set_collection_enabled(communicator_->IsCollectionEnabled());
    for (const auto& [name, interval] : communicator_->GetPollIntervals()) {
        mon::DataCollectionCfgMsg* cfg = message.add_data_collection_configs();
        cfg->set_feature_stack_name(name);
        cfg->set_poll_interval(interval);
    }
    return message;
}

void ProviderService::OnStatusSourceMessage(const mon::MonitoringStatusSourceMsg& message) {
    switch (message.type()) {
        case 1: {
            // Built before the lock is taken, so mutex_ is not held while the communicator is
            // asked for the switch and the intervals. The source may have gone by then, hence the
            // test before writing.
            mon::MonitoringStatusProviderMsg reply = ConfigurationMessage(1);
            std::lock_guard<std::mutex> lock(mutex_);
            if (statusSource_) statusSource_->writer()->Next(reply);
            return;
        }
        case 2: {
            std::lock_guard<std::mutex> lock(mutex_);
            // The queue is reset and started again before the outcome is looked at, so a failed
            // full sync restarts it too. The order also lets the new report go into the restarted
            // queue.
            statusQueueManager_->Reset(false);
            statusQueueManager_->Start();
            // A failed full sync gets no acknowledgement and writes nothing to the queue.
            if (!message.full_sync_response().success()) {
                AP_LOG(LOG_LEVEL_DEBUG).put("StatusSource FullSync failed");
                return;
            }
            mon::MonitoringStatusReportMsg report;
            for (const auto& vertical : message.full_sync_response().vertical_reports())
                *report.add_vertical_reports() = vertical;
            AP_LOG(LOG_LEVEL_TRACE).put("AggSvc Status FullSync Response: %s", ShortText(report).c_str());
            if (!statusQueueManager_->Write(report)) {
                AP_LOG(LOG_LEVEL_WARNING).put("AggSvc status full-sync write to queue failed. Will retry.");
                // RequestStatusFullSync must not be called directly here: it locks mutex_, which
                // this case already holds and which cannot be locked twice by one thread. The
                // acknowledgement below is sent even when the write failed.
                communicator_->PostStatusFullSync();
            }
            mon::MonitoringStatusProviderMsg ack;
            ack.set_kind(2);
            if (statusSource_) statusSource_->writer()->Next(ack);
            return;
        }
        case 3:
            if (!message.has_status_report()) return;
            AP_LOG(LOG_LEVEL_TRACE)
                .put("AggSvc Status Report: %s", ShortText(message.status_report()).c_str());
            // Runs without mutex_, since neither the queue nor the communicator needs the status
            // source slot. A report that does not fit leads to a new full sync rather than to a
            // second write of the same report.
            if (!statusQueueManager_->Write(message.status_report())) {
                AP_LOG(LOG_LEVEL_WARNING).put("AggSvc status write to queue failed. Will retry.");
                communicator_->PostStatusFullSync();
            }
            return;
        default:
            return;
    }
}

// Sends the given values, not those the communicator holds at the moment, so the caller decides
// what the source sees. The message is complete before the lock is taken, which keeps the locked
// part short.
bool ProviderService::SendDataCollectionConfig(const std::map<std::string, uint32_t>& intervals,
                                               bool enabled) {
    mon::MonitoringStatusProviderMsg message;
    message.set_kind(3);
    message.set_collection_enabled(enabled);
    for (const auto& [name, interval] : intervals) {
        mon::DataCollectionCfgMsg* cfg = message.add_data_collection_configs();
        cfg->set_feature_stack_name(name);
        cfg->set_poll_interval(interval);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Test and write share one lock, so the finish handler cannot clear the slot between them.
    // False means that no source is registered and nothing was sent; true means that the message
    // was given to the writer, not that it arrived.
    if (!statusSource_) return false;
    statusSource_->writer()->Next(message);
    return true;
}

bool ProviderService::RequestStatusFullSync() {
    mon::MonitoringStatusProviderMsg message;
    message.set_kind(1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!statusSource_) return false;
    statusSource_->writer()->Next(message);
    return true;
}

bool ProviderService::HasStatusSource() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(statusSource_);
}

void ProviderService::SubClientResponse(const rpc::ServerContext&,
                                        const mon::MonitoringSubClientResponseMsg& response,
                                        rpc::ServerCallHandle<tarvex::zem::VoidMsg> handle) {
    // The three fields must be present, but their values are not checked: a source id set to an
    // empty text passes. A response lacking one of them does not reach the communicator.
    if (response.has_type() && response.has_source_id() && response.has_correlation_id()) {
        AP_LOG(LOG_LEVEL_DEBUG)
            .put("Received message type : %d from client : %s", static_cast<int>(response.type()),
                 response.source_id().c_str());
        communicator_->HandleClientResponse(response);
        handle.writer()->Last(tarvex::zem::VoidMsg());
        return;
    }
    // Collects all the gaps, so the client learns of them in one answer: without source id and
    // type it reads " Empty source-id. Empty msg type."
    std::string reason;
    if (!response.has_source_id()) reason += " Empty source-id.";
    if (!response.has_correlation_id()) reason += " Empty correlationId.";
    if (!response.has_type()) reason += " Empty msg type.";
    AP_LOG(LOG_LEVEL_INFO)
        .put("Dropping message from client : %s with missing info. Reason:%s", response.source_id().c_str(),
             reason.c_str());
    handle.writer()->Error(rpc::AppStatus(rpc::AppStatus::INVALID_ARGUMENT, reason));
}

void ProviderService::Subscribe(const rpc::ServerContext& context,
                                const mon::MonitoringSubscribeRequestMsg& request,
                                rpc::ServerCallHandle<mon::MonitoringSubClientRequestMsg> handle) {
    if (request.source_id().empty()) {
        AP_LOG(LOG_LEVEL_WARNING)
            .put("Subscribe request received without source-id.Rejecting. client-id : %s",
                 context.client_id.c_str());
        handle.writer()->Error(rpc::AppStatus(rpc::AppStatus::INVALID_ARGUMENT, "no source id"));
        return;
    }
    const std::string sourceId = request.source_id();
    // A refused call returns before the finish handler is set, so its end does not unsubscribe the
    // client that is already connected under this source id.
    if (!communicator_->SubscribeClient(handle, sourceId)) {
        handle.writer()->Error(rpc::AppStatus(rpc::AppStatus::APPLICATION_ERROR, "source id is connected"));
        return;
    }
    // The call may end while the communicator is being destroyed (its transport ends the calls).
    std::weak_ptr<ClientLibraryCommunicator> communicator = communicator_->weak_from_this();
    // The address goes along with the source id so that the communicator is told which call has
    // ended, not just which client. It is not dereferenced here.
    const rpc::ServerCall* call = handle.call().get();
    const std::string clientId = context.client_id;
    handle.call()->SetOnFinished([communicator, call, clientId, sourceId](const rpc::Status& status) {
        AP_LOG(LOG_LEVEL_INFO)
            .put("Subscribed client disconnecting - client-id : %s, status : %d", clientId.c_str(),
                 status.code());
        if (auto c = communicator.lock()) c->UnsubscribeClient(sourceId, call);
    });
    // The confirmation is written before the full sync is started, so it is the first message this
    // method sends to the client.
    mon::MonitoringSubClientRequestMsg subscribed;
    subscribed.set_kind(1);
    handle.writer()->Next(subscribed);
    communicator_->FullSyncClient(sourceId, true);
}

void ProviderService::LeadershipChanged(const rpc::ServerContext&,
                                        const mon::LeadershipChangedRequestMsg& request,
                                        rpc::ServerCallHandle<tarvex::zem::VoidMsg> handle) {
    // The communicator is called before the answer is written, so the client gets its reply only
    // after that call has returned.
    communicator_->LeadershipChanged(request);
    handle.writer()->Last(tarvex::zem::VoidMsg());
}

}  // namespace zem::Korvel
