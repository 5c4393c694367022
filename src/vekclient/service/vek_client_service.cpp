/*
 * Turns an RPC envelope into the record an application receives and hands it to the vertical that
 * owns the service. Both entry points settle a correlation id and go through one common path,
 * which checks the caller, converts the payload and, for a request, parks the call handle in the
 * vertical before delivering. Failures on that path fall through to a single exit that answers a
 * waiting caller. Where the two sides differ, the path reads a constant side table or calls a
 * virtual method, so the host and SmartNIC classes add little code of their own.
 */
#include "vekclient/service/vek_client_service.h"

#include <cctype>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>

#include "framework/proto_text.h"
#include "framework/uuid.h"
#include "platform/snutil/sn_util.h"
#include "vekclient/core/random_uuid.h"
#include "vekclient/message/vek_log.h"
#include "vekclient/snproxy/snproxy_client_common.h"

namespace zem {

namespace {

using tarvex::zem::VoidMsg;
using tarvex::zem::messaging::GenericUnifiedMsg;

// The service base keeps a reference to its side table, not a copy, so a table has to outlive the
// services built on it. These two live at namespace scope for that reason.
const VekServiceSide kHostSide{"VekClientHostService", "HostUnifiedMsg", "hostMsg", "zira_uuid",
                               PMQ_MP_RPC_REQUEST,     PMQ_MP_PUBLISH,   -1,        true};
const VekServiceSide kMPSide{"VekClientMPService",   "MPUnifiedMsg",     "mpMsg", "sn_uuid",
                             PMQ_CLIENT_RPC_REQUEST, PMQ_CLIENT_PUBLISH, 0,       false};

// The text form of a message for a debug line, credentials masked.
std::string TextForm(const google::protobuf::Message& message) {
    // Masking works on a copy because the message passed in is still to be parsed or serialized
    // for delivery. New() makes an empty message of the same concrete type, which CopyFrom needs.
    std::unique_ptr<google::protobuf::Message> copy(message.New());
    copy->CopyFrom(message);
    RedactForLog(*copy);
    std::string out;
    google::protobuf::TextFormat::PrintToString(*copy, &out);
    return out;
}

// Gives an empty string when the envelope carries no cookies or no tracking id, so the log line
// then shows "trackingId ()" and the message goes on as usual.
std::string TrackingText(const GenericUnifiedMsg& msg) {
    if (!msg.has_cookies() || !msg.cookies().has_tracking_id()) return std::string();
    const auto& id = msg.cookies().tracking_id();
    return UUID(id.left(), id.right()).ToString();
}

}  // namespace

VekClientServiceBase::VekClientServiceBase(const boost::shared_ptr<VekClientAppSpecific>& owner,
                                           const std::string& appType, const VekServiceSide& side)
    : owner_(owner), app_type_(appType), side_(side) {}

VekClientServiceBase::~VekClientServiceBase() = default;

// Settles the correlation id for a request and passes it on as two-way. Only a missing CtrlHeader
// leads to a new id; an id that comes in a header is taken as it stands.
void VekClientServiceBase::VekRpcMsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& msg,
                                            VekCallHandle handle, ParsedUnified parsed) {
    std::string correlationId;
    if (msg.has_ctrl_headers()) {
        correlationId = msg.ctrl_headers().correlation_id();
    } else {
        correlationId = NewCorrelationId();
        // The id is the key under which the call waits for its response, so a request without one
        // could not be matched to its answer. It is refused here, before anything is parsed or
        // stored.
        if (correlationId.empty()) {
            VEK_MSG_LOG(LOG_LEVEL_ERROR)
                .tag("errorCode:VEK00104")
                .put(
                    "[%s] %s::VekRpcMsgHandler: no CtrlHeader and no correlationId could be made, request "
                    "refused",
                    app_type_.c_str(), side_.className);
            handle.writer()->Error(
                rpc::AppStatus(rpc::AppStatus::APPLICATION_ERROR, "no correlation id could be made"));
            return;
        }
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] %s::VekRpcMsgHandler: no CtrlHeader, corelationId (%s)", app_type_.c_str(),
                 side_.className, correlationId.c_str());
    }
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] %s::VekRpcMsgHandler: correlationId (%s)", app_type_.c_str(), side_.className,
             correlationId.c_str());
    // The handle is given away here, so nothing after this call may answer through it. From now on
    // MsgHandler or the vertical owes the caller its answer.
    MsgHandler(context, msg, correlationId, std::move(handle), false, std::move(parsed));
}

