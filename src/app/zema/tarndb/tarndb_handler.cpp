#include "app/zema/tarndb/tarndb_handler.h"

#include <ctime>
#include <mutex>

#include "app/zema/common/options.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_util.h"
#include "app/zema/tarndb/db_tasks.h"
#include "app/zema/tarndb/tarndb_codecs.h"
#include "app/zema/ulvo/edge_mmode.h"
#include "app/zema/ulvo/smartnic_manager.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "framework/uuid.h"
#include "platform/snutil/sn_util.h"
#include "proto/config_ext.pb.h"
#include "vekclient/message/legacy_bson.h"

namespace zem::zema {

namespace {

using tarvex::zem::tarndb::ModifyRequestMsg;
using tarvex::zem::tarndb::MonitorStatementMsg;
using tarvex::zem::tarndb::MonitorUpdateMsg;
using tarvex::zem::tarndb::ObjectType;

constexpr const char* kHostConfigType = "com.tarvex.zem.switching.HostConfigMsg";
constexpr const char* kMmodeConfigType = "com.tarvex.zem.switching.MaintenanceModeConfigMsg";
constexpr const char* kControllerListType = "com.tarvex.zem.config.MpLcpMsg";

// The monitored types, in the order they are asked for.
constexpr int kMonitoredTypes[] = {127, 5, 110, 24, 123};

ObjectType Type(int value) {
    return static_cast<ObjectType>(value);
}

tarndb::TarnDbClientInterface::Statements MonitorStatements() {
    tarndb::TarnDbClientInterface::Statements statements;
    for (int type : kMonitoredTypes) {
        MonitorStatementMsg statement;
        statement.mutable_object()->set_object_type(Type(type));
        statement.set_fetch_values(true);
        statements.push_back(statement);
    }
    return statements;
}

void AddFlush(ModifyRequestMsg& request, int type) {
    request.add_modify()->mutable_flush()->set_object_type(Type(type));
}

void AddPut(ModifyRequestMsg& request, int type, std::string value) {
    auto* object = request.add_modify()->mutable_put()->mutable_object();
    object->set_object_type(Type(type));
    object->set_value(std::move(value));
}

// The time of storing, as ctime prints it (with its newline), made thread-safely.
std::string StoreTime() {
    const std::time_t now = std::time(nullptr);
    char text[64] = {0};
    if (ctime_r(&now, text) == nullptr) return std::string();
    return text;
}

// The received header document, bounded by the bytes received: its own length prefix must fit
// them and the document must walk to its end. False (logged) otherwise.
bool CopyHeader(const SavedMessage& record, std::string& out) {
    bsonlegacy::bson_iterator it;
    if (!bsonlegacy::bson_iterator_from_data(&it, record.header, record.headerLen)) {
        ULVO_ERROR("41519").put("[%s] header of [%lu] bytes received is no whole document; not stored",
                                "SaveMessageToDb", static_cast<unsigned long>(record.headerLen));
        return false;
    }
    while (bsonlegacy::bson_iterator_next(&it) != bsonlegacy::BSON_EOO) {
    }
    if (bsonlegacy::bson_iterator_corrupt(&it)) {
        ULVO_ERROR("41519").put("[%s] header received is malformed; not stored", "SaveMessageToDb");
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(record.header);
    const uint32_t length = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    out.assign(record.header, length);
    return true;
}

void EncodeControllerInfoMsg(const tarvex::zem::config::MpLcpMsg& msg,
                             std::list<tarvex::zem::tarndb::ControllerInfoMsg>& out) {
    if (!msg.has_update()) return;
    const auto& update = msg.update();
    if (update.controllers_size() == 0) {
        ULVO_ERROR("44091").put("Controller count is zero");
        return;
    }
    for (const auto& controller : update.controllers()) {
        if (!controller.has_uuid()) {
            ULVO_ERROR("44093").put("Failed to set key for ControllerInfoMsg");
            continue;
        }
        tarvex::zem::tarndb::ControllerInfoMsg stored;
        stored.mutable_id()->set_left(controller.uuid().left());
        stored.mutable_id()->set_right(controller.uuid().right());
        if (controller.has_port()) stored.set_port(controller.port());
        if (controller.has_ssl_enabled()) stored.set_ssl_enabled(controller.ssl_enabled());
        if (controller.has_certificate()) stored.set_certificate(controller.certificate());
        if (controller.has_host_address()) {
            auto* address = stored.mutable_host_address();
            for (const auto& entry : controller.host_address().addresses()) {
                auto* copy = address->add_addresses();
                if (entry.has_ipv4()) {
                    copy->set_ipv4(entry.ipv4());
                } else if (entry.has_ipv6()) {
                    copy->set_ipv6(entry.ipv6());
                }
            }
            if (controller.host_address().has_fqdn()) address->set_fqdn(controller.host_address().fqdn());
        }
        if (controller.has_product_version()) {
            const auto& in = controller.product_version();
            auto* version = stored.mutable_product_version();
            if (in.has_major()) version->set_major(in.major());
            if (in.has_minor()) version->set_minor(in.minor());
            if (in.has_patch()) version->set_patch(in.patch());
            if (in.has_revision()) version->set_revision(in.revision());
            if (in.has_text()) version->set_text(in.text());
            if (in.has_build()) version->set_build(in.build());
        }
        out.push_back(std::move(stored));
    }
}

// On a host with SmartNICs the SmartNIC virtual databases are made once the channel is up, on
// "smartNICManagerTaskThread".
void CreateVDBsOnTarnDBChannelUp() {
    if (SNUtil::GetNodePersona() != SNUtil::kPersonaHostWithSmartNICs) return;
    auto* task = new SmartNICVDBCreateTask();
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s:] VDB creation request submitted with SmartNICManagerTaskThread :",
             "CreateVDBsOnTarnDBChannelUp");
    AddSmartNICVDBCreateTask(task);
}

std::mutex& InstanceMutex() {
    static std::mutex mutex;
    return mutex;
}

boost::intrusive_ptr<TarnDbHandler>& Instance() {
    static boost::intrusive_ptr<TarnDbHandler> instance;
    return instance;
}

}  // namespace

