// The send path of the host-switch agent: SendMsg with its connection wait inside the time
// budget, the type table of what goes out, the type names for log lines, and the agent's I/O
// thread on which the host-configuration acknowledgement is sent.
#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "app/zema/common/options.h"
#include "app/zema/common/thread_log_context.h"
#include "app/zema/core/slot_call.h"
#include "app/zema/core/zema_app.h"
#include "framework/logger.h"
#include "platform/snutil/sn_util.h"
#include "vekclient/core/random_uuid.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/snproxy/snproxy_client_common.h"

namespace zem::Korvel {

namespace {

constexpr const char* kComp = "zema";
constexpr const char* kSwitching = "com.tarvex.zem.switching.";
constexpr const char* kClientRpcRequest = "com.tarvex.zem.customer.ClientRpcRequest";

// How one outgoing type is sent: its messaging-client type and whose correlation id it carries.
enum class Correlation { kFresh, kGiven };
struct SendRow {
    const char* name;
    int32_t messageType;
    Correlation correlation;
    bool replyTo;
};
const SendRow kSendRows[] = {
    {"VifMsg", PMQ_CLIENT_RPC_REQUEST, Correlation::kFresh, false},
    {"HostConfigMsg", PMQ_CLIENT_RPC_RESPONSE, Correlation::kGiven, true},
    {"LogicalSwitchBulkMsg", PMQ_CLIENT_RPC_RESPONSE, Correlation::kGiven, true},
    {"LogicalSwitchMsg", PMQ_CLIENT_RPC_RESPONSE, Correlation::kGiven, true},
    {"MaintenanceModeConfigResultMsg", PMQ_CLIENT_RPC_RESPONSE, Correlation::kGiven, true},
    {"HostProfileMsg", PMQ_CLIENT_RPC_RESPONSE, Correlation::kGiven, true},
    {"TransportNodeHostSwitchesMigrationMsg", PMQ_CLIENT_RPC_RESPONSE, Correlation::kGiven, true},
    {"TransportNodeJobMsg", PMQ_CLIENT_RPC_RESPONSE, Correlation::kGiven, true},
    {"VTEPRecoveryResultMsg", PMQ_CLIENT_RPC_RESPONSE, Correlation::kGiven, true},
    {"VTEPAdminStateMgmtResultMsg", PMQ_CLIENT_RPC_RESPONSE, Correlation::kGiven, true},
    {"HostConfigAckMsg", PMQ_CLIENT_RPC_REQUEST, Correlation::kFresh, true},
    {"TransportNodeEventMsg", PMQ_CLIENT_RPC_REQUEST, Correlation::kFresh, true},
    {"ChecksumMsg", PMQ_CLIENT_RPC_REQUEST, Correlation::kFresh, true},
};

template <typename Row, size_t N>
const Row* FindRow(const Row (&rows)[N], const std::string& typeName) {
    const size_t prefix = std::char_traits<char>::length(kSwitching);
    if (typeName.compare(0, prefix, kSwitching) != 0) return nullptr;
    for (const Row& row : rows)
        if (typeName.compare(prefix, std::string::npos, row.name) == 0) return &row;
    return nullptr;
}

const SendRow* FindSendRow(const std::string& typeName) {
    return FindRow(kSendRows, typeName);
}

// How one type goes from a host to a SmartNIC: its messaging-client type, the fixed
// correlation text it carries (null: the caller's, left out when none) and whether the
// SmartNIC's uuid goes out as its reply-to.
struct SNSendRow {
    const char* name;
    int32_t messageType;
    const char* fixedCorrelation;
    bool replyTo;
};
constexpr const char* kVifCorrelation = "vif_msg_rpc_correlation_id";
constexpr const char* kMpCorrelation = "mp_rpc_correlation_id";
const SNSendRow kSNSendRows[] = {
    {"VifMsg", PMQ_CLIENT_RPC_REQUEST, kVifCorrelation, false},
    {"HostConfigMsg", PMQ_MP_RPC_REQUEST, nullptr, true},
    {"LogicalSwitchBulkMsg", PMQ_MP_RPC_REQUEST, nullptr, true},
    {"LogicalSwitchMsg", PMQ_MP_RPC_REQUEST, nullptr, true},
    {"MaintenanceModeConfigResultMsg", PMQ_MP_RPC_REQUEST, nullptr, true},
    {"HostProfileMsg", PMQ_MP_RPC_REQUEST, nullptr, true},
    {"VTEPAdminStateMgmtRequestMsg", PMQ_MP_RPC_REQUEST, nullptr, true},
    {"TransportNodeHostSwitchesMigrationMsg", PMQ_MP_RPC_REQUEST, nullptr, true},
    {"VTEPRecoveryRequestMsg", PMQ_MP_RPC_REQUEST, nullptr, true},
    {"VtepIPSyncMsg", PMQ_MP_RPC_REQUEST, nullptr, true},
    {"HostConfigAckMsg", PMQ_MP_RPC_RESPONSE, kMpCorrelation, true},
    {"TransportNodeEventMsg", PMQ_MP_RPC_RESPONSE, kMpCorrelation, true},
    {"VTEPAdminStateMgmtResultMsg", PMQ_MP_RPC_RESPONSE, kMpCorrelation, true},
    {"ChecksumMsg", PMQ_MP_RPC_RESPONSE, kMpCorrelation, true},
    {"VTEPRecoveryResultMsg", PMQ_MP_RPC_RESPONSE, kMpCorrelation, true},
};

void LogUnsupported(const char* self, const std::string& typeName) {
    ZEM_LOG(LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:VEK00104")
        .put("[%s] Unsupported message type %s to VEK\n", self, typeName.c_str());
}

// The header's first two keys, the same for requests and replies.
void StartHeader(bsonlegacy::bson& header, const std::string& typeName) {
    bsonlegacy::bson_init(&header);
    bsonlegacy::bson_append_string(&header, kPmqHeaderTypeId, typeName.c_str());
    bsonlegacy::bson_append_string(&header, kPmqHeaderMsgType, kClientRpcRequest);
}

// The I/O context, its keep-alive guard and the thread that runs it.
// The context is made once and lives until the process ends: a poster that got it just before
// a stop never posts into a freed one. After a stop it stays stopped (what is posted then does
// not run) until the agent's next start resumes it. Each stop starts a new generation: work
// posted through PostToGlobalIo in an earlier one never runs.
struct GlobalIo {
    std::mutex mutex;
    boost::asio::io_context* context = nullptr;  // never freed
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::unique_ptr<zema::Thread> thread;
    bool stopped = false;
    // Written under the mutex, read by the I/O thread as each piece of work begins.
    std::atomic<uint64_t> generation{0};
};
GlobalIo& Io() {
    static GlobalIo io;
    return io;
}

class IOServiceThread : public zema::Runnable {
  public:
    explicit IOServiceThread(boost::asio::io_context& context) : context_(context) {}
    void Run() override {
        zema::SetThreadLogContext("IOServiceThread");
        ZEM_LOG(LOG_LEVEL_INFO, kComp).put("IOServiceThread started");
        context_.run();
    }

  private:
    boost::asio::io_context& context_;
};

}  // namespace

int32_t WaitForConnection(int32_t timeout, const std::function<bool()>& connected,
                          const std::function<bool(std::chrono::seconds)>& sleep, const char* self) {
    int32_t spent = 0;
    bool stopped = false;
    while (spent < timeout - 9) {
        if (connected()) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp).put("Connected to VEK, progressing to send message...");
            break;
        }
        if (spent == timeout - 10 || stopped) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:VEK41518")
                .put("[%s] Not connected to VEK, dropped message to VEK\n", self);
            return -1;
        }
        stopped = !sleep(std::chrono::seconds(1));
        ++spent;
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK41518")
            .put("[%s] Not connected to VEK, retrying...\n", self);
    }
    return spent;
}

