// The receive path of the host-switch agent: the receive callback, the dispatch table by type
// name and the host-configuration acknowledgement.
#include <cstdint>

#include "app/zema/common/util.h"
#include "app/zema/core/host_config_file.h"
#include "app/zema/core/slot_call.h"
#include "app/zema/core/vtep_ip_sync.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_util.h"
#include "framework/logger.h"
#include "framework/platform_info.h"
#include "platform/snutil/sn_util.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"

namespace zem::Korvel {

namespace sw = tarvex::zem::switching;

namespace {

constexpr const char* kComp = "zema";
constexpr const char* kSwitching = "com.tarvex.zem.switching.";
// The payload types the main callback dispatches: 3, 8, 9, 11, 13.
constexpr uint32_t kDispatchedTypes = 0x2B08;

struct Header {
    std::string typeName;
    std::string correlationId;
    std::string replyTo;
    std::string sessionId;
    std::string messageId;
};

void ReadHeader(const pmqClientMessage& msg, Header& out, const char* self) {
    if (msg.amqpHeader == nullptr) return;
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] Iterating headers ...\n", self);
    bsonlegacy::bson_iterator it;
    bsonlegacy::bson_iterator_from_buffer(&it, static_cast<const char*>(msg.amqpHeader));
    bsonlegacy::bson_type type;
    while ((type = bsonlegacy::bson_iterator_next(&it)) != bsonlegacy::BSON_EOO) {
        const std::string key = bsonlegacy::bson_iterator_key(&it);
        if (type == bsonlegacy::BSON_STRING) {
            const std::string value = bsonlegacy::bson_iterator_string(&it);
            ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                .put("BSON_STRING key:[%s] value:[%s]\n", key.c_str(), value.c_str());
            if (key == kPmqHeaderTypeId)
                out.typeName = value;
            else if (key == kPmqHeaderCorrelationId)
                out.correlationId = value;
            else if (key == kPmqHeaderReplyTo)
                out.replyTo = value;
            else if (key == "session-id")
                out.sessionId = value;
            else if (key == "amqp-message-id")
                out.messageId = value;
        } else if (type == bsonlegacy::BSON_LONG) {
            ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                .put("BSON_LONG key:[%s] value:[%ld]\n", key.c_str(),
                     static_cast<long>(bsonlegacy::bson_iterator_long(&it)));
        } else {
            ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("BSON Type [%d]\n", static_cast<int>(type));
        }
    }
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("Iterating headers done\n");
}

// Logs what a dispatcher got; false (logged) when it carries no payload.
bool HasPayload(const char* self, const std::string& msgId, const std::string& typeName,
                const pmqClientMessage& msg, const std::string& correlationId, const std::string& replyTo) {
    const long length = static_cast<long>(msg.amqpPayloadLen);
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
        .put("[%s] msgId:[%s] typeId:[%s], msgLen:[%d], corrId:[%s], replyTo:[%s]\n", self, msgId.c_str(),
             typeName.c_str(), static_cast<int>(length), correlationId.c_str(), replyTo.c_str());
    if (msg.amqpPayload != nullptr && length > 0) return true;
    ZEM_LOG(LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:VEK41519")
        .put("[%s] NULL/empty payload of length [%d]\n", self, static_cast<int>(length));
    return false;
}

void LogError(const char* code, const char* format, const std::string& arg) {
    ZEM_LOG(LOG_LEVEL_ERROR, kComp).tag(code).put(format, "ProcessReceiveMessages", arg.c_str());
}

// What one dispatched message carries.
struct Inbound {
    ZemaApp& app;
    const std::string& msgId;
    const std::string& correlationId;
    const std::string& replyTo;
    std::string payload;
    // The message as received (its header and payload).
    const pmqClientMessage* received = nullptr;
};

template <typename Msg>
bool Parse(const Inbound& in, Msg& msg) {
    return msg.ParseFromString(in.payload);
}

sw::HostConfigAckMsg AckOf(const sw::HostConfigMsg& config) {
    sw::HostConfigAckMsg ack;
    if (config.has_transport_node_id()) ack.set_transport_node_id(config.transport_node_id());
    if (config.has_host_id()) ack.set_host_id(config.host_id());
    if (config.has_msg_id()) ack.set_msg_id(config.msg_id());
    return ack;
}

// A task row: parse, make the task through its factory slot, queue it.
template <typename Msg>
void QueueTask(const Inbound& in, const ZemaAppSlots::TaskFactory<Msg>& factory, const char* factoryName,
               void (*queue)(zema::Runnable*), const char* parseError, const char* logLine) {
    Msg msg;
    if (!Parse(in, msg)) {
        LogError("errorCode:VEK41512", parseError, std::string());
        return;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put(logLine, "ProcessReceiveMessages", msg.ShortDebugString().c_str());
    zema::Runnable* task = CallSlot(factory, factoryName, static_cast<zema::Runnable*>(nullptr), in.app,
                                    in.correlationId, in.replyTo, msg);
    if (task != nullptr) queue(task);
}

void HostConfig(const Inbound& in) {
    sw::HostConfigMsg msg;
    if (!Parse(in, msg)) {
        LogError("errorCode:VEK41512", "[%s] Failed to parse HostConfigMsg message\n", std::string());
        return;
    }
    zema::Runnable* task =
        CallSlot(AppSlots().makeHostConfigTask, "HostConfigTaskUlvo", static_cast<zema::Runnable*>(nullptr),
                 in.app, in.correlationId, in.replyTo, msg, in.received);
    if (task == nullptr) return;
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] HostConfigMsg [%s]\n", "ProcessReceiveMessages", msg.ShortDebugString().c_str());
    if (in.app.persona != SNUtil::kPersonaSmartNIC) {
        // The delivering thread does not wait for the send: the I/O thread sends the ack.
        ZemaApp* app = &in.app;
        ZemaApp::PostToGlobalIo(
            [app, replyTo = in.replyTo, ack = AckOf(msg)] { app->SendHostConfigAckMsg(replyTo, ack); });
    }
    zema::AddHostConfigTask(task);
}

void HostProfile(const Inbound& in) {
    sw::HostProfileMsg msg;
    const char* failure = nullptr;
    zema::Runnable* task = nullptr;
    if (!Parse(in, msg)) {
        LogError("errorCode:VEK41545", "[%s] Failed to parse Host Profile message\n", std::string());
        failure = "Failed to parse Host Profile message";
    } else {
        task = CallSlot(AppSlots().makeHostProfileTask, "HostProfileTask",
                        static_cast<zema::Runnable*>(nullptr), in.app, in.correlationId, in.replyTo, msg);
        if (task == nullptr) failure = "Error creating HostProfile task";
    }
    if (failure != nullptr) {
        sw::HostProfileMsg reply;
        reply.set_status(2);
        reply.set_error_message(failure);
        in.app.HostProfileReply(in.correlationId, in.replyTo, reply);
        return;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] HostProfileMsg [%s]\n", "ProcessReceiveMessages", msg.ShortDebugString().c_str());
    zema::AddHostProfileTask(task, true);
}

void AddTnJob(zema::Runnable* task) {
    zema::AddTNJobTask(task);
}

struct DispatchRow {
    const char* name;  // after "com.tarvex.zem.switching."
    void (*handle)(const Inbound&);
};

const std::vector<DispatchRow>& DispatchTable() {
    static const std::vector<DispatchRow> rows = {
        {"LogicalSwitchMsg",
         [](const Inbound& in) {
             sw::LogicalSwitchMsg msg;
             if (!Parse(in, msg)) {
                 LogError("errorCode:VEK41513", "[%s] Failed to parse logical switch message\n",
                          std::string());
                 return;
             }
             CallSlot(AppSlots().handleLogicalSwitchMsg, "LogicalSwitchMsgTask", in.app, in.replyTo, msg);
         }},
        {"LogicalSwitchBulkMsg",
         [](const Inbound& in) {
             zema::Runnable* task = CallSlot(
                 AppSlots().makeLogicalSwitchFullSyncTask, "LogicalSwitchFullSyncTask",
                 static_cast<zema::Runnable*>(nullptr), in.app, in.correlationId, in.replyTo, in.payload);
             if (task != nullptr) zema::AddLogicalSwitchFullSyncTask(task);
         }},
        {"VifMsg", [](const Inbound& in) { in.app.ProcessVifMsg(in.correlationId, in.payload); }},
        {"HostConfigMsg", &HostConfig},
        {"MaintenanceModeConfigMsg",
         [](const Inbound& in) {
             QueueTask(in, AppSlots().makeMmodeConfigTask, "MmodeConfigTaskUlvo", &zema::AddMmodeConfigTask,
                       "[%s] Failed to parse maintenance mode config message\n",
                       "[%s] MaintenanceModeConfigMsg [%s]\n");
         }},
        {"ChecksumMsg",
         [](const Inbound& in) {
             sw::ChecksumMsg msg;
             if (!Parse(in, msg)) {
                 LogError("errorCode:ERR_MSG_RESTORE_CHECKSUM_PARSE_FAIL",
                          "[%s] Failed to parse CheckSum message\n", std::string());
                 return;
             }
             ZEM_LOG(LOG_LEVEL_INFO, kComp)
                 .put("[%s] Restore msg [%s] \n", "ProcessReceiveMessages", msg.ShortDebugString().c_str());
             zema::Runnable* task =
                 CallSlot(AppSlots().makeRestoreTask, "RestoreTask", static_cast<zema::Runnable*>(nullptr),
                          in.app, in.correlationId, in.replyTo, msg);
             if (task != nullptr) zema::AddRestoreTask(task);
         }},
        {"TransportNodeJobMsg",
         [](const Inbound& in) {
             sw::TransportNodeJobMsg msg;
             if (!Parse(in, msg)) {
                 LogError("errorCode:ERR_MSG_TN_JOB_PARSE_FAIL", "[%s] Failed to parse TN Job message\n",
                          std::string());
                 return;
             }
             zema::Runnable* task =
                 CallSlot(AppSlots().makeTnJobTask, "TNJobTask", static_cast<zema::Runnable*>(nullptr),
                          in.app, in.correlationId, in.replyTo, msg);
             if (task == nullptr) {
                 ZEM_LOG(LOG_LEVEL_WARNING, kComp)
                     .put("Failed to initialize TNJobTask upon receiving a TN JOB Message");
                 return;
             }
             ZEM_LOG(LOG_LEVEL_INFO, kComp)
                 .put("[%s] TransportNodeJobMsg [%s] \n", "ProcessReceiveMessages",
                      msg.ShortDebugString().c_str());
             AddTnJob(task);
         }},
        {"HostProfileMsg", &HostProfile},
        {"TransportNodeHostSwitchesMigrationMsg",
         [](const Inbound&) {
             ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                 .tag("errorCode:VEK44413")
                 .put("Migrate to DAXO feature is not enabled");
         }},
        {"VTEPRecoveryRequestMsg",
         [](const Inbound& in) {
             QueueTask(in, AppSlots().makeVtepRecoveryTask, "VtepRecoveryTask", &zema::AddVtepRecoveryTask,
                       "[%s] Failed to parse Vtep Recovery message\n", "[%s] VtepRecoveryRequestMsg [%s]\n");
         }},
        {"VTEPAdminStateMgmtRequestMsg",
         [](const Inbound& in) {
             QueueTask(in, AppSlots().makeVtepAdminStateTask, "VtepAdminStateTask",
                       &zema::AddVtepAdminStateTask, "[%s] Failed to parse Vtep Admin State message\n",
                       "[%s] VtepAdminStateRequestMsg [%s]\n");
         }},
        {"VtepIPSyncMsg",
         [](const Inbound& in) {
             sw::VtepIPSyncMsg msg;
             if (!Parse(in, msg)) {
                 LogError("errorCode:VEK41512", "[%s] Failed to parse vtepIPSyncMsg message\n",
                          std::string());
                 return;
             }
             ZEM_LOG(LOG_LEVEL_INFO, kComp)
                 .put("[%s] vtepIPSyncMsg [%s]\n", "ProcessReceiveMessages", msg.ShortDebugString().c_str());
             HandleVtepIPSyncMsg(msg, &in.app, in.correlationId, in.replyTo);
         }},
    };
    return rows;
}

}  // namespace

void ZemaApp::ZemaAppRxCallback(pmqClientMessage* msg) {
    if (msg == nullptr) return;
    const char* self = "ZemaAppRxCallback";
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
        .put("[%s] Received Message from manager, message type [%d]\n", self, msg->messageType);
    if (msg->messageType == PMQ_CLIENT_CLOSE) {
        boost::unique_lock<boost::shared_mutex> lock(connectionLock);
        const int32_t current = vekClient ? vekClient->GetCookie() : -1;
        // Only the close of the live connection marks the manager disconnected: a stale one is
        // about a connection that is already gone.
        if (msg->cookieId != current) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:VEK41516")
                .put("[%s] Message's cookieId [%d] does not match with [%d], ignored\n", self, msg->cookieId,
                     current);
        } else {
            CallSlot(AppSlots().markManagerConnection, "ZemaHealth", false);
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put("[%s] Got CLIENT CLOSE Message for cookie:[%d], disconnected from VEK\n", self,
                     msg->cookieId);
        }
        return;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] Got Message in app_type:[%s]\n", self, msg->appType != nullptr ? msg->appType : "");
    if (msg->amqpRoutingKey != nullptr)
        ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] Message Routing Key %s\n", self, msg->amqpRoutingKey);
    if (msg->amqpContentType != nullptr)
        ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] Message Content Type %s\n", self, msg->amqpContentType);
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
        .put("[%s] Message Payload Len %ld\n", self, static_cast<long>(msg->amqpPayloadLen));
    Header header;
    ReadHeader(*msg, header, self);
    const std::string msgId = header.sessionId + ":" + header.messageId;

    if (Util::IsEdgeOrGatewayNode()) {
        zema::Runnable* task =
            CallSlot(AppSlots().makeTarnDbOpTask, "TarnDbOpTask", static_cast<zema::Runnable*>(nullptr),
                     *this, msg, header.typeName, header.correlationId, header.replyTo);
        if (task != nullptr) zema::AddTarnDbOpTask(task);
        if (header.typeName == std::string(kSwitching) + "HostConfigMsg") {
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put("Sending host config reply for EDGE platform [%s]", header.typeName.c_str());
            sw::HostConfigMsg config;
            // An unparsable configuration is neither acknowledged nor stored: its transport-node
            // id would be empty. A record without payload bytes at all counts as unparsable.
            if (msg->amqpPayload == nullptr || !ParsePmqPayload(*msg, config)) {
                ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                    .tag("errorCode:VEK41512")
                    .put("[%s] Failed to parse HostConfigMsg message\n", self);
                return;
            }
            SendHostConfigAckMsg(header.replyTo, AckOf(config));
            UpdateTnUuidInFile(config.transport_node_id());
            zema::SetHostId(config.transport_node_id());
            NotifyHostCfgMsgCallbacks(config);
        }
        return;
    }
    if (msg->messageType == PMQ_CLIENT_REGISTRATION_ACK) {
        ZEM_LOG(LOG_LEVEL_INFO, kComp)
            .put(
                "Received client registration ACK from VEK, sending/receiving messages is enabled using "
                "cookie [%d]",
                msg->cookieId);
        CallSlot(AppSlots().markManagerConnection, "ZemaHealth", true);
        const int32_t major = msg->mp_major_version;
        const int32_t minor = msg->mp_minor_version;
        if (major > 2 || (major == 2 && minor > 4)) {
            CallSlot(AppSlots().configureDbMonitor, "TarnDbHandler::ConfigureMonitor", *this);
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put("[%s] Registering for Db events. Appliance version [%d].[%d]", self, major, minor);
        } else {
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put("[%s] Skip registering for Db events, Appliance version [%d].[%d]", self, major, minor);
        }
        return;
    }
    const uint32_t type = static_cast<uint32_t>(msg->messageType);
    if (type < 14 && ((kDispatchedTypes >> type) & 1u) != 0) {
        ProcessReceiveMessages(msgId, header.typeName, msg, header.correlationId, header.replyTo);
        return;
    }
    ZEM_LOG(LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:VEK41520")
        .put(
            "[%s] Unrecognized PMQ messageType [%s] from VEK. Disconnect from vek due to unrecognized "
            "message, "
            "cookieId [%d]",
            self, GetPmqMessageTypeName(type).c_str(), msg->cookieId);
}

