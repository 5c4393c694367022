// The reply operations of the host-switch agent (VekMessageSender slots 1 to 11; slot 0 and the
// acknowledgement are with the receive path): each serialises its message and sends it through
// SendMsg on the task thread that ran the request.
#include "app/zema/core/zema_app.h"
#include "framework/logger.h"

namespace zem::Korvel {

namespace sw = tarvex::zem::switching;

namespace {

constexpr const char* kComp = "zema";
constexpr const char* kSwitching = "com.tarvex.zem.switching.";

// One reply: its operation's name, type, lines and the correlation id it goes out with (null:
// none, a fresh one where the type takes one).
struct ReplyLines {
    const char* self;
    const char* type;  // after "com.tarvex.zem.switching."
    const char* sending;
    int sendingLevel;
    const char* sent;
};

bool SendReply(ZemaApp& app, const ReplyLines& lines, const google::protobuf::Message& msg,
               const std::string* correlationId, const std::string& replyTo) {
    ZEM_LOG(lines.sendingLevel, kComp).put(lines.sending, lines.self, msg.ShortDebugString().c_str());
    const bool sent =
        app.SendMsg(std::string(kSwitching) + lines.type, msg.SerializeAsString(), correlationId, &replyTo);
    if (lines.sent != nullptr) ZEM_LOG(LOG_LEVEL_INFO, kComp).put(lines.sent, lines.self);
    return sent;
}

}  // namespace

void ZemaApp::TnMmodeConfigReply(const std::string& correlationId, const std::string& replyTo,
                                 const sw::MaintenanceModeConfigResultMsg& result) {
    SendReply(*this,
              {"TnMmodeConfigReply", "MaintenanceModeConfigResultMsg",
               "[%s] sending Maintenance Mode Config RPC reply...:\n%s\n", LOG_LEVEL_INFO,
               "[%s] sent Maintenance Mode Config RPC reply.\n"},
              result, &correlationId, replyTo);
}

void ZemaApp::VtepRecoveryReply(const std::string& correlationId, const std::string& replyTo,
                                const sw::VTEPRecoveryResultMsg& result) {
    SendReply(*this,
              {"VtepRecoveryReply", "VTEPRecoveryResultMsg",
               "[%s] sending VTEP Recovery Action Result RPC reply...:\n%s\n", LOG_LEVEL_INFO,
               "[%s] sent VTEP Recovery Action Result RPC reply.\n"},
              result, &correlationId, replyTo);
}

void ZemaApp::VtepAdminStateReply(const std::string& correlationId, const std::string& replyTo,
                                  const sw::VTEPAdminStateMgmtResultMsg& result) {
    SendReply(*this,
              {"VtepAdminStateReply", "VTEPAdminStateMgmtResultMsg",
               "[%s] sending VTEP Admin State Result RPC reply...:\n%s\n", LOG_LEVEL_INFO,
               "[%s] sent VTEP Admin State Result RPC reply.\n"},
              result, &correlationId, replyTo);
}

void ZemaApp::LogicalSwitchReply(const std::string& replyTo, const sw::LogicalSwitchMsg& reply) {
    // It acknowledges a batch, not one request: its fixed correlation text is no UUID, so the
    // send path refuses it at once instead of trying every zira for the whole budget.
    static const std::string kBatchAck = "LogicalSwitchACK";
    SendReply(*this,
              {"LogicalSwitchReply", "LogicalSwitchMsg", "[%s] sending LogicalSwitch reply: %s",
               LOG_LEVEL_INFO, "[%s] sent LogicalSwitch reply.\n"},
              reply, &kBatchAck, replyTo);
}

void ZemaApp::LogicalSwitchFullSyncReply(const std::string& correlationId, const std::string& replyTo,
                                         const sw::LogicalSwitchBulkMsg& reply) {
    SendReply(*this,
              {"LogicalSwitchFullSyncReply", "LogicalSwitchBulkMsg",
               "[%s] sending LogicalSwitch full-sync RPC reply...:\n%s\n", LOG_LEVEL_DEBUG,
               "[%s] sent LogicalSwitch full-sync RPC reply.\n"},
              reply, &correlationId, replyTo);
}

void ZemaApp::SendTransportNodeEventMsg(const std::string& replyTo, const sw::TransportNodeEventMsg& event) {
    static const std::string kNone;
    SendReply(
        *this,
        {"SendTransportNodeEventMsg", "TransportNodeEventMsg", "[%s] sending TransportNodeEventMsg...:%s\n",
         LOG_LEVEL_INFO, "[%s] sent TransportNodeEventMsg.\n"},
        event, &kNone, replyTo);
}

void ZemaApp::SendRestoreReplyMsg(const std::string& replyTo, const sw::ChecksumMsg& reply) {
    static const std::string kNone;
    SendReply(*this,
              {"SendRestoreReplyMsg", "ChecksumMsg", "[%s] sending RestoreReplyMsg ...%s", LOG_LEVEL_INFO,
               "[%s] sent RestoreReplyMsg"},
              reply, &kNone, replyTo);
}

void ZemaApp::SendTnJobReplyMsg(const std::string& correlationId, const std::string& replyTo,
                                const sw::TransportNodeJobMsg& reply) {
    SendReply(*this,
              {"SendTnJobReplyMsg", "TransportNodeJobMsg", "[%s] sending TransportNodeJobMsg ...%s",
               LOG_LEVEL_INFO, "[%s] sent TransportNodeJobMsg"},
              reply, &correlationId, replyTo);
}

void ZemaApp::RequestControllerList(const std::string&) {}

void ZemaApp::HostProfileReply(const std::string& correlationId, const std::string& replyTo,
                               const sw::HostProfileMsg& reply) {
    SendReply(*this,
              {"HostProfileReply", "HostProfileMsg", "[%s] sending HostProfile reply:\n%s\n", LOG_LEVEL_DEBUG,
               "[%s] sent HostProfile reply.\n"},
              reply, &correlationId, replyTo);
}

void ZemaApp::HostSwitchMigrationToLorxReply(const std::string& correlationId, const std::string& replyTo,
                                             const sw::TransportNodeHostSwitchesMigrationMsg& reply) {
    const ReplyLines lines{"HostSwitchMigrationToLorxReply", "TransportNodeHostSwitchesMigrationMsg",
                           "[%s] sending TransportNodeHostSwitchesMigrationMsg reply:\n%s\n", LOG_LEVEL_DEBUG,
                           nullptr};
    if (SendReply(*this, lines, reply, &correlationId, replyTo)) {
        ZEM_LOG(LOG_LEVEL_INFO, kComp)
            .put("[%s] sent TransportNodeHostSwitchesMigrationMsg reply.\n", lines.self);
    } else {
        ZEM_LOG(LOG_LEVEL_INFO, kComp)
            .put("[%s] Could not send TransportNodeHostSwitchesMigrationMsg reply", lines.self);
    }
}

}  // namespace zem::Korvel
