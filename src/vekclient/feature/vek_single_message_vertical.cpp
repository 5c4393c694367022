/*
 * Fills in the feature-specific steps of VekFeatureVertical from a VekVerticalTable row, which
 * fixes the message types, field names and reply rule. Outgoing, GetMpUnifiedMsg makes the
 * envelope and GetRequestMsg opens the field matching the type name. Incoming, ParseAnswer reads
 * the reply, AnswerCarriesPayload tests a required field and ReplyPayloadOf selects the payload;
 * the last relies on that test having been made. A row without a service observer name is a
 * one-way feature, and its observer calls go to VekClientAppSpecific instead.
 */
#include "vekclient/feature/vek_single_message_vertical.h"

#include <google/protobuf/descriptor.h>

#include "platform/snutil/sn_util.h"
#include "vekclient/feature/vek_feature_log.h"
#include "vekclient/message/vek_log.h"

namespace zem {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using tarvex::zem::messaging::GenericUnifiedMsg;
using tarvex::zem::messaging::appinit::AppInitConfigMsg;

constexpr const char* kVoidObserverName = "VoidMsgObserver";

const FieldDescriptor* FieldOf(const Message& msg, const char* name) {
    return name == nullptr ? nullptr : msg.GetDescriptor()->FindFieldByName(name);
}

}  // namespace

VekSingleMessageVertical::VekSingleMessageVertical(const VekVerticalTable& table, const std::string& appType,
                                                   const boost::shared_ptr<VekClient>& owner)
    : VekFeatureVertical(appType, owner), table_(table) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] %s%sCtor", app_type_.c_str(), table_.className, table_.ctorGap);
}

VekSingleMessageVertical::~VekSingleMessageVertical() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] %s Dtor", app_type_.c_str(), table_.className);
}

const char* VekSingleMessageVertical::ServiceObserverName() const {
    // A one-way feature makes no service observer; its name only has to match none.
    return table_.serviceObserverName != nullptr ? table_.serviceObserverName : "";
}

const char* VekSingleMessageVertical::VoidObserverName() const {
    return kVoidObserverName;
}

Message* VekSingleMessageVertical::GetMpUnifiedMsg(const std::string& typeName) {
    Message* unified = table_.mpUnified().New();
    unified->GetReflection()->SetString(unified, FieldOf(*unified, "type_name"), typeName);
    if (table_.logMpUnifiedAddress)
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("Implemented GetMpUnifiedMsg %p", static_cast<void*>(unified));
    return unified;
}

Message* VekSingleMessageVertical::GetRequestMsg(Message* unified, const std::string& typeName) {
    // Two passes let an exact name win over the catch-all row, the one with a null typeName,
    // wherever that row stands. With a catch-all first and a row for "X" second, "X" still gets
    // its own row and "Y" gets the catch-all.
    const VekTypeRow* row = nullptr;
    for (const VekTypeRow& r : table_.typeRows)
        if (row == nullptr && r.typeName != nullptr && typeName == r.typeName) row = &r;
    for (const VekTypeRow& r : table_.typeRows)
        if (row == nullptr && r.typeName == nullptr) row = &r;
    if (row == nullptr || unified == nullptr ||
        unified->GetDescriptor() != table_.mpUnified().GetDescriptor()) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] %s::GetRequestMsg Unknown message type (%s)", app_type_.c_str(), table_.className,
                 typeName.c_str());
        return nullptr;
    }
    // Opening the field also marks it present in the unified message, which keeps ownership.
    return unified->GetReflection()->MutableMessage(unified, FieldOf(*unified, row->field));
}

rpc::CallObserver<GenericUnifiedMsg>* VekSingleMessageVertical::GetRpcCallObserver(
    const pmqClientMessage* request, const std::string& correlationId, uint32_t seq) {
    // SetZiraUuidInRpcCallObserver branches on the same condition. The two must stay in step, so
    // that an observer is handled by the class that made it.
    if (table_.serviceObserverName == nullptr)
        return VekClientAppSpecific::GetRpcCallObserver(request, correlationId, seq);
    return VekFeatureVertical::GetRpcCallObserver(request, correlationId, seq);
}