void ZemaApp::ProcessReceiveMessages(const std::string& msgId, const std::string& typeName,
                                     pmqClientMessage* msg, const std::string& correlationId,
                                     const std::string& replyTo) {
    const char* self = "ProcessReceiveMessages";
    if (!HasPayload(self, msgId, typeName, *msg, correlationId, replyTo)) return;
    const long length = static_cast<long>(msg->amqpPayloadLen);
    const size_t prefix = std::char_traits<char>::length(kSwitching);
    if (typeName.compare(0, prefix, kSwitching) == 0) {
        for (const DispatchRow& row : DispatchTable()) {
            if (typeName.compare(prefix, std::string::npos, row.name) != 0) continue;
            row.handle(Inbound{*this, msgId, correlationId, replyTo,
                               std::string(msg->amqpPayload, static_cast<size_t>(length)), msg});
            return;
        }
    }
    ZEM_LOG(LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:VEK41521")
        .put("[%s] Unsupported message type [%s] from VEK\n", self, typeName.c_str());
}

void ZemaApp::ZemaSNHostAppRxCallback(pmqClientMessage* msg) {
    if (msg == nullptr) return;
    const char* self = "ZemaSNHostAppRxCallback";
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] Got Message in app_type:[%s], messageType: [%d]\n", self,
             msg->appType != nullptr ? msg->appType : "", msg->messageType);
    Header header;
    ReadHeader(*msg, header, self);
    if (msg->messageType == PMQ_CLIENT_REGISTRATION_ACK) {
        ZEM_LOG(LOG_LEVEL_INFO, kComp)
            .put(
                "ZemaSNHostAppRxCallback: Received client registration ACK from VEK, sending/receiving "
                "messages is enabled using cookie [%d]",
                msg->cookieId);
        return;
    }
    if (msg->messageType != PMQ_CLIENT_RPC_REQUEST && msg->messageType != PMQ_CLIENT_RPC_RESPONSE) return;
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("ZEMA SNHost received message from SN %d, %s, %s,%s", msg->messageType, header.typeName.c_str(),
             header.correlationId.c_str(), header.replyTo.c_str());
    ProcessReceiveMessagesFromSN(header.sessionId + ":" + header.messageId, header.typeName, msg,
                                 header.correlationId, header.replyTo);
}