namespace {
// The context, its thread started unless the I/O is stopped; with the mutex held.
boost::asio::io_context& RunningContext(GlobalIo& io) {
    if (io.context == nullptr) io.context = new boost::asio::io_context();
    if (!io.thread && !io.stopped) {
        io.context->restart();
        io.guard = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            io.context->get_executor());
        io.thread = std::make_unique<zema::Thread>(true, new IOServiceThread(*io.context), 0);
        io.thread->Start();
    }
    return *io.context;
}
}  // namespace

boost::asio::io_context& ZemaApp::GetGlobalIoService() {
    GlobalIo& io = Io();
    std::lock_guard<std::mutex> lock(io.mutex);
    return RunningContext(io);
}

bool ZemaApp::PostToGlobalIo(std::function<void()> work) {
    GlobalIo& io = Io();
    std::lock_guard<std::mutex> lock(io.mutex);
    if (io.stopped) {
        ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] the I/O thread is stopped: work dropped", "PostToGlobalIo");
        return false;
    }
    const uint64_t generation = io.generation.load();
    boost::asio::post(RunningContext(io), [&io, generation, work = std::move(work)] {
        if (io.generation.load() == generation) work();
    });
    return true;
}

void ZemaApp::ResumeGlobalIoService() {
    GlobalIo& io = Io();
    std::lock_guard<std::mutex> lock(io.mutex);
    io.stopped = false;
}

