/*
 * Builds what a host sends to a SmartNIC and sorts what comes back, for three features that differ
 * only by a constant table row. Message fields are reached by name through protobuf reflection, so
 * one set of methods serves every row. On the way out, GetHostUnifiedMsg makes the envelope and
 * GetRequestMsg opens the field to fill inside it. On the way back, HandleMpResponse checks the
 * observer, the call status and the parse in that order, then either logs an app-init
 * configuration or passes the answer to DeliverAnswer. ReplyPayloadOf picks the payload by the
 * row's rules.
 */
#include "vekclient/feature/vek_mp_vertical.h"

#include <memory>

#include <google/protobuf/descriptor.h>

#include "proto/healthcheck.pb.h"
#include "proto/switching_unified.pb.h"
#include "proto/velquist.pb.h"
#include "vekclient/feature/switching_message_map.h"
#include "vekclient/feature/vek_feature_log.h"
#include "vekclient/message/unified_msg.h"
#include "vekclient/message/vek_log.h"

namespace zem {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using tarvex::zem::messaging::GenericUnifiedMsg;
using tarvex::zem::messaging::appinit::AppInitConfigMsg;

// Only AppInitConfigOf accepts a null result. The other callers hand it straight to reflection, so
// their names must exist in the message type, which the compiler cannot check for a string.
const FieldDescriptor* FieldOf(const Message& msg, const char* name) {
    return name == nullptr ? nullptr : msg.GetDescriptor()->FindFieldByName(name);
}

// An empty message: serialises to no bytes.
const Message& EmptyPayload() {
    // The default instance is shared by the whole process: it must not be changed or freed by
    // whoever receives it.
    return tarvex::zem::VoidMsg::default_instance();
}

// Order is precedence: an answer with both vif_msg and checksum_msg set yields vif_msg. The last
// three names are also compared as text in ReplyPayloadOf, so a rename has to be made in both
// places.
const char* const kMPSwitchingReplies[] = {"host_config_msg",
                                           "host_config_ack_msg",
                                           "vif_msg",
                                           "maintenance_mode_config_msg",
                                           "maintenance_mode_config_result_msg",
                                           "logical_switch_msg",
                                           "logical_switch_bulk_msg",
                                           "transport_node_event_msg",
                                           "checksum_msg",
                                           "host_profile_msg",
                                           "transport_node_host_switches_migration_msg",
                                           "vtep_recovery_result_msg",
                                           "vtep_admin_state_mgmt_result_msg"};
// Must keep at least one entry, because firstOrEmpty reads element 0 without looking at the size.
const char* const kMPHealthCheckReplies[] = {"health_check_report_msg"};
const char* const kMPVelquistReplies[] = {"velquist_packet_in_request_msg",
                                          "velquist_packet_out_request_status_msg"};

}  // namespace

// With firstOrEmpty and emptyWhenNone both false, an answer holding none of the listed fields
// gives a null payload.
const VekMPVerticalTable kMPSwitchingTable{
    .className = "VekClientMPSwitching",
    .serviceObserverName = "L2ServiceObserver",
    .hostUnified = &VekProto<tarvex::zem::messaging::SwitchingHostUnifiedMsg>,
    .mpUnified = &VekProto<tarvex::zem::messaging::SwitchingMpUnifiedMsg>,
    .mpUnifiedName = "SwitchingMPUnifiedMsg",
    .switchingMap = true,
    .requestField = nullptr,
    .replyFields = kMPSwitchingReplies,
    .firstOrEmpty = false,
    .emptyWhenNone = false,
    .appInitConfigField = "app_init_config_msg",
    .failLevel = LOG_LEVEL_INFO,
};

// A missing report gives the report type's own empty message, so emptyWhenNone is never consulted
// for this row.
const VekMPVerticalTable kMPHealthCheckTable{
    .className = "VekClientMPHealthCheck",
    .serviceObserverName = "HealthCheckMPServiceObserver",
    .hostUnified = &VekProto<tarvex::zem::healthcheck::HealthCheckHostUnifiedMsg>,
    .mpUnified = &VekProto<tarvex::zem::healthcheck::HealthCheckMpUnifiedMsg>,
    .mpUnifiedName = "HealthCheckMpUnifiedMsg",
    .switchingMap = false,
    .requestField = "health_check_request_msg",
    .replyFields = kMPHealthCheckReplies,
    .firstOrEmpty = true,
    .emptyWhenNone = false,
    .appInitConfigField = nullptr,
    .failLevel = LOG_LEVEL_WARNING,
};