namespace {

// One SmartNIC result for the manager's pending request of its message id.
template <typename Obj>
void ResultToPendingRpc(const std::string& payload, const char* parseCode, const char* parseError,
                        const char* line, const std::string& (*key)(const decltype(Obj::msg)&)) {
    const char* self = "ProcessReceiveMessagesFromSN";
    auto* result = new Obj();
    if (!result->msg.ParseFromString(payload)) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp).tag(parseCode).put(parseError, self);
        delete result;
        return;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put(line, self, result->msg.ShortDebugString().c_str());
    const std::string id = key(result->msg);
    if (!AppSlots().setResultToPendingRpc) {
        LogMissingOnce("ZemManager::SetResultToPendingRPC");
        delete result;
        return;
    }
    AppSlots().setResultToPendingRpc(id, result);
}

const std::string& HostConfigKey(const sw::HostConfigMsg& m) {
    return m.msg_id();
}
const std::string& RecoveryKey(const sw::VTEPRecoveryResultMsg& m) {
    return m.msg_id();
}
const std::string& AdminStateKey(const sw::VTEPAdminStateMgmtResultMsg& m) {
    return m.msg_id();
}

// A SmartNIC reports its events with its own node name, "<name>-<suffix>": the manager knows
// the name alone. A name whose only "-" is its first character stays as it is.
void CutNodeName(sw::TransportNodeEventMsg& event) {
    std::string name = event.node_name();
    const size_t dash = name.rfind('-');
    if (dash != std::string::npos && dash != 0) name.erase(dash);
    event.set_node_name(name);
}

}  // namespace