void ZemaApp::StopGlobalIoThread() {
    GlobalIo& io = Io();
    std::unique_ptr<zema::Thread> thread;
    {
        std::lock_guard<std::mutex> lock(io.mutex);
        io.stopped = true;
        ++io.generation;
        if (!io.thread) return;
        io.context->stop();
        io.guard.reset();
        thread = std::move(io.thread);
    }
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] terminating IOServiceThread", "StopGlobalIoThread");
    // A stopped context returns from run: the thread ends by itself and is joined.
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] waiting for IOServiceThread to exit", "StopGlobalIoThread");
    try {
        thread->Join();
    } catch (const zema::Exception& e) {
        ZEM_LOG(LOG_LEVEL_WARNING, kComp).put("[%s] join: %s", "StopGlobalIoThread", e.what());
    }
    thread.reset();
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] deleted IOServiceThread.", "StopGlobalIoThread");
}

std::string ZemaApp::GetPmqMessageTypeName(uint32_t type) {
    if (type >= 1 && type <= 13) return PmqClientMessageTypeName(static_cast<int32_t>(type));
    return "UNKNOWN_PMQ_CLIENT_MESSAGE_TYPE " + std::to_string(type);
}

int32_t ZemaApp::GetClientRpcMessageType(const std::string& typeName) {
    static const char* const kReplies[] = {"HostConfigMsg",
                                           "LogicalSwitchBulkMsg",
                                           "LogicalSwitchMsg",
                                           "MaintenanceModeConfigResultMsg",
                                           "HostProfileMsg",
                                           "TransportNodeEventMsg",
                                           "TransportNodeHostSwitchesMigrationMsg",
                                           "VTEPAdminStateMgmtResultMsg",
                                           "VTEPRecoveryResultMsg"};
    for (const char* name : kReplies)
        if (typeName == std::string(kSwitching) + name) return PMQ_CLIENT_RPC_RESPONSE;
    return PMQ_CLIENT_RPC_REQUEST;
}

int32_t ZemaApp::GetMpRpcMessageType(const std::string& typeName) {
    static const char* const kResponses[] = {"HostConfigAckMsg", "TransportNodeEventMsg",
                                             "ChecksumMsg",      "VTEPAdminStateMgmtResultMsg",
                                             "VifMsg",           "VTEPRecoveryResultMsg"};
    for (const char* name : kResponses)
        if (typeName == std::string(kSwitching) + name) return PMQ_MP_RPC_RESPONSE;
    return PMQ_MP_RPC_REQUEST;
}

bool ZemaApp::SendStopped() {
    std::lock_guard<std::mutex> lock(sendStopMutex_);
    return sendStopped_;
}

bool ZemaApp::SendPause(std::chrono::seconds delay) {
    if (AppSlots().sendSleep) {
        AppSlots().sendSleep(delay);
        return !SendStopped();
    }
    std::unique_lock<std::mutex> lock(sendStopMutex_);
    return !sendStopChanged_.wait_for(lock, delay, [this] { return sendStopped_; });
}

std::vector<std::string> ZemaApp::GetZiraList() {
    std::vector<std::string> list;
    std::string master;
    if (vekClient) {
        for (const auto& [uuid, isMaster] : vekClient->getZiraMasterMap()) {
            if (isMaster) {
                master = uuid;
            } else {
                list.push_back(uuid);
            }
        }
    }
    list.push_back(master);
    return list;
}

