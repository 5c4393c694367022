// zem::VekClientSwitching: the feature client of the host-switch agent (application type
// "SwitchingVertical"). It carries the switching messages and the AppInit request inside a
// SwitchingMpUnifiedMsg, takes the zira of a send from the message's routing key when none is
// named, runs the AppInit handshake (its observers log as "L2ServiceObserver" and
// "VoidMsgObserver"), and delivers the answers that carry one of the
// deliverable switching messages. Threads and ownership: as zem::VekFeatureVertical.
#pragma once

#include <string>

#include "vekclient/feature/vek_feature_vertical.h"

namespace zem {

class VekClientSwitching : public VekFeatureVertical {
  public:
    VekClientSwitching(const std::string& appType, const boost::shared_ptr<VekClient>& owner);
    ~VekClientSwitching() override;

    bool IsZiraUuidFromRoutingKey(const pmqClientMessage*) override { return true; }
    bool IsAppInitRequired() override { return true; }
    // A new SwitchingMpUnifiedMsg named `typeName`; the caller owns it.
    google::protobuf::Message* GetMpUnifiedMsg(const std::string& typeName) override;
    // The embedded message of an outgoing type inside a SwitchingMpUnifiedMsg, created and
    // marked present; null with a warning for any other type name or unified message.
    google::protobuf::Message* GetRequestMsg(google::protobuf::Message* unified,
                                             const std::string& typeName) override;

  protected:
    const char* ClassName() const override { return "VekClientSwitching"; }
    const char* ServiceObserverName() const override;
    const char* VoidObserverName() const override;
    const char* HostUnifiedName() const override { return "SwitchingHostUnifiedMsg"; }
    google::protobuf::Message* NewHostUnifiedMsg() const override;
    const tarvex::zem::messaging::appinit::AppInitConfigMsg* AppInitConfigOf(
        const google::protobuf::Message& hostUnified) const override;
    std::string TypeNameOf(const google::protobuf::Message& hostUnified) const override;
    const google::protobuf::Message* ReplyPayloadOf(const google::protobuf::Message& hostUnified,
                                                    const char** serializeFailLine) const override;
    // True on a SmartNIC (node persona 2).
    bool ForSmartNIC() const override;
};

}  // namespace zem