// Passes an empty call handle, so MsgHandler has nobody to answer, and completes the caller's own
// handle once MsgHandler has returned, whether the message was delivered or dropped. The
// correlation id serves the log lines only: the conversion leaves it out of a one-way record.
void VekClientServiceBase::VekMsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& msg,
                                         VekVoidCallHandle handle) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] %s::VekMsgHandler", app_type_.c_str(), side_.className);
    const std::string correlationId =
        msg.has_ctrl_headers() ? msg.ctrl_headers().correlation_id() : std::string();
    MsgHandler(context, msg, correlationId, VekCallHandle(), true);
    if (handle) handle.writer()->Last(VoidMsg());
}

// Runs the checks in order of cost and records a failure in one flag, so that refusal, failed
// conversion, missing owner and duplicate id all reach the same answer at the end. The caller is
// checked first, which spares a refused message the conversion.
void VekClientServiceBase::MsgHandler(const rpc::ServerContext& context, const GenericUnifiedMsg& msg,
                                      const std::string& correlationId, VekCallHandle handle, bool oneWay,
                                      ParsedUnified parsed) {
    // Owns the memory of the record that the vertical is given by pointer. It is gone when this
    // function returns, so the pointer is good only for the duration of SendMsgToVertical.
    InboundPmqMessage message;
    bool failed = false;
    if (!AcceptCaller(context)) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] %s::MsgHandler: corelationId (%s), caller (%s) is not a listed peer, refused",
                 app_type_.c_str(), side_.className, correlationId.c_str(), context.name().c_str());
        failed = true;
    } else if (!BuildPmqClientMessage(msg, context, correlationId, message, oneWay, std::move(parsed))) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] %s::MsgHandler: corelationId (%s), %sFailed to Build Client Message ",
                 app_type_.c_str(), side_.className, correlationId.c_str(), oneWay ? "Publish, " : "");
        failed = true;
    }
    // A counted reference of its own keeps the vertical alive until the delivery below has
    // returned.
    boost::shared_ptr<VekClientAppSpecific> owner = GetOwnerClient();
    if (!failed && !owner) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] %s::MsgHandler: corelationId (%s), app not found", app_type_.c_str(), side_.className,
                 correlationId.c_str());
        failed = true;
    }
    if (!failed) {
        // No response will come for a one-way message, so nothing is entered in the call handle
        // map.
        if (oneWay) {
            owner->SendMsgToVertical(&message.message(), DeliverForSN());
            return;
        }
        // The insertion is the one check that counts: two requests with one correlation id may
        // both pass a lookup, but only one is stored; the other is refused below.
        if (owner->IsCorelationIdInCallHandleMap(correlationId) ||
            !owner->AddToCallHandleMap(correlationId, handle)) {
            VEK_MSG_LOG(LOG_LEVEL_WARNING)
                .put("%s::MsgHandler: [%s] corelationId (%s) already present in call handle map",
                     side_.className, app_type_.c_str(), correlationId.c_str());
            failed = true;
        } else {
            // The handle must be in the map before this line. Delivery runs on this thread, and
            // the application may respond before it returns; with the order reversed that response
            // would find no waiting call.
            owner->SendMsgToVertical(&message.message(), DeliverForSN());
            return;
        }
    }
    // A request that cannot be delivered is answered at once so its caller is not left waiting.
    if (!oneWay && handle) {
        // Reached by requests only. The handle is passed to the map above without std::move, since
        // a refused insertion still needs it here.
        handle.writer()->Error(rpc::AppStatus(rpc::AppStatus::APPLICATION_ERROR));
    }
}

