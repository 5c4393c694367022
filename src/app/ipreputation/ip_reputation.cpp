#include "app/ipreputation/ip_reputation.h"

#include <exception>
#include <system_error>

#include "framework/logger.h"
#include "framework/util/uuid_msg.h"
#include "platform/runtime/timer_factory.h"
#include "tarndb/tarndb_client_interface.h"
#include "vekclient/core/random_uuid.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

namespace zem::Korvel {

namespace {

namespace db = tarvex::zem::tarndb;

constexpr const char* kComp = "ipreputation";
constexpr const char* kTypeId = "tarvex.zem.firewall.IpReputationService.IpReputationEventRequestMsg";
constexpr uint32_t kModuleId = 11;
constexpr uint16_t kVdbId = 1;
constexpr int kObjectType = 222;
constexpr int32_t kAgentPort = 9002;
constexpr int64_t kAckWaitUs = 30000000;
constexpr int64_t kReconnectDelayUs = 5000000;

// A warning of the messaging layer: sub-component "vek", no component tag.
void VekLine(const char* text) {
    if (Logger::logLevel < LOG_LEVEL_WARNING) return;
    Logger(static_cast<LibraryLogLevel>(LOG_LEVEL_WARNING)).subcomp("vek").put("%s", text);
}

}  // namespace

// ---- Channel --------------------------------------------------------------------------------

IpReputationMpChannel::~IpReputationMpChannel() = default;

void IpReputationMpChannel::Connect(const std::string& appId, const std::string& appType,
                                    AsioZemProvider* provider) {
    appType_ = appType;
    if (provider != nullptr) {
        RegisterVekClient(*provider, &IpReputationMpChannel::OnMessage, appType, appId, 1, kAgentPort,
                          kAckWaitUs, kReconnectDelayUs, VekClient::ErrorCallback());
    }
    boost::shared_ptr<VekClient> client = GetVekClient(appType);
    if (client) client->Open(VekClient::TnUuidCallback());
    {
        std::lock_guard<std::mutex> guard(clientLock_);
        client_ = client;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("Connected to VEK channel, appID: %s, appType: %s", appId.c_str(), appType.c_str());
}

int IpReputationMpChannel::SendMsg(std::string payload) {
    const std::string correlationId = NewCorrelationId();
    bsonlegacy::bson header{};
    bsonlegacy::bson_init(&header);
    bsonlegacy::bson_append_string(&header, kPmqHeaderCorrelationId, correlationId.c_str());
    bsonlegacy::bson_append_string(&header, kPmqHeaderTypeId, kTypeId);
    bsonlegacy::bson_finish(&header);
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("Publishing message with  corelationId %s", correlationId.c_str());
    boost::shared_ptr<VekClient> client;
    {
        std::lock_guard<std::mutex> guard(clientLock_);
        client = client_;
    }
    int result = -1;
    int cookie = 0;
    if (client && !correlationId.empty()) {
        pmqClientMessage out{};
        out.messageType = PMQ_CLIENT_PUBLISH;
        out.appType = appType_.c_str();
        cookie = static_cast<int>(client->GetCookie());
        out.cookieId = client->GetCookie();
        out.amqpHeader = &header;
        out.amqpContentType = "application/protobuf";
        out.amqpPayloadLen = payload.size();
        out.amqpPayload = payload.data();
        result = client->SendMsg(&out, correlationId);
    }
    if (result < 0) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:OPS60004")
            .put("Failed to send msg to MP, cookieId = %d, ret: %d", cookie, result);
    } else {
        ZEM_LOG(LOG_LEVEL_INFO, kComp).put("Successfully sent msg to MP, cookieId = %d", cookie);
    }
    bsonlegacy::bson_destroy(&header);
    return result;
}

void IpReputationMpChannel::Stop() {
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("Stopping Ip Reputation  Messaging Service.");
    boost::shared_ptr<VekClient> client;
    {
        std::lock_guard<std::mutex> guard(clientLock_);
        client.swap(client_);
    }
    if (client) client->Close();
    client.reset();
    UnRegisterVekClient(appType_);
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("Stopping Ip Reputation  Messaging Service Completed.");
}

void IpReputationMpChannel::OnMessage(pmqClientMessage* msg) {
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("IpReputation Mp Channel ignoring Received s msg \n");
    if (msg == nullptr) return;
    if (msg->messageType == 2) {
        ZEM_LOG(LOG_LEVEL_INFO, kComp).put("Received Registration ACK");
    } else if (msg->messageType == 5) {
        ZEM_LOG(LOG_LEVEL_INFO, kComp).put("Received client close");
    } else {
        ZEM_LOG(LOG_LEVEL_INFO, kComp)
            .put("Got Message in App Id:%s Type:%s", msg->appId ? msg->appId : "",
                 msg->appType ? msg->appType : "");
    }
}

// ---- Handler --------------------------------------------------------------------------------

IpReputationMsgHandler::IpReputationMsgHandler(std::string appId, std::string appType,
                                               AsioZemProvider* provider,
                                               boost::shared_ptr<tarndb::TarnDbClientInterface> db)
    : appId_(std::move(appId)), appType_(std::move(appType)), provider_(provider), db_(std::move(db)) {
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("IpReputation message handler constructed");
}

IpReputationMsgHandler::~IpReputationMsgHandler() {
    Stop();
}

int IpReputationMsgHandler::Start() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = false;
    }
    channel_ = std::make_unique<IpReputationMpChannel>();
    channel_->Connect(appId_, appType_, provider_);
    if (db_) {
        // The database client has no unregister and outlives this handler: the callback goes
        // through the gate, which Stop closes.
        if (!db_->RegisterMonitorCallback(
                kModuleId,
                gate_.WrapWith<const db::MonitorUpdateMsg&>(
                    [this](const db::MonitorUpdateMsg& update) { TarnDbMonitorCallback(update); }),
                [] {}, kVdbId)) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .put("Failed to register the ip reputation monitor callback in TarnDB");
        }
        db::MonitorStatementMsg statement;
        statement.mutable_object()->set_object_type(static_cast<db::ObjectType>(kObjectType));
        statement.set_fetch_values(true);
        if (!db_->ConfigureMonitor({statement}, {}, kModuleId, kVdbId)) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp).put("Failed to configure ip reputation config monitor in TarnDB");
        }
    } else {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp).put("Failed to configure ip reputation config monitor in TarnDB");
    }
    try {
        thread_ = std::thread([this] { ProcessIpReputationMessages(); });
    } catch (const std::system_error& e) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:ERR_CREATE_THREAD")
            .put("Failed to start messge processor thread %s", e.what());
        return -1;
    }
    return 0;
}

