#include "vekclient/feature/l2_host_service.h"

#include <memory>
#include <vector>

#include "proto/config_ext.pb.h"
#include "proto/switching_unified.pb.h"
#include "vekclient/feature/switching_message_map.h"
#include "vekclient/feature/vek_feature_verticals.h"
#include "vekclient/feature/vek_single_message_service.h"
#include "vekclient/message/vek_log.h"

namespace zem {

using tarvex::zem::VoidMsg;
using tarvex::zem::config::CtrlMgmtHostUnifiedMsg;
using tarvex::zem::messaging::GenericUnifiedMsg;
using tarvex::zem::messaging::SwitchingHostUnifiedMsg;
using tarvex::zem::messaging::SwitchingMpUnifiedMsg;
using tarvex::zem::messaging::appinit::AppInitConfigMsg;

namespace {

// Parses `msg`'s payload into `unified` and copies its type name out when it has one.
template <class Unified>
google::protobuf::Message* ParseInto(const GenericUnifiedMsg& msg, std::string& objType) {
    auto unified = std::make_unique<Unified>();
    if (!unified->ParseFromString(msg.payload())) return nullptr;
    if (unified->has_type_name()) objType = unified->type_name();
    return unified.release();
}

// The fields of the incoming switching messages, in the order of the message table, looked up
// once.
const std::vector<const google::protobuf::FieldDescriptor*>& IncomingSwitchingFields() {
    static const std::vector<const google::protobuf::FieldDescriptor*> fields = [] {
        std::vector<const google::protobuf::FieldDescriptor*> out;
        size_t count = 0;
        const SwitchingMessageRow* rows = SwitchingMessageRows(&count);
        const auto* descriptor = SwitchingHostUnifiedMsg::descriptor();
        for (size_t i = 0; i < count; ++i) {
            if (!rows[i].incoming) continue;
            if (const auto* field = descriptor->FindFieldByName(rows[i].fieldName)) out.push_back(field);
        }
        return out;
    }();
    return fields;
}

}  // namespace

l2HostService::l2HostService(const boost::shared_ptr<VekClientAppSpecific>& vertical,
                             const std::string& appType)
    : VekClientHostService(vertical, appType) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("l2HostService Ctor");
}

l2HostService::~l2HostService() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("l2HostService Dtor");
}

void l2HostService::RpcMsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& request,
                                  rpc::ServerCallHandle<GenericUnifiedMsg> handle) {
    std::string typeName;
    std::unique_ptr<google::protobuf::Message> unified(ParseUnifiedMsg(request, typeName));
    if (!unified)
        VEK_MSG_LOG(LOG_LEVEL_WARNING).put("l2HostService::RpcMsgHandler Unable to get HostUnifiedMsg");
    if (typeName != kAppInitConfigMsgType) {
        // The common path takes the message parsed here rather than parse the payload again.
        ParsedUnified parsed;
        if (unified) parsed = ParsedUnified{std::move(unified), std::move(typeName)};
        VekRpcMsgHandler(context, request, std::move(handle), std::move(parsed));
        return;
    }
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("l2HostService::RpcMsgHandler Received AppInitConfigMsg");
    if (const auto* config = dynamic_cast<const AppInitConfigMsg*>(GetRequestMsg(unified.get()))) {
        if (config->has_sender()) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] l2HostService::RpcMsgHandler AppInitCfg from: %s", app_type_.c_str(),
                     config->sender().c_str());
        }
    }
    SwitchingMpUnifiedMsg ack;
    ack.mutable_app_init_config_ack_msg()->set_success(true);
    ack.set_type_name(kAppInitConfigAckMsgType);
    GenericUnifiedMsg answer;
    if (!ack.SerializeToString(answer.mutable_payload())) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] l2HostService::RpcMsgHandler Could not serialize SwitchingMpUnifiedMsg to string.",
                 app_type_.c_str());
        // Fail the call rather than leave it open.
        handle.writer()->Error(rpc::AppStatus(rpc::AppStatus::APPLICATION_ERROR));
        return;
    }
    handle.writer()->Last(answer);
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("l2HostService::RpcMsgHandler Responded with AppInitConfigAckMsg");
}

void l2HostService::MsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& request,
                               rpc::ServerCallHandle<VoidMsg> handle) {
    VekMsgHandler(context, request, std::move(handle));
}