// An answer with neither reply field still gives a payload, the empty VoidMsg; with both set, the
// packet-in request wins.
const VekMPVerticalTable kMPVelquistTable{
    .className = "VekClientMPVelquist",
    .serviceObserverName = "VelquistMPServiceObserver",
    .hostUnified = &VekProto<tarvex::zem::velquist::VelquistHostUnifiedMsg>,
    .mpUnified = &VekProto<tarvex::zem::velquist::VelquistMpUnifiedMsg>,
    .mpUnifiedName = "VelquistMpUnifiedMsg",
    .switchingMap = false,
    .requestField = "velquist_packet_out_request_msg",
    .replyFields = kMPVelquistReplies,
    .firstOrEmpty = false,
    .emptyWhenNone = true,
    .appInitConfigField = nullptr,
    .failLevel = LOG_LEVEL_WARNING,
};

// Keeps a reference to the table, not a copy, so the row must outlive the object.
VekMPVertical::VekMPVertical(const VekMPVerticalTable& table, const std::string& appType,
                             const boost::shared_ptr<VekClient>& owner)
    : VekFeatureVertical(appType, owner),
      table_(table),
      style_{.rpcResponseLine = false, .failCallStatusLevel = table.failLevel} {
    SetRelayDelivery(true);
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] %s  Ctor", app_type_.c_str(), table_.className);
}

VekMPVertical::~VekMPVertical() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] %s Dtor", app_type_.c_str(), table_.className);
}

Message* VekMPVertical::GetHostUnifiedMsg(const std::string& typeName) {
    Message* unified = table_.hostUnified().New();
    unified->GetReflection()->SetString(unified, FieldOf(*unified, "type_name"), typeName);
    return unified;
}

Message* VekMPVertical::GetRequestMsg(Message* unified, const std::string& typeName) {
    const char* field = table_.requestField;
    // The row's requestField is overwritten here. A name absent from the map, or listed there but
    // not outgoing, leaves null and ends in the warning below.
    if (table_.switchingMap) {
        const SwitchingMessageRow* row = FindSwitchingMessageRow(typeName);
        field = row != nullptr && row->outgoing ? row->fieldName : nullptr;
    }
    // Generated messages of one type share one descriptor, so comparing pointers is enough to turn
    // away another type before its fields are looked up.
    if (field == nullptr || unified == nullptr ||
        unified->GetDescriptor() != table_.hostUnified().GetDescriptor()) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] %s::GetRequestMsg Unknown message type (%s)", app_type_.c_str(), table_.className,
                 typeName.c_str());
        return nullptr;
    }
    // MutableMessage creates the sub-message and marks it present, even if the caller then leaves
    // it empty. It stays owned by the unified message.
    return unified->GetReflection()->MutableMessage(unified, FieldOf(*unified, field));
}

// Null covers a row without such a field, a field that is not set and a field of another class.
// Otherwise the result points into mpUnified and dies with it.
const AppInitConfigMsg* VekMPVertical::AppInitConfigOf(const Message& mpUnified) const {
    const FieldDescriptor* field = FieldOf(mpUnified, table_.appInitConfigField);
    if (field == nullptr || !mpUnified.GetReflection()->HasField(mpUnified, field)) return nullptr;
    return dynamic_cast<const AppInitConfigMsg*>(&mpUnified.GetReflection()->GetMessage(mpUnified, field));
}

std::string VekMPVertical::TypeNameOf(const Message& mpUnified) const {
    return mpUnified.GetReflection()->GetString(mpUnified, FieldOf(mpUnified, "type_name"));
}