void ZemaApp::ProcessReceiveMessagesFromSN(const std::string& msgId, const std::string& typeName,
                                           pmqClientMessage* msg, const std::string& correlationId,
                                           const std::string& replyTo) {
    const char* self = "ProcessReceiveMessagesFromSN";
    // Nothing to hand on: an empty answer would reach the manager as a default message.
    if (!HasPayload(self, msgId, typeName, *msg, correlationId, replyTo)) return;
    const long length = static_cast<long>(msg->amqpPayloadLen);
    const std::string payload(msg->amqpPayload, static_cast<size_t>(length));
    const std::string prefix = kSwitching;
    if (typeName == prefix + "HostConfigMsg") {
        ResultToPendingRpc<HostConfigMsgRpcObj>(payload, "errorCode:VEK41512",
                                                "[%s] Failed to parse HostConfigMsg message\n",
                                                "[%s] HostConfigMsg from SmartNIC[%s]\n", &HostConfigKey);
    } else if (typeName == prefix + "TransportNodeEventMsg") {
        sw::TransportNodeEventMsg event;
        // An event that does not parse is not passed on: it would reach the manager corrupt.
        if (!event.ParseFromString(payload)) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:VEK41547")
                .put("[%s] Failed to parse TransportNodeEventMsg message\n", self);
            return;
        }
        CutNodeName(event);
        // The forward may wait for the manager's connection: not on the relay's delivering thread.
        PostToGlobalIo([this, event] { SendTransportNodeEventMsg(std::string(), event); });
    } else if (typeName == prefix + "VTEPAdminStateMgmtResultMsg") {
        ResultToPendingRpc<VtepAdminStateMgmtResultMsgRpcObj>(
            payload, "errorCode:VEK41547", "[%s] Failed to parse VtepAdminStateMgmtResultMsg message\n",
            "[%s] VtepAdminStateMgmtResultMsg from SmartNIC[%s]\n", &AdminStateKey);
    } else if (typeName == prefix + "VTEPRecoveryResultMsg") {
        ResultToPendingRpc<VtepRecoveryResultRpcObj>(
            payload, "errorCode:VEK41547", "[%s] Failed to parse VTEPRecoveryResultMsg message\n",
            "[%s] VTEPRecoveryResultMsg from SmartNIC[%s]\n", &RecoveryKey);
    } else {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK41521")
            .put("[%s] Unsupported message type [%s] from SmartNIC\n", self, typeName.c_str());
    }
}