int ZemaApp::SendMsgToZira(pmqClientMessage* msg, int32_t spent, int32_t timeout,
                           const boost::shared_ptr<MsgRetryContext>& context, const ZiraSet& excluded,
                           const std::string& correlation) {
    const char* self = "SendMsgToZira";
    // The retry context is entered before the first attempt: the answer may arrive on another
    // thread before the hand-over returns, and must find its entries to end the resending. A
    // hand-over that fails in the end takes them out again.
    if (context) {
        boost::lock_guard<boost::mutex> lock(retryMapMutex);
        if (context->ended) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put("[%s] operation (%s) has ended; not sent again\n", self, context->opId.c_str());
            return -1;
        }
        context->correlationId = correlation;
        context->excludedZiras = excluded;
        idMap[correlation] = context->opId;
        msgRetryContextMap[context->opId] = context;
    }
    auto attempt = [&](const std::string& zira) {
        if (context) {
            boost::lock_guard<boost::mutex> lock(retryMapMutex);
            context->ziraUuid = zira;
        }
        return vekClient->SendMsg(msg, zira, correlation);
    };
    auto withdraw = [&] {
        if (!context) return;
        boost::lock_guard<boost::mutex> lock(retryMapMutex);
        auto found = msgRetryContextMap.find(context->opId);
        if (found != msgRetryContextMap.end() && found->second == context) msgRetryContextMap.erase(found);
        auto id = idMap.find(correlation);
        if (id != idMap.end() && id->second == context->opId) idMap.erase(id);
    };
    std::vector<std::string> ziras = GetZiraList();
    int result = -1;
    std::string took;
    const std::string primary = ziras.back();
    if (excluded.count(primary) == 0) {
        result = attempt(primary);
        if (result == 0) took = primary;
    }
    if (result != 0) {
        if (!vekClient->IsZemRpcEnabled()) {
            withdraw();
            return result;
        }
        // No zira takes a correlation text that is not a UUID: retrying cannot help.
        if (!IsUuidText(correlation)) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:VEK00103")
                .put("[%s] correlationId (%s) is not a UUID: no ZIRA takes the message\n", self,
                     correlation.c_str());
            withdraw();
            return result;
        }
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK00103")
            .put("Error while sending to Primary ZIRA, trying Secondary ZIRA");
        ziras = GetZiraList();
        bool sent = false;
        while (!sent && spent < timeout - 10) {
            for (const std::string& zira : ziras) {
                if (excluded.count(zira) != 0) continue;
                result = attempt(zira);
                if (result == 0) {
                    took = zira;
                    sent = true;
                    break;
                }
                ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                    .tag("errorCode:VEK00103")
                    .put("Error while sending to ZIRA %s, trying next ZIRA", zira.c_str());
            }
            if (sent) break;
            if (!SendPause(std::chrono::seconds(2))) break;
            spent += 2;
            ziras = GetZiraList();
        }
        if (!sent) {
            withdraw();
            return result;
        }
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] SendMsg to ZIRA: %s succeeded.\n", self, took.c_str());
    return 0;
}

int ZemaApp::SendMsgToSNHost(pmqClientMessage* msg, const std::string& hostPeer, int32_t spent,
                             int32_t timeout) {
    const char* self = "SendMsgToSNHost";
    for (;;) {
        const int result = snVekClient ? snVekClient->SendMsgToSNHost(msg, hostPeer.c_str()) : -1;
        if (result == 0) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] SendMsgtoSNHost: %s succeeded.", self, hostPeer.c_str());
            return 0;
        }
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK00103")
            .put("[%s] Error while sending to SN %s", self, hostPeer.c_str());
        if (spent + 2 > timeout - 10 || !SendPause(std::chrono::seconds(2))) return result;
        spent += 2;
    }
}

bool ZemaApp::SendMsg(const std::string& typeName, const std::string& payload,
                      const std::string* correlationId, const std::string* replyTo, std::string* messageId,
                      const std::string& opId, const ZiraSet& excluded) {
    return SendMsgImpl(typeName, payload, correlationId, replyTo, messageId, opId, excluded, nullptr);
}

