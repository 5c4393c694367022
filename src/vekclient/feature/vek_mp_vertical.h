// zem::VekMPVertical: the feature client, on a host with SmartNICs, of a feature whose peer is
// the agent on each SmartNIC (switching, health check, packet-path tracing). It stands towards
// a SmartNIC as the management plane stands towards a host: what the host sends goes out as the
// feature's host unified message, what a SmartNIC answers comes back as its MP unified message.
// Answers are delivered through the relay registry (the receive callback the feature gave at
// RegisterSNHostVekClient); failures and one-way outcomes only reach the log, since a relay
// client has no error callback. The named clients (VekClientMPSwitching, VekClientMPHealthCheck,
// VekClientMPVelquist) are this class with their VekMPVerticalTable row.
//
// Ownership and threads: as zem::VekFeatureVertical; made by the relay client's
// CreateSNHostAppSpecificInstance. The table is constant data.
#pragma once

#include <span>
#include <string>

#include <google/protobuf/message.h>

#include "vekclient/feature/vek_feature_vertical.h"
#include "vekclient/feature/vek_single_message_vertical.h"

namespace zem {

struct VekMPVerticalTable {
    const char* className;            // "VekClientMPHealthCheck"
    const char* serviceObserverName;  // "HealthCheckMPServiceObserver"
    VekProtoOf hostUnified;           // what the host sends to a SmartNIC
    VekProtoOf mpUnified;             // what a SmartNIC answers
    const char* mpUnifiedName;        // in the received and could-not-convert lines
    // Outgoing: true maps the type name through the switching table; false puts every type
    // name into `requestField`.
    bool switchingMap;
    const char* requestField;
    // Answer fields in precedence; `firstOrEmpty` delivers the first field (empty when
    // absent), otherwise the first present one, and with none present `emptyWhenNone`
    // delivers an empty payload instead of nothing.
    std::span<const char* const> replyFields;
    bool firstOrEmpty;
    bool emptyWhenNone;
    const char* appInitConfigField;  // an answer with it is logged and not delivered; null: none
    int failLevel;                   // the failed-call and could-not-convert lines
};

class VekMPVertical : public VekFeatureVertical {
  public:
    // Logs "[%s] <className>  Ctor" at debug.
    VekMPVertical(const VekMPVerticalTable& table, const std::string& appType,
                  const boost::shared_ptr<VekClient>& owner);
    ~VekMPVertical() override;

    // A new host unified message named `typeName`; the caller owns it.
    google::protobuf::Message* GetHostUnifiedMsg(const std::string& typeName) override;
    // The field of the host unified message that carries `typeName`; null with the
    // unknown-type warning for a switching name outside the table or a message of another type.
    google::protobuf::Message* GetRequestMsg(google::protobuf::Message* unified,
                                             const std::string& typeName) override;
    bool IsZiraUuidFromRoutingKey(const pmqClientMessage*) override { return table_.switchingMap; }
    bool IsAppInitRequired() override { return table_.switchingMap; }
    // The SmartNIC's answer (run by the service observer under the vertical mutex): a failed
    // call and an answer that does not parse are logged; an app-init configuration is logged
    // and dropped; any other answer is delivered through the relay registry.
    void HandleMpResponse(const rpc::Status& status, const tarvex::zem::messaging::GenericUnifiedMsg& reply,
                          VekServiceObserver* observer) override;

  protected:
    const char* ClassName() const override { return table_.className; }
    const char* ServiceObserverName() const override { return table_.serviceObserverName; }
    const char* VoidObserverName() const override { return "VoidMsgObserver"; }
    // No "Rpc response" line; a failed call's line at the row's level.
    const VekObserverStyle& ObserverStyle() const override { return style_; }
    const char* HostUnifiedName() const override { return table_.mpUnifiedName; }
    google::protobuf::Message* NewHostUnifiedMsg() const override { return table_.mpUnified().New(); }
    const tarvex::zem::messaging::appinit::AppInitConfigMsg* AppInitConfigOf(
        const google::protobuf::Message& mpUnified) const override;
    std::string TypeNameOf(const google::protobuf::Message& mpUnified) const override;
    const google::protobuf::Message* ReplyPayloadOf(const google::protobuf::Message& mpUnified,
                                                    const char** serializeFailLine) const override;
    bool ForSmartNIC() const override { return true; }
    bool KeepsSeq() const override { return false; }

  private:
    const VekMPVerticalTable& table_;
    const VekObserverStyle style_;
};

template <const VekMPVerticalTable& Table>
class VekTableMPVertical : public VekMPVertical {
  public:
    VekTableMPVertical(const std::string& appType, const boost::shared_ptr<VekClient>& owner)
        : VekMPVertical(Table, appType, owner) {}
};

extern const VekMPVerticalTable kMPSwitchingTable;
extern const VekMPVerticalTable kMPHealthCheckTable;
extern const VekMPVerticalTable kMPVelquistTable;

using VekClientMPSwitching = VekTableMPVertical<kMPSwitchingTable>;
using VekClientMPHealthCheck = VekTableMPVertical<kMPHealthCheckTable>;
using VekClientMPVelquist = VekTableMPVertical<kMPVelquistTable>;

}  // namespace zem