google::protobuf::Message* l2HostService::ParseUnifiedMsg(const GenericUnifiedMsg& msg,
                                                          std::string& objType) {
    return ParseInto<SwitchingHostUnifiedMsg>(msg, objType);
}

google::protobuf::Message* l2HostService::GetRequestMsg(const google::protobuf::Message* unified) {
    if (unified == nullptr) return nullptr;
    const auto* host = dynamic_cast<const SwitchingHostUnifiedMsg*>(unified);
    if (host == nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("l2HostService::GetRequestMsg: %s invalid type", RuntimeTypeName(*unified));
        return nullptr;
    }
    const auto* reflection = host->GetReflection();
    for (const auto* field : IncomingSwitchingFields()) {
        if (reflection->HasField(*host, field)) {
            // The base serialises the request it is given and never changes it.
            return const_cast<google::protobuf::Message*>(&reflection->GetMessage(*host, field));
        }
    }
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("l2HostService::GetRequestMsg: %s has empty message", RuntimeTypeName(*unified));
    return nullptr;
}

CtrlMgmtHostService::CtrlMgmtHostService(const boost::shared_ptr<VekClientAppSpecific>& vertical,
                                         const std::string& appType)
    : VekClientHostService(vertical, appType) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("CtrlMgmtHostService Ctor");
}

CtrlMgmtHostService::~CtrlMgmtHostService() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("CtrlMgmtHostService Dtor");
}

void CtrlMgmtHostService::RpcMsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& request,
                                        rpc::ServerCallHandle<GenericUnifiedMsg> handle) {
    VekRpcMsgHandler(context, request, std::move(handle));
}

void CtrlMgmtHostService::MsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& request,
                                     rpc::ServerCallHandle<VoidMsg> handle) {
    VekMsgHandler(context, request, std::move(handle));
}

google::protobuf::Message* CtrlMgmtHostService::ParseUnifiedMsg(const GenericUnifiedMsg& msg,
                                                                std::string& objType) {
    return ParseInto<CtrlMgmtHostUnifiedMsg>(msg, objType);
}

google::protobuf::Message* CtrlMgmtHostService::GetRequestMsg(const google::protobuf::Message* unified) {
    if (unified == nullptr) return nullptr;
    const auto* host = dynamic_cast<const CtrlMgmtHostUnifiedMsg*>(unified);
    if (host == nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("CtrlMgmtHostService::GetRequestMsg: %s invalid type", RuntimeTypeName(*unified));
        return nullptr;
    }
    if (!host->has_mp_lcp_msg()) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("CtrlMgmtHostService::GetRequestMsg: %s has empty message", RuntimeTypeName(*unified));
        return nullptr;
    }
    return const_cast<tarvex::zem::config::MpLcpMsg*>(&host->mp_lcp_msg());
}

void l2MPService::RpcMsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& request,
                                rpc::ServerCallHandle<GenericUnifiedMsg> handle) {
    std::string typeName;
    std::unique_ptr<google::protobuf::Message> unified(ParseUnifiedMsg(request, typeName));
    if (!unified) VEK_MSG_LOG(LOG_LEVEL_WARNING).put("l2MPService::RpcMsgHandler Unable to get MPUnifiedMsg");
    if (typeName != kAppInitConfigMsgType) {
        // The common path takes the message parsed here rather than parse the payload again.
        ParsedUnified parsed;
        if (unified) parsed = ParsedUnified{std::move(unified), std::move(typeName)};
        VekRpcMsgHandler(context, request, std::move(handle), std::move(parsed));
        return;
    }
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("l2MPService::RpcMsgHandler Received AppInitConfigMsg");
    if (const auto* config = dynamic_cast<const AppInitConfigMsg*>(GetRequestMsg(unified.get()))) {
        if (config->has_sender()) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] l2MPService::RpcMsgHandler AppInitCfg from: %s", app_type_.c_str(),
                     config->sender().c_str());
        }
    }
    SwitchingHostUnifiedMsg ack;
    ack.set_type_name(kAppInitConfigAckMsgType);
    GenericUnifiedMsg answer;
    if (!ack.SerializeToString(answer.mutable_payload())) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] l2MPService::RpcMsgHandler Could not serialize SwitchingHostUnifiedMsg to string.",
                 app_type_.c_str());
        handle.writer()->Error(rpc::AppStatus(rpc::AppStatus::APPLICATION_ERROR));
        return;
    }
    handle.writer()->Last(answer);
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("l2MPService::RpcMsgHandler Responded with AppInitConfigAckMsg");
}

}  // namespace zem