bool ZemaApp::SendMsgImpl(const std::string& typeName, const std::string& payload,
                          const std::string* correlationId, const std::string* replyTo,
                          std::string* messageId, const std::string& opId, const ZiraSet& excluded,
                          const boost::shared_ptr<MsgRetryContext>& resend) {
    const char* self = "SendMsg";
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] Sending message (type:%s, len:%d) replyTo: %s correlationId:%s\n", self, typeName.c_str(),
             static_cast<int>(payload.size()), replyTo != nullptr ? replyTo->c_str() : "EMPTY",
             correlationId != nullptr ? correlationId->c_str() : "EMPTY");
    const int32_t timeout = zema::GetZemaOptions().vifOperationTimeout;
    const std::string fresh = NewCorrelationId();
    const bool skipWait =
        persona == SNUtil::kPersonaSmartNIC && GetClientRpcMessageType(typeName) == PMQ_CLIENT_RPC_RESPONSE;
    int32_t spent = 0;
    if (!skipWait) {
        // The lock is held only while the connection is checked, never across the pauses: a
        // client close (which takes it exclusively on the client's delivering thread) never
        // waits for a sender's budget.
        auto connected = [this] {
            boost::shared_lock<boost::shared_mutex> lock(connectionLock);
            // On a SmartNIC every send goes through the relay client (the main client never
            // connects there): its connection is the one waited for.
            if (persona == SNUtil::kPersonaSmartNIC)
                return snVekClient && (snVekClient->GetConnectionState() != kVekStateNotConnected ||
                                       snVekClient->IsSNProxyConnected());
            return vekClient && (vekClient->GetConnectionState() != kVekStateNotConnected ||
                                 vekClient->IsTnProxyConnected());
        };
        spent =
            WaitForConnection(timeout, connected, [this](std::chrono::seconds d) { return SendPause(d); });
        if (spent < 0) return false;
    }
    const SendRow* row = FindSendRow(typeName);
    if (row == nullptr) {
        LogUnsupported(self, typeName);
        return false;
    }
    if (!vekClient) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK00103")
            .put("[%s] failed to send message (type:%s) to vek\n", self, typeName.c_str());
        return false;
    }
    std::string sendCorrelation;
    bsonlegacy::bson header{};
    StartHeader(header, typeName);
    if (row->correlation == Correlation::kFresh) {
        sendCorrelation = fresh;
        bsonlegacy::bson_append_string(&header, kPmqHeaderCorrelationId, fresh.c_str());
    } else if (correlationId != nullptr) {
        sendCorrelation = *correlationId;
        bsonlegacy::bson_append_string(&header, kPmqHeaderCorrelationId, correlationId->c_str());
    }
    if (row->replyTo && replyTo != nullptr && !replyTo->empty())
        bsonlegacy::bson_append_string(&header, kPmqHeaderReplyTo, replyTo->c_str());
    bsonlegacy::bson_finish(&header);

    std::string body = payload;
    pmqClientMessage msg{};
    msg.messageType = row->messageType;
    msg.cookieId = vekClient->GetCookie();
    msg.amqpHeader = &header;
    msg.amqpPayload = body.data();
    msg.amqpPayloadLen = body.size();
    msg.amqpContentType = "application/protobuf";
    int result = -1;
    if (persona == SNUtil::kPersonaSmartNIC) {
        std::string host = replyTo != nullptr ? *replyTo : std::string();
        // Without a reply-to (the agent's own reports) the message goes to the host the
        // SmartNIC proxy lists: a SmartNIC has one.
        if (host.empty() && snVekClient && snVekClient->GetSNProxyClient()) {
            const auto hosts = snVekClient->GetSNProxyClient()->getSnUuidMap();
            if (!hosts.empty()) host = hosts.begin()->first;
        }
        result = SendMsgToSNHost(&msg, host, spent, timeout);
    } else {
        boost::shared_ptr<MsgRetryContext> context = resend;
        if (!context && !opId.empty())
            context = boost::make_shared<MsgRetryContext>(payload, excluded, opId, sendCorrelation, typeName);
        result = SendMsgToZira(&msg, spent, timeout, context, excluded, sendCorrelation);
    }
    bsonlegacy::bson_destroy(&header);
    if (result != 0) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK00103")
            .put("[%s] failed to send message (type:%s) to vek\n", self, typeName.c_str());
        return false;
    }
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
        .put("[%s] sent a message (id:[%s] type:[%s]) to vek\n", self, "", typeName.c_str());
    if (messageId != nullptr) messageId->clear();
    return true;
}