void VekSingleMessageVertical::SetZiraUuidInRpcCallObserver(rpc::CallObserver<GenericUnifiedMsg>* observer,
                                                            const std::string& ziraUuid) {
    if (table_.serviceObserverName == nullptr) {
        VekClientAppSpecific::SetZiraUuidInRpcCallObserver(observer, ziraUuid);
        return;
    }
    VekFeatureVertical::SetZiraUuidInRpcCallObserver(observer, ziraUuid);
}

Message* VekSingleMessageVertical::NewHostUnifiedMsg() const {
    return table_.answerUnified().New();
}

const AppInitConfigMsg* VekSingleMessageVertical::AppInitConfigOf(const Message& hostUnified) const {
    const FieldDescriptor* field = FieldOf(hostUnified, table_.appInitConfigField);
    if (field == nullptr || !hostUnified.GetReflection()->HasField(hostUnified, field)) return nullptr;
    return dynamic_cast<const AppInitConfigMsg*>(
        &hostUnified.GetReflection()->GetMessage(hostUnified, field));
}

std::string VekSingleMessageVertical::TypeNameOf(const Message& hostUnified) const {
    return hostUnified.GetReflection()->GetString(hostUnified, FieldOf(hostUnified, "type_name"));
}

// The fail-line argument is left unnamed and never written, so the caller's own value stands.
const Message* VekSingleMessageVertical::ReplyPayloadOf(const Message& hostUnified, const char**) const {
    const auto* reflection = hostUnified.GetReflection();
    for (const char* name : table_.replyFields) {
        const FieldDescriptor* field = FieldOf(hostUnified, name);
        if (reflection->HasField(hostUnified, field)) return &reflection->GetMessage(hostUnified, field);
        // Only kFirstPresent looks past the first field. With two fields and just the second set,
        // it returns the second, while the other rules stop here and return the first field's
        // empty message.
        if (table_.replyRule != VekReplyRule::kFirstPresent) break;
    }
    if (table_.replyRule == VekReplyRule::kFirstPresent || table_.replyFields.empty()) return nullptr;
    // The first field's empty message; a required one was checked before.
    return &reflection->GetMessage(hostUnified, FieldOf(hostUnified, table_.replyFields[0]));
}

// Only kRequiredPresent can turn an answer down, and only for its first reply field; an empty
// field list demands nothing.
bool VekSingleMessageVertical::AnswerCarriesPayload(const Message& hostUnified) const {
    if (table_.replyRule != VekReplyRule::kRequiredPresent || table_.replyFields.empty()) return true;
    if (hostUnified.GetReflection()->HasField(hostUnified, FieldOf(hostUnified, table_.replyFields[0])))
        return true;
    VEK_MSG_LOG(LOG_LEVEL_WARNING)
        .put("[%s] %s has no %s set", app_type_.c_str(), table_.answerName, table_.replyFields[0]);
    return false;
}

bool VekSingleMessageVertical::ForSmartNIC() const {
    switch (table_.smartNic) {
        case VekSmartNicFlag::kAlways:
            return true;
        case VekSmartNicFlag::kOnSmartNic:
            // Asked on each call and not stored, so the result follows the persona reported at
            // that moment.
            return SNUtil::GetNodePersona() == SNUtil::kPersonaSmartNIC;
        case VekSmartNicFlag::kNever:
            break;
    }
    return false;
}

bool VekSingleMessageVertical::ParseAnswer(const GenericUnifiedMsg& reply, Message& unified) const {
    // Zero bytes are a valid encoding of an empty protobuf message, so a missing payload could
    // otherwise pass for an empty answer. Rows that set the flag refuse it before parsing.
    if (table_.answerNeedsPayloadField && !reply.has_payload()) return false;
    return VekFeatureVertical::ParseAnswer(reply, unified);
}

const char* VekSingleMessageVertical::StaleAppInitLine() const {
    return table_.staleAppInitLine != nullptr ? table_.staleAppInitLine
                                              : VekFeatureVertical::StaleAppInitLine();
}

}  // namespace zem