TarnDbHandler::TarnDbHandler(boost::shared_ptr<tarndb::TarnDbClientInterface> client,
                             AsioZemProvider* provider)
    : client_(std::move(client)), provider_(provider) {}

TarnDbHandler::~TarnDbHandler() {
    if (lsFullSyncTimer_) lsFullSyncTimer_->Cancel();
}

boost::shared_ptr<tarndb::TarnDbClientInterface> TarnDbHandler::Client() {
    std::lock_guard<std::mutex> lock(clientMutex_);
    return client_;
}

void TarnDbHandler::Close() {
    {
        ZEMA_SYNCHRONIZE(lock_);
        if (lsFullSyncTimer_) lsFullSyncTimer_->Cancel();
        lsFullSyncTimer_.reset();
    }
    std::lock_guard<std::mutex> lock(clientMutex_);
    client_.reset();
}

bool TarnDbHandler::ConfigureMonitor() {
    const auto client = Client();
    if (!client) {
        ULVO_ERROR("44096").put("[%s] no database client; nothing is monitored", "ConfigureMonitor");
        return false;
    }
    client->AddMonitorSession(kMonitorSession);
    boost::intrusive_ptr<TarnDbHandler> self(this);
    if (!monitorRegistered_.exchange(true)) {
        client->RegisterMonitorCallback(
            kMonitorModule, [self](const MonitorUpdateMsg& update) { self->MonitorCallback(update); },
            [self] { self->MonitorBarrierCallback(); }, kMonitorSession);
    }
    RegisterChannelStatusCallback();
    const bool ok = client->ConfigureMonitor(MonitorStatements(), {}, kMonitorModule, kMonitorSession);
    ULVO_LOG(LOG_LEVEL_INFO).put(ok ? "Successfully Configured Monitor" : "Error Configuring Monitor");
    return ok;
}

void TarnDbHandler::RegisterChannelStatusCallback() {
    const auto client = Client();
    if (!client || channelRegistered_.exchange(true)) return;
    boost::intrusive_ptr<TarnDbHandler> self(this);
    client->AddChannelStatusCallback([self](bool up) { self->ChannelStatusCallback(up); });
}

bool TarnDbHandler::RemoveMonitor() {
    const auto client = Client();
    if (!client) return false;
    const bool ok = client->ConfigureMonitor({}, MonitorStatements(), kMonitorModule, kMonitorSession);
    ULVO_LOG(LOG_LEVEL_INFO)
        .put(ok ? "Successfully Un-monitored objects" : "Error removing Monitor on objects");
    return ok;
}

void TarnDbHandler::ChannelStatusCallback(bool up) {
    channelUp_ = up;
    if (!up) barrierSeen_ = false;
    ULVO_LOG(LOG_LEVEL_INFO).put("Channel Status changed to %s", up ? "UP" : "DOWN");
    if (up) {
        CreateVDBsOnTarnDBChannelUp();
    }
}

void TarnDbHandler::QueueUpdateTask(const MonitorUpdateMsg& update, uint32_t kind, bool fullSync) {
    AddTarndbUpdateTask(new TarndbUpdateTask(kind, update, fullSync), true);
}