// Works inwards and out again: envelope to feature message, feature message to the request inside
// it, request to payload bytes, and bytes plus addressing fields to the record. `out` is filled by
// the last step alone, so an earlier failure leaves it as it was.
bool VekClientServiceBase::BuildPmqClientMessage(const GenericUnifiedMsg& msg,
                                                 const rpc::ServerContext& context,
                                                 const std::string& correlationId, InboundPmqMessage& out,
                                                 bool oneWay, ParsedUnified parsed) {
    const char* app = app_type_.c_str();
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] %s::BuildPmqClientMessage:GenericUnifiedMsg :: %s", app, side_.className,
             TextForm(msg).c_str());
    std::string objType = std::move(parsed.objType);
    std::unique_ptr<google::protobuf::Message> unified = std::move(parsed.message);
    if (!unified) {
        // ParseUnifiedMsg writes the type only when the message carries one, so a type left over
        // from the service's own failed parse would otherwise be taken for this message's type.
        objType.clear();
        unified.reset(ParseUnifiedMsg(msg, objType));
    }
    if (!unified) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] %s::BuildPmqClientMessage: Unable to get %s", app, side_.className, side_.unifiedName);
        return false;
    }
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] %s::BuildPmqClientMessage %s :: %s", app, side_.className, side_.unifiedName,
             TextForm(*unified).c_str());
    objType = AdjustObjType(objType);
    // The RPC caller's name becomes the reply address. On the SmartNIC side it is the same name
    // that AcceptCaller looks up among the peers.
    const std::string replyTo = context.name();
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] %s::BuildPmqClientMessage: %s=(%s), corelationId=(%s)", app, side_.className,
             side_.senderKey, replyTo.c_str(), correlationId.c_str());

    // `request` points into `unified`, which therefore has to stay alive until the payload has
    // been filled below.
    google::protobuf::Message* request = GetRequestMsg(unified.get());
    if (request == nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] %s::BuildPmqClientMessage: fail to derive message", app, side_.className);
        return false;
    }
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] %s::BuildPmqClientMessage: %s = %s, reqMsg = %s", app, side_.className, side_.unifiedVar,
             unified->GetTypeName().c_str(), request->GetTypeName().c_str());

    InboundPmqMessage::Fields fields;
    fields.appType = GetAppType();
    fields.typeName = objType;
    fields.oneWay = oneWay;
    // A one-way record leaves both fields at their defaults, as there is no call to match and
    // nobody to reply to.
    if (!oneWay) {
        fields.correlationId = correlationId;
        fields.replyTo = replyTo;
    }
    // For example, a request from the management plane gets type 8 and cookie -1, while a publish
    // from a SmartNIC gets type 12 and cookie 0.
    fields.messageType = oneWay ? side_.publishType : side_.requestType;
    fields.cookieId = side_.cookieId;
    // Filling the payload copies or serializes the whole request. Running out of memory there
    // fails this one message instead of letting the exception leave the handler.
    try {
        // A raw message already holds the bytes meant for the application, so they are passed on
        // unwrapped; serializing it like the others would deliver the wrapper too. A payload that
        // is set but empty is accepted.
        if (auto* raw = dynamic_cast<const tarvex::zem::messaging::RawPayloadMsg*>(request)) {
            if (!raw->has_payload()) {
                VEK_MSG_LOG(LOG_LEVEL_WARNING)
                    .put("%s::BuildPmqClientMessage: [%s] Invalid raw message", side_.className, app);
                return false;
            }
            fields.payload = raw->payload();
        } else if (!request->SerializeToString(&fields.payload)) {
            VEK_MSG_LOG(LOG_LEVEL_WARNING)
                .put("%s::BuildPmqClientMessage: [%s] Unable to serialize message", side_.className, app);
            return false;
        }
    } catch (const std::bad_alloc&) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("%s::BuildPmqClientMessage: [%s] Unable to allocate memory for payload", side_.className,
                 app);
        return false;
    }
    // `fields` is used up here. The log lines below read `objType` and `replyTo`, which were
    // copied into it and so are still intact.
    if (!out.Build(std::move(fields))) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("%s::BuildPmqClientMessage: [%s] Unable to build header", side_.className, app);
        return false;
    }

    if (side_.logTrackingId) {
        if (oneWay) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put(
                    "[%s] %s Received: Publish msg, type (%s) corelationId (%s) trackingId (%s) from ZIRA "
                    "(%s)",
                    app, side_.className, objType.c_str(), correlationId.c_str(), TrackingText(msg).c_str(),
                    replyTo.c_str());
        } else {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] %s Received: Msg type (%s)corelationId (%s) trackingId (%s) from ZIRA (%s)", app,
                     side_.className, objType.c_str(), correlationId.c_str(), TrackingText(msg).c_str(),
                     replyTo.c_str());
        }
    } else if (oneWay) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] %s Received: Publish msg, type (%s) corelationId (%s) from ZIRA (%s)", app,
                 side_.className, objType.c_str(), correlationId.c_str(), replyTo.c_str());
    } else {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] %s Received: Msg type (%s)corelationId (%s) from ZIRA (%s)", app, side_.className,
                 objType.c_str(), correlationId.c_str(), replyTo.c_str());
    }
    return true;
}