void ZemaApp::SendHostConfigAckMsg(const std::string& replyTo, const sw::HostConfigAckMsg& ack) {
    const std::string bytes = ack.SerializeAsString();
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] sending HostConfig ack message...:\n", "SendHostConfigAckMsg");
    SendMsg(std::string(kSwitching) + "HostConfigAckMsg", bytes, nullptr, &replyTo);
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] sent HostConfig ack message.\n", "SendHostConfigAckMsg");
}

void ZemaApp::HostConfigReply(const std::string& correlationId, const std::string& replyTo,
                              const sw::HostConfigMsg& reply) {
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] sending HostConfig RPC reply...:\n%s\n", "HostConfigReply",
             reply.ShortDebugString().c_str());
    SendMsg(std::string(kSwitching) + "HostConfigMsg", reply.SerializeAsString(), &correlationId, &replyTo);
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] sent HostConfig RPC reply.\n", "HostConfigReply");
}

void ZemaApp::NotifyHostCfgMsgCallbacks(const sw::HostConfigMsg& msg) {
    std::vector<std::function<void(const sw::HostConfigMsg&)>> callbacks;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        for (const auto& [id, callback] : hostCfgMsgCallbackMap) callbacks.push_back(callback);
    }
    for (const auto& callback : callbacks) callback(msg);
}

}  // namespace zem::Korvel