// The result belongs to mpUnified or is a shared default instance, so it is never the caller's to
// free. The fail line is written only when the loop finds a field; on the other paths the caller's
// own value stands.
const Message* VekMPVertical::ReplyPayloadOf(const Message& mpUnified, const char** serializeFailLine) const {
    const auto* reflection = mpUnified.GetReflection();
    if (table_.firstOrEmpty)
        return &reflection->GetMessage(mpUnified, FieldOf(mpUnified, table_.replyFields[0]));
    for (const char* name : table_.replyFields) {
        const FieldDescriptor* field = FieldOf(mpUnified, name);
        if (!reflection->HasField(mpUnified, field)) continue;
        // Copied to a std::string so that the tests below compare text and not pointer addresses.
        const std::string n = name;
        if (n == "transport_node_host_switches_migration_msg")
            *serializeFailLine =
                "[%s] HandleSNResponse Failed to serialize TransportNodeHostSwitchesMigrationMsg to array";
        else if (n == "vtep_recovery_result_msg")
            *serializeFailLine = "[%s] HandleSNResponse Failed to serialize VtepRecoveryReply to array";
        else if (n == "vtep_admin_state_mgmt_result_msg")
            *serializeFailLine =
                "[%s] HandleSNResponse Failed to serialize VTEPAdminStateMgmtResult to array";
        else
            *serializeFailLine = "[%s] HandleSNResponse Failed to serialize protobuf msg to array";
        return &reflection->GetMessage(mpUnified, field);
    }
    return table_.emptyWhenNone ? &EmptyPayload() : nullptr;
}

void VekMPVertical::HandleMpResponse(const rpc::Status& status, const GenericUnifiedMsg& reply,
                                     VekServiceObserver* observer) {
    const char* app = app_type_.c_str();
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] HandleSNResponse Begin", app);
    // Comes before any other use of the observer. One with another name or another owner is left
    // untouched, its reply message included.
    if (observer == nullptr || observer->name() != ServiceObserverName() || !observer->BelongsTo(this)) {
        // A null observer is an error for health check and velquist but info for switching; a
        // mismatched one takes the row's level, a warning for health check.
        VEK_FEATURE_LOG(observer == nullptr && !table_.switchingMap ? LOG_LEVEL_ERROR : table_.failLevel)
            .put("[%s] HandleSNResponse Null observer", app);
        return;
    }
    // Each exit from here on has to call this once. The message is freed while the observer still
    // gives access to it, and dropped afterwards.
    auto release = [&] {
        if (pmqClientMessage* msg = observer->reply_message()) {
            FreeObserverPmqMsg(*msg);
            observer->DropReplyMessage();
        }
    };
    if (!status.ok()) {
        if (table_.switchingMap)
            VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] HandleSNResponse RPC call failed [%d]", app, status.code());
        else
            VEK_MSG_LOG(LOG_LEVEL_WARNING)
                .put("%s::HandleSNResponse (%s)", table_.className, status.ToString().c_str());
        // A relay client has no error callback: logged only; the caller's own time-out ends
        // its wait.
        SendErrorToVertical(kVekCallFailed, observer->correlation_id(), true);
        release();
        return;
    }
    // Despite the method's name this is the MP unified type, as the override builds it from
    // table_.mpUnified. Pointers taken from it below end with this scope.
    std::unique_ptr<Message> unified(NewHostUnifiedMsg());
    if (!ParseAnswer(reply, *unified)) {
        VEK_FEATURE_LOG(table_.failLevel)
            .put("[%s] Could not convert from GenericUnifiedMsg to %s", app, table_.mpUnifiedName);
        release();
        return;
    }
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] Received %s in GenericUnifiedMsg", app, table_.mpUnifiedName);
    // Tested first, so an answer carrying both a configuration and a reply field counts as
    // configuration only.
    if (const AppInitConfigMsg* config = AppInitConfigOf(*unified)) {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] AppInit Response", app);
        if (config->has_sender())
            VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] AppInitCfg from: %s", app, config->sender().c_str());
    } else {
        if (table_.switchingMap) VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] Received response", app);
        DeliverAnswer(*unified, observer, true);
    }
    // Has to follow DeliverAnswer, which receives the observer with its reply message still
    // attached.
    release();
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] HandleSNResponse End", app);
}

}  // namespace zem
