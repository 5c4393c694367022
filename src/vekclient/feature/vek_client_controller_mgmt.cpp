/*
 * Binds the controller-management feature to its two protobuf envelopes by overriding the hooks of
 * VekFeatureVertical. For sending, GetMpUnifiedMsg makes and names the envelope, and GetRequestMsg
 * picks the embedded message to fill. For answers, NewHostUnifiedMsg makes the envelope type that
 * AppInitConfigOf, TypeNameOf and ReplyPayloadOf then read.
 */
#include "vekclient/feature/vek_client_controller_mgmt.h"

#include "proto/config_ext.pb.h"
#include "vekclient/feature/switching_message_map.h"
#include "vekclient/message/vek_log.h"

namespace zem {

using tarvex::zem::config::CtrlMgmtHostUnifiedMsg;
using tarvex::zem::config::CtrlMgmtMpUnifiedMsg;
using tarvex::zem::messaging::appinit::AppInitConfigMsg;

namespace {
constexpr const char* kServiceObserverName = "ControllerMgmtServiceObserver";
constexpr const char* kVoidObserverName = "VoidMsgObserver";
}  // namespace

VekClientControllerMgmt::VekClientControllerMgmt(const std::string& appType,
                                                 const boost::shared_ptr<VekClient>& owner)
    : VekFeatureVertical(appType, owner) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientControllerMgmt Ctor", app_type_.c_str());
}

VekClientControllerMgmt::~VekClientControllerMgmt() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientControllerMgmt Dtor", app_type_.c_str());
}

const char* VekClientControllerMgmt::ServiceObserverName() const {
    return kServiceObserverName;
}

const char* VekClientControllerMgmt::VoidObserverName() const {
    return kVoidObserverName;
}

google::protobuf::Message* VekClientControllerMgmt::GetMpUnifiedMsg(const std::string& typeName) {
    auto* unified = new CtrlMgmtMpUnifiedMsg();
    unified->set_type_name(typeName);
    return unified;
}

google::protobuf::Message* VekClientControllerMgmt::GetRequestMsg(google::protobuf::Message* unified,
                                                                  const std::string& typeName) {
    // The cast also yields null for a null `unified`, so that case ends in the same warning and
    // null return as a foreign envelope.
    auto* mp = dynamic_cast<CtrlMgmtMpUnifiedMsg*>(unified);
    if (mp == nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] VekClientControllerMgmt::GetRequestMsg Unknown message type (%s)", app_type_.c_str(),
                 typeName.c_str());
        return nullptr;
    }
    // The mutable accessors create the field and mark it present. The result stays owned by the
    // envelope and must not be deleted. A misspelled type name is not refused here: it falls
    // through to mp_lcp_msg.
    if (typeName == kAppInitMsgType) return mp->mutable_app_init_msg();
    return mp->mutable_mp_lcp_msg();
}

google::protobuf::Message* VekClientControllerMgmt::NewHostUnifiedMsg() const {
    return new CtrlMgmtHostUnifiedMsg();
}

const AppInitConfigMsg* VekClientControllerMgmt::AppInitConfigOf(
    const google::protobuf::Message& hostUnified) const {
    // This cast is unchecked, so `hostUnified` must be of the type NewHostUnifiedMsg makes.
    const auto& host = static_cast<const CtrlMgmtHostUnifiedMsg&>(hostUnified);
    // Presence is tested first because the getter of an absent field returns the default instance,
    // which would pass for an empty configuration.
    return host.has_app_init_config_msg() ? &host.app_init_config_msg() : nullptr;
}

std::string VekClientControllerMgmt::TypeNameOf(const google::protobuf::Message& hostUnified) const {
    return static_cast<const CtrlMgmtHostUnifiedMsg&>(hostUnified).type_name();
}

// The caller's failure line is left as it is. The returned payload is borrowed from `hostUnified`
// or is the default instance, so it is never null.
const google::protobuf::Message* VekClientControllerMgmt::ReplyPayloadOf(
    const google::protobuf::Message& hostUnified, const char**) const {
    // The default instance stands for an absent MpLcpMsg: an empty payload is delivered.
    return &static_cast<const CtrlMgmtHostUnifiedMsg&>(hostUnified).mp_lcp_msg();
}

}  // namespace zem