bool ZemaApp::SendMsgToSN(const std::string& typeName, const std::string& payload,
                          const std::string* correlationId, const std::string& snUuid) {
    const char* self = "SendMsgToSN";
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] Sending message (type:%s, len:%d) replyTo: %s correlationId:%s\n", self, typeName.c_str(),
             static_cast<int>(payload.size()), snUuid.c_str(),
             correlationId != nullptr ? correlationId->c_str() : "EMPTY");
    const int32_t timeout = zema::GetZemaOptions().vifOperationTimeout;
    boost::shared_ptr<VekClient> relay = snVekClient;
    int32_t spent = 0;
    // Answers and results go without waiting: the SmartNIC's request is open meanwhile.
    if (GetMpRpcMessageType(typeName) != PMQ_MP_RPC_RESPONSE) {
        auto connected = [this, &relay] {
            boost::shared_lock<boost::shared_mutex> lock(connectionLock);
            return relay &&
                   (relay->GetConnectionState() != kVekStateNotConnected || relay->IsSNProxyConnected());
        };
        spent = WaitForConnection(
            timeout, connected, [this](std::chrono::seconds d) { return SendPause(d); }, self);
        if (spent < 0) return false;
    }
    const SNSendRow* row = FindRow(kSNSendRows, typeName);
    if (row == nullptr) {
        LogUnsupported(self, typeName);
        return false;
    }
    if (!relay) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK00103")
            .put("[%s] Error while sending to SN %s", self, snUuid.c_str());
        return false;
    }
    bsonlegacy::bson header{};
    StartHeader(header, typeName);
    if (row->fixedCorrelation != nullptr) {
        bsonlegacy::bson_append_string(&header, kPmqHeaderCorrelationId, row->fixedCorrelation);
    } else if (correlationId != nullptr) {
        bsonlegacy::bson_append_string(&header, kPmqHeaderCorrelationId, correlationId->c_str());
    }
    // Always present: the SmartNIC's uuid, or the empty text for a VifMsg.
    bsonlegacy::bson_append_string(&header, kPmqHeaderReplyTo, row->replyTo ? snUuid.c_str() : "");
    bsonlegacy::bson_finish(&header);

    std::string body = payload;
    pmqClientMessage msg{};
    msg.messageType = row->messageType;
    msg.cookieId = relay->GetCookie();
    msg.amqpHeader = &header;
    msg.amqpPayload = body.data();
    msg.amqpPayloadLen = body.size();
    msg.amqpContentType = "application/protobuf";
    bool sent = false;
    for (;;) {
        if (relay->SendMsgToSN(&msg, snUuid.c_str()) == 0) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] SendMsgtoSN: %s succeeded.", self, snUuid.c_str());
            sent = true;
            break;
        }
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK00103")
            .put("[%s] Error while sending to SN %s", self, snUuid.c_str());
        if (spent + 2 > timeout - 10 || !SendPause(std::chrono::seconds(2))) break;
        spent += 2;
    }
    bsonlegacy::bson_destroy(&header);
    return sent;
}

namespace {

template <typename Msg>
bool RelayToSN(ZemaApp& app, const char* self, const char* typeName, const char* line, const Msg& msg,
               const std::string& snUuid) {
    const std::string bytes = msg.SerializeAsString();
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put(line, self, snUuid.c_str(), msg.ShortDebugString().c_str());
    const std::string empty;
    return app.SendMsgToSN(std::string(kSwitching) + typeName, bytes, &empty, snUuid);
}

}  // namespace

bool ZemaApp::SendHostConfigMsgToSN(const tarvex::zem::switching::HostConfigMsg& msg,
                                    const std::string& snUuid) {
    return RelayToSN(*this, "SendHostConfigMsgToSN", "HostConfigMsg",
                     "[%s] sending HostConfig RPC message to SN UUID[%s]...:\n%s\n", msg, snUuid);
}

bool ZemaApp::SendVTEPAdminStateMgmtRequestMsgToSN(
    const tarvex::zem::switching::VTEPAdminStateMgmtRequestMsg& msg, const std::string& snUuid) {
    return RelayToSN(*this, "SendVTEPAdminStateMgmtRequestMsgToSN", "VTEPAdminStateMgmtRequestMsg",
                     "[%s] sending VTEPAdminStateMgmtRequestMsg RPC message to SN UUID[%s]...:\n%s\n", msg,
                     snUuid);
}

bool ZemaApp::SendVtepIpSyncMsgToSN(const tarvex::zem::switching::VtepIPSyncMsg& msg,
                                    const std::string& snUuid) {
    return RelayToSN(*this, "SendVtepIpSyncMsgToSN", "VtepIPSyncMsg",
                     "[%s] sending vtepIPSyncMsg RPC message to SN UUID[%s]...:\n%s\n", msg, snUuid);
}

bool ZemaApp::SendVTEPRecoveryRequestMsgToSN(const tarvex::zem::switching::VTEPRecoveryRequestMsg& msg,
                                             const std::string& snUuid) {
    return RelayToSN(*this, "SendVTEPRecoveryRequestMsgToSN", "VTEPRecoveryRequestMsg",
                     "[%s] sending VTEPRecoveryRequestMsg RPC message to SN UUID[%s]...:\n%s\n", msg, snUuid);
}

}  // namespace zem::Korvel
