/*
 * Binds the switching feature to its two protobuf envelopes, with field choice driven by the rows
 * of the switching message map instead of one branch per type. Sending goes from GetMpUnifiedMsg,
 * which names the envelope, to GetRequestMsg, which turns a type name into an embedded message.
 * For an answer, ReplyPayloadOf walks the same rows and returns the first deliverable field that
 * is present.
 */
#include "vekclient/feature/vek_client_switching.h"

#include "platform/snutil/sn_util.h"
#include "vekclient/feature/switching_message_map.h"
#include "vekclient/message/vek_log.h"

namespace zem {

using tarvex::zem::messaging::SwitchingHostUnifiedMsg;
using tarvex::zem::messaging::SwitchingMpUnifiedMsg;
using tarvex::zem::messaging::appinit::AppInitConfigMsg;

namespace {
constexpr const char* kServiceObserverName = "L2ServiceObserver";
constexpr const char* kVoidObserverName = "VoidMsgObserver";
}  // namespace

VekClientSwitching::VekClientSwitching(const std::string& appType, const boost::shared_ptr<VekClient>& owner)
    : VekFeatureVertical(appType, owner) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientSwitching  Ctor", app_type_.c_str());
}

VekClientSwitching::~VekClientSwitching() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientSwitching Dtor", app_type_.c_str());
}

const char* VekClientSwitching::ServiceObserverName() const {
    return kServiceObserverName;
}

const char* VekClientSwitching::VoidObserverName() const {
    return kVoidObserverName;
}

google::protobuf::Message* VekClientSwitching::GetMpUnifiedMsg(const std::string& typeName) {
    auto* unified = new SwitchingMpUnifiedMsg();
    unified->set_type_name(typeName);
    return unified;
}

google::protobuf::Message* VekClientSwitching::GetRequestMsg(google::protobuf::Message* unified,
                                                             const std::string& typeName) {
    const SwitchingMessageRow* row = FindSwitchingMessageRow(typeName);
    auto* mp = dynamic_cast<SwitchingMpUnifiedMsg*>(unified);
    // The null test on `row` must come before its flag is read. A known name can still be refused:
    // app_init_config_msg has a row, but its outgoing flag is false.
    if (row == nullptr || !row->outgoing || mp == nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] VekClientSwitching::GetRequestMsg Unknown message type (%s)", app_type_.c_str(),
                 typeName.c_str());
        return nullptr;
    }
    // The descriptor lookup gives null for an unknown name and its result is used directly, so the
    // field name of an outgoing row must exist in SwitchingMpUnifiedMsg.
    const auto* field = mp->GetDescriptor()->FindFieldByName(row->fieldName);
    return mp->GetReflection()->MutableMessage(mp, field);
}

google::protobuf::Message* VekClientSwitching::NewHostUnifiedMsg() const {
    return new SwitchingHostUnifiedMsg();
}

const AppInitConfigMsg* VekClientSwitching::AppInitConfigOf(
    const google::protobuf::Message& hostUnified) const {
    // Unchecked cast: the envelope must come from NewHostUnifiedMsg or be of the same type.
    const auto& host = static_cast<const SwitchingHostUnifiedMsg&>(hostUnified);
    return host.has_app_init_config_msg() ? &host.app_init_config_msg() : nullptr;
}

std::string VekClientSwitching::TypeNameOf(const google::protobuf::Message& hostUnified) const {
    return static_cast<const SwitchingHostUnifiedMsg&>(hostUnified).type_name();
}

const google::protobuf::Message* VekClientSwitching::ReplyPayloadOf(
    const google::protobuf::Message& hostUnified, const char** serializeFailLine) const {
    const auto* reflection = hostUnified.GetReflection();
    const auto* descriptor = hostUnified.GetDescriptor();
    size_t count = 0;
    const SwitchingMessageRow* rows = SwitchingMessageRows(&count);
    for (size_t i = 0; i < count; ++i) {
        // Rows without replyOrder are passed over even if their field is set. An answer with only
        // vtep_ip_sync_msg therefore ends in the null return below.
        if (!rows[i].replyOrder) continue;
        const auto* field = descriptor->FindFieldByName(rows[i].fieldName);
        // Reflection would return a default instance for an absent field, so without this test the
        // first deliverable row would win for any answer.
        if (!reflection->HasField(hostUnified, field)) continue;
        // Only this message type has its own failure text. For other types the caller's line stays
        // in force; the %s is left for the caller to fill.
        if (field->message_type()->name() == "TransportNodeHostSwitchesMigrationMsg") {
            *serializeFailLine =
                "[%s] HandleMpResponse Failed to serialize TransportNodeHostSwitchesMigrationMsg to array";
        }
        return &reflection->GetMessage(hostUnified, field);
    }
    return nullptr;
}

bool VekClientSwitching::ForSmartNIC() const {
    // The persona is asked for on each call and is not cached here.
    return SNUtil::GetNodePersona() == SNUtil::kPersonaSmartNIC;
}

}  // namespace zem