void IpReputationMsgHandler::TarnDbMonitorCallback(const db::MonitorUpdateMsg& update) {
    try {
        if (!update.has_object_type()) {
            VekLine("Empty message found in tarndb callback");
            return;
        }
        if (!update.has_new_value() && !update.has_old_value()) {
            VekLine("No op_msg found in tarndb callback");
        }
        if (static_cast<int>(update.object_type()) != kObjectType) return;
        db::IpReputationRecordEventMsg record;
        const std::string& value = update.has_new_value() ? update.new_value() : update.old_value();
        if (!record.ParseFromString(value)) throw std::runtime_error("the record does not parse");
        currRecordCount_ = record.record_count();
        ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("Received tarndb update: records %u", record.record_count());
    } catch (const std::exception& e) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp).put("Error while processing tarndb message callback %s", e.what());
    }
}

void IpReputationMsgHandler::JoinFinishedReports(bool all) {
    std::list<Report> finished;
    {
        std::lock_guard<std::mutex> guard(reportsLock_);
        for (auto it = reports_.begin(); it != reports_.end();) {
            if (all || it->done->load()) {
                finished.splice(finished.end(), reports_, it++);
            } else {
                ++it;
            }
        }
    }
    for (Report& r : finished) {
        if (r.thread.joinable()) r.thread.join();
    }
}