// ---- Host side.

VekClientHostService::VekClientHostService(const boost::shared_ptr<VekClientAppSpecific>& owner,
                                           const std::string& appType)
    : VekClientServiceBase(owner, appType, kHostSide),
      node_persona_(SNUtil::GetNodePersona()),
      legacy_app_types_{"INVENTORY_DISCOVERY_APPLICATION", "FileMonitor", "SERVICE_FABRIC_APPLICATION"},
      obj_type_rename_map_{{"OxaMessage", "OxaMsg"}} {}

VekClientHostService::~VekClientHostService() = default;

// Looks up only the part after the last dot and keeps the prefix. "a.b.OxaMessage" splits into
// "a.b." and "OxaMessage" and gives "a.b.OxaMsg"; a bare "OxaMessage" has an empty prefix and
// gives "OxaMsg".
std::string VekClientHostService::ConvertObjTypeToOldName(const std::string& objType) {
    // The test for empty must come first, because back() on an empty string is undefined. A
    // trailing dot would leave no name to look up.
    if (objType.empty() || objType.back() == '.') {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] VekClientHostService::ConvertObjTypeToOldName: Malformed obj_type (%s).",
                 app_type_.c_str(), objType.c_str());
        return std::string();
    }
    const size_t dot = objType.rfind('.');
    const std::string prefix = dot == std::string::npos ? std::string() : objType.substr(0, dot + 1);
    const std::string last = dot == std::string::npos ? objType : objType.substr(dot + 1);
    auto it = obj_type_rename_map_.find(last);
    if (it == obj_type_rename_map_.end()) return std::string();
    return prefix + it->second;
}

// Renames only for the listed app types and falls back to the given type when there is no older
// name. With "FileMonitor", "x.OxaMessage" is delivered as "x.OxaMsg"; an app type not in the set
// receives "x.OxaMessage".
std::string VekClientHostService::AdjustObjType(const std::string& objType) {
    if (legacy_app_types_.count(app_type_) == 0) return objType;
    const std::string old = ConvertObjTypeToOldName(objType);
    if (old.empty()) return objType;
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] VekClientHostService: converted obj_type (%s) -> (%s)", app_type_.c_str(), objType.c_str(),
             old.c_str());
    return old;
}

// ---- SmartNIC side.

VekClientMPService::VekClientMPService(const boost::shared_ptr<VekClientAppSpecific>& owner,
                                       const std::string& appType)
    : VekClientServiceBase(owner, appType, kMPSide) {}

VekClientMPService::~VekClientMPService() = default;

bool VekClientMPService::AcceptCaller(const rpc::ServerContext& context) {
    // A service without an owner passes here too, but MsgHandler then refuses its message because
    // there is no vertical to deliver to.
    boost::shared_ptr<VekClient> client = owner_ ? owner_->GetOwner() : boost::shared_ptr<VekClient>();
    if (!client || !client->GetSNProxyClient()) return true;
    // A local copy of the list, taken anew for each message, so the iterator stays valid even if
    // the proxy client's own list changes meanwhile.
    const SNProxyClientCommon::SnUuidMap peers = client->GetSNProxyClient()->getSnUuidMap();
    auto it = peers.find(context.name());
    // Being listed is not enough: an entry whose value is false refuses the caller just like a
    // missing one.
    return it != peers.end() && it->second;
}

}  // namespace zem