void TarnDbHandler::MonitorBarrierCallback() {
    ULVO_LOG(LOG_LEVEL_INFO).put("Monitor Barrier Callback invoked");
    const bool seen = barrierSeen_.load();
    QueueUpdateTask(MonitorUpdateMsg(), TarndbUpdateTask::kEndOfTransaction, !seen);
    if (channelUp_.load() && !seen) barrierSeen_ = true;
}

void TarnDbHandler::MonitorCallback(const MonitorUpdateMsg& update) {
    ULVO_LOG(LOG_LEVEL_INFO).put("Monitor Callback invoked");
    if (update.object_type() == 0 || !update.has_new_value()) {
        ULVO_ERROR("44096").put("Error in Monitor Callback: %s",
                                update.object_type() != 0 ? "Empty value" : "Invalid Object");
        return;
    }
    switch (static_cast<int>(update.object_type())) {
        case 5:
        case 110:
        case 127:
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("Got a Monitor CB for Type: [%d]", static_cast<int>(update.object_type()));
            QueueUpdateTask(update, TarndbUpdateTask::kObjectUpdate, !barrierSeen_.load());
            break;
        case 24:
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("Got a Monitor CB for Type: [%d]", static_cast<int>(update.object_type()));
            QueueUpdateTask(update, TarndbUpdateTask::kVifStateUpdate, false);
            break;
        case 123:
            ULVO_LOG(LOG_LEVEL_INFO).put("Got a Monitor CB for Realized HostConfig Object");
            RelayRealizedHostConfig(update);
            break;
        default:
            ULVO_ERROR("44096").put("Invalid object type");
            break;
    }
}

void TarnDbHandler::RelayRealizedHostConfig(const MonitorUpdateMsg& update) {
    tarvex::zem::tarndb::RealizedHostConfigMsg newObject;
    tarvex::zem::tarndb::RealizedHostConfigMsg oldObject;
    tarvex::zem::tarndb::RealizedHostConfigOpMsg op;
    const bool parsed = newObject.ParseFromString(update.new_value()) &&
                        (!update.has_old_value() || oldObject.ParseFromString(update.old_value()));
    const bool hasOp = update.has_operation() && op.ParseFromString(update.operation()) &&
                       op.has_operation() && op.operation().has_op_code();
    if (!parsed) {
        ULVO_ERROR("44096").put("[%s] Realized HostConfigMsg does not parse; dropped", "MonitorCallback");
        return;
    }
    if (!hasOp) {
        ULVO_LOG(LOG_LEVEL_WARNING).put("Received RealizedHostConfigMsg with invalid OpMsg");
    } else if (op.operation().op_code() == 8) {
        const std::string oldUuid = oldObject.has_id()
                                        ? UUID(oldObject.id().left(), oldObject.id().right()).ToString()
                                        : std::string();
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("Skipping Delete Monitor Cb of RealizedHostConfigMsg, old uuid: [%s]", oldUuid.c_str());
        return;
    }
    tarvex::zem::switching::HostConfigMsg reply;
    std::string correlationId;
    std::string replyTo;
    // Without the request's header nobody could take the reply: it is not sent.
    if (DecodeHostConfigMsg(newObject, reply, correlationId, replyTo) != 0 || correlationId.empty()) {
        ULVO_ERROR("44096").put("[%s] Realized HostConfigMsg for [%s] names no request; no reply is sent",
                                "MonitorCallback", reply.transport_node_id().c_str());
        return;
    }
    if (VekMessageSender* sender = replySender_.load()) {
        sender->HostConfigReply(correlationId, replyTo, reply);
        return;
    }
    // The application may be destroyed meanwhile: the reply is sent with it held.
    if (!Korvel::ZemaApp::WithInstance(
            [&](Korvel::ZemaApp& app) { app.HostConfigReply(correlationId, replyTo, reply); })) {
        ULVO_ERROR("44096").put("[%s] no agent application to send the reply", "MonitorCallback");
    }
}