void IpReputationMsgHandler::WaitPeriod(std::unique_lock<std::mutex>& lock) {
    if (clock_ == nullptr) {
        cv_.wait_for(lock, period_, [this] { return stop_; });
        return;
    }
    due_ = false;
    // The gate keeps a firing that races Stop from touching the handler after it.
    boost::shared_ptr<Timer> timer = clock_->Schedule(period_, gate_.Wrap([this] {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            due_ = true;
        }
        cv_.notify_all();
    }));
    cv_.wait(lock, [this] { return stop_ || due_; });
    timer.reset();  // disarms it when Stop ended the wait
}

void IpReputationMsgHandler::ProcessIpReputationMessages() {
    for (;;) {
        try {
            const uint32_t count = currRecordCount_.load();
            ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("Sending to MP Data received");
            ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("currRecordCount %u", count);
            JoinFinishedReports(false);
            if (count != 0) {
                tarvex::zem::firewall::IpReputationEventRequestMsg request;
                std::string tnUuid;
                if (boost::shared_ptr<TnProxyClientCommon> proxy = TnProxyClientCommon::getInstance()) {
                    tnUuid = proxy->getTnUuidStr();
                }
                Util::StringToUuidMsg(tnUuid, *request.mutable_tn_id());
                request.set_record_count(static_cast<int32_t>(count));
                auto done = std::make_shared<std::atomic<bool>>(false);
                std::lock_guard<std::mutex> guard(reportsLock_);
                reports_.push_back({std::thread([this, request, done] {
                                        SendIpRepEvent(request);
                                        *done = true;
                                    }),
                                    done});
            }
            std::unique_lock<std::mutex> lock(mutex_);
            if (!stop_) WaitPeriod(lock);
            if (stop_) {
                ZEM_LOG(LOG_LEVEL_INFO, kComp)
                    .put("exit event received in process IP reputation message, exiting");
                return;
            }
        } catch (const std::exception& e) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:OPS70001")
                .put("Exception in message processing thread %s", e.what());
        } catch (...) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:OPS70001")
                .put("Unknown exception while receiving events");
        }
    }
}

void IpReputationMsgHandler::SendIpRepEvent(
    const tarvex::zem::firewall::IpReputationEventRequestMsg& request) {
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("Sending IpRep event Message to MP : %s", request.ShortDebugString().c_str());
    std::string payload;
    if (!request.SerializeToString(&payload)) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp).tag("errorCode:OPS60003").put("ERROR while serializing protobuf");
        return;
    }
    IpReputationMpChannel* channel = channel_.get();
    const int result = channel != nullptr ? channel->SendMsg(payload) : -1;
    if (result < 0) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:OPS60004")
            .put("Error While Sending to MP %d \n", result);
    }
}

void IpReputationMsgHandler::Stop() {
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("IpReputationMsgHandler::Stop called");
    // After this no database callback reaches the handler (one running is waited for).
    gate_.Close();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Every report ends before the channel goes.
    JoinFinishedReports(true);
    if (channel_) {
        channel_->Stop();
        channel_.reset();
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("IpReputationMsgHandler::Stop completed");
}

// ---- Application ----------------------------------------------------------------------------

IpReputationCommMgr::IpReputationCommMgr(AsioZemProvider* provider,
                                         boost::shared_ptr<tarndb::TarnDbClientInterface> db)
    : provider_(provider), db_(std::move(db)) {
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("IpReputation message handler initialized");
}

IpReputationCommMgr::~IpReputationCommMgr() = default;

void IpReputationCommMgr::Start() {
    handler_ = std::make_unique<IpReputationMsgHandler>(appId_, appType_, provider_, db_);
    handler_->SetPeriod(period_);
    handler_->SetClock(clock_);
    handler_->Start();
}

void IpReputationCommMgr::Stop() {
    if (handler_) handler_->Stop();
}

}  // namespace zem::Korvel