int TarnDbHandler::SaveMessageToDb(const SavedMessage* record) {
    if (record == nullptr) {
        ULVO_ERROR("41519").put("Client Message is NULL");
        return -1;
    }
    if (record->payloadLen < 1 || record->payload == nullptr) {
        ULVO_ERROR("41519").put("Invalid/Empty payload received of length [%ld]",
                                static_cast<long>(record->payloadLen));
        return 0;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("Starting save to DB of protobuf message Type: %s Len: %d", record->typeName.c_str(),
             static_cast<int>(record->payloadLen));
    const int size = static_cast<int>(record->payloadLen);
    ModifyRequestMsg request;
    if (record->typeName == kHostConfigType) {
        AddFlush(request, 114);
        tarvex::zem::switching::HostConfigMsg msg;
        if (record->payloadLen > INT32_MAX || !msg.ParseFromArray(record->payload, size)) {
            ULVO_ERROR("41512").put("Failed to parse HostConfigMsg message");
            return -1;
        }
        tarvex::zem::tarndb::HostConfigMsg stored;
        if (EncodeHostConfigMsg(msg, stored) < 0) {
            ULVO_ERROR("44091").put("Error Encoding Host Config Message into db format");
            return -1;
        }
        std::string header;
        if (record->header != nullptr && CopyHeader(*record, header))
            stored.mutable_header()->set_raw_header(header);
        stored.set_timestamp(StoreTime());
        AddPut(request, 114, stored.SerializeAsString());
        ULVO_LOG(LOG_LEVEL_INFO).put("Size of Modify Request List %d", request.modify_size());
    } else if (record->typeName == kMmodeConfigType) {
        AddFlush(request, 116);
        tarvex::zem::switching::MaintenanceModeConfigMsg msg;
        if (record->payloadLen > INT32_MAX || !msg.ParseFromArray(record->payload, size)) {
            ULVO_ERROR("41512").put("Failed to parse maintenance mode config message");
            return -1;
        }
        tarvex::zem::tarndb::MaintenanceModeConfigMsg stored;
        if (EncodeMaintenanceModeConfigMsg(msg, stored, record->correlationId, record->replyTo,
                                           replySender_.load()) < 0) {
            ULVO_ERROR("44091").put("Error Encoding Maintainence Mode Config Message into db format");
            return -1;
        }
        AddPut(request, 116, stored.SerializeAsString());
        ULVO_LOG(LOG_LEVEL_INFO).put("Size of Modify Request List %d", request.modify_size());
    } else if (record->typeName == kControllerListType) {
        tarvex::zem::config::MpLcpMsg msg;
        if (record->payloadLen > INT32_MAX || !msg.ParseFromArray(record->payload, size)) {
            ZEM_LOG(LOG_LEVEL_ERROR, "zema")
                .tag("errorCode:ERR_MSG_CONTROLLER_LIST_PARSE_FAIL")
                .put("Failed to parse ControllerList message");
            return -1;
        }
        std::list<tarvex::zem::tarndb::ControllerInfoMsg> controllers;
        EncodeControllerInfoMsg(msg, controllers);
        AddFlush(request, 115);
        for (const auto& controller : controllers) AddPut(request, 115, controller.SerializeAsString());
        ULVO_LOG(LOG_LEVEL_INFO).put("Size of Modify Request List %d", request.modify_size());
    }
    if (request.modify_size() == 0) {
        ULVO_LOG(LOG_LEVEL_DEBUG).put("Size of Modify Request List is 0");
        return 0;
    }
    Modify({request});
    return 0;
}

void TarnDbHandler::Modify(std::list<ModifyRequestMsg> requests) {
    const auto client = Client();
    if (!client) {
        ULVO_ERROR("44096").put("[%s] no database client; [%lu] requests dropped", "Modify",
                                static_cast<unsigned long>(requests.size()));
        return;
    }
    client->Modify(requests, tarndb::TarnDbClientInterface::ModifyCallback());
}

void TarnDbHandler::FlushDesiredConfig() {
    ULVO_LOG(LOG_LEVEL_INFO).put("Flushing transport node desired config from tarndb.");
    std::list<ModifyRequestMsg> requests;
    for (int type : {1, 2, 5, 22, 23, 127}) {
        ModifyRequestMsg request;
        AddFlush(request, type);
        requests.push_back(request);
    }
    RemoveMonitor();
    Modify(std::move(requests));
}

void TarnDbHandler::FlushTransportNodeConfigDeleteMsg() {
    ULVO_LOG(LOG_LEVEL_INFO).put("Flushing TRANSPORT_NODE_CONFIG_DELETE msg from tarndb.");
    ModifyRequestMsg request;
    AddFlush(request, 250);
    Modify({request});
}

void TarnDbHandler::WriteTransportNodeConfigDeleteMsg(uint64_t first, uint64_t second) {
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("Writing TransportNodeConfigDeleteMsg for TN Uuid [%s]", UUID(first, second).ToString().c_str());
    tarvex::zem::tarndb::TransportNodeConfigDeleteMsg marker;
    marker.mutable_id()->set_left(first);
    marker.mutable_id()->set_right(second);
    ModifyRequestMsg request;
    AddPut(request, 250, marker.SerializeAsString());
    Modify({request});
}

void TarnDbHandler::ScheduleLogicalSwitchFullSyncRead() {
    const int interval = GetZemaOptions().lsDbRetryInterval;
    ULVO_LOG(LOG_LEVEL_INFO).put("Schedule Logical Switch full-sync read after [%d] seconds", interval);
    if (provider_ == nullptr) {
        ULVO_ERROR("44096").put("[%s] no provider; the read is not scheduled",
                                "ScheduleLogicalSwitchFullSyncRead");
        return;
    }
    boost::intrusive_ptr<TarnDbHandler> self(this);
    ZEMA_SYNCHRONIZE(lock_);
    if (lsFullSyncTimer_) {
        lsFullSyncTimer_->Cancel();
        lsFullSyncTimer_.reset();
    }
    lsFullSyncTimer_ = provider_->timers().Schedule(std::chrono::nanoseconds(int64_t{interval} * 1000000000),
                                                    [self] { self->ReadLogicalSwitchFullSyncObjects(); });
}

bool TarnDbHandler::FullSyncReadPending() {
    ZEMA_SYNCHRONIZE(lock_);
    return lsFullSyncTimer_ != nullptr;
}

void TarnDbHandler::ReadLogicalSwitchFullSyncObjects() {
    {
        ZEMA_SYNCHRONIZE(lock_);
        if (lsFullSyncTimer_) {
            lsFullSyncTimer_->Cancel();
            lsFullSyncTimer_.reset();
        }
    }
    std::list<tarvex::zem::tarndb::ObjectRequestMsg> objects;
    for (int type : {127, 5, 110}) {
        tarvex::zem::tarndb::ObjectRequestMsg request;
        request.set_object_type(Type(type));
        objects.push_back(request);
    }
    boost::intrusive_ptr<TarnDbHandler> self(this);
    const auto client = Client();
    const bool sent = client && client->Get(
                                    objects,
                                    [self](const std::list<tarvex::zem::tarndb::TypedObjectMsg>& read,
                                           const rpc::Status& status) {
                                        self->HandleLogicalSwitchFullSyncMsgCallback(read, status);
                                    },
                                    kReadVdb);
    // A read the client could not send never completes: the next channel-up starts a full sync.
    if (!sent)
        ULVO_ERROR("44096").put("[%s] the database is not connected; full-sync read not sent",
                                "ReadLogicalSwitchFullSyncObjects");
}

void TarnDbHandler::HandleLogicalSwitchFullSyncMsgCallback(
    const std::list<tarvex::zem::tarndb::TypedObjectMsg>& objects, const rpc::Status& status) {
    if (status.code() != 0) {
        ULVO_LOG(LOG_LEVEL_ERROR)
            .put("Get OpaqueLogSwitchMsg Failed with status %s", status.ToString().c_str());
        return;
    }
    if (objects.empty()) {
        ULVO_LOG(LOG_LEVEL_INFO).put("Empty read from db for LogicalSwitch full-sync message retry");
        return;
    }
    for (const auto& object : objects) {
        if (!object.has_value()) continue;
        MonitorUpdateMsg update;
        update.set_object_type(object.object_type());
        update.set_new_value(object.value());
        QueueUpdateTask(update, TarndbUpdateTask::kObjectUpdate, true);
    }
    QueueUpdateTask(MonitorUpdateMsg(), TarndbUpdateTask::kEndOfTransaction, true);
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Logical Switch Full Sync Retry scheduled", "HandleLogicalSwitchFullSyncMsgCallback");
}

namespace {

// The instance, made from the application's client and provider when there is none yet; the
// warning only when `warn` (a use before the application's start made it). Called under
// InstanceMutex.
boost::intrusive_ptr<TarnDbHandler> MakeLocked(bool warn) {
    if (!Instance()) {
        Korvel::ZemaApp* app = Korvel::ZemaApp::GetInstance();
        if (app == nullptr || !app->tarnDbClient) return nullptr;
        if (warn) ULVO_LOG(LOG_LEVEL_WARNING).put("Db handler is empty, creating a new one");
        Instance() = new TarnDbHandler(app->tarnDbClient, app->provider);
    }
    return Instance();
}

}  // namespace

boost::intrusive_ptr<TarnDbHandler> CreateTarnDbHandler() {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    return MakeLocked(false);
}

boost::intrusive_ptr<TarnDbHandler> GetTarnDbHandler() {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    return MakeLocked(true);
}

void SetTarnDbHandler(boost::intrusive_ptr<TarnDbHandler> handler) {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    Instance() = std::move(handler);
}

}  // namespace zem::zema
