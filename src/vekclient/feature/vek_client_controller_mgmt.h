// zem::VekClientControllerMgmt: the feature client of the controller-list application
// (application type "ControllerMgmtVertical"). Every outgoing message but the AppInit request
// travels as the MpLcpMsg of a CtrlMgmtMpUnifiedMsg; every answer but the AppInit one is
// delivered with the answer's MpLcpMsg as payload (empty when it carries none). Its observers
// log as "ControllerMgmtServiceObserver" and "VoidMsgObserver". Threads and ownership: as
// zem::VekFeatureVertical.
#pragma once

#include <string>

#include "vekclient/feature/vek_feature_vertical.h"

namespace zem {

class VekClientControllerMgmt : public VekFeatureVertical {
  public:
    VekClientControllerMgmt(const std::string& appType, const boost::shared_ptr<VekClient>& owner);
    ~VekClientControllerMgmt() override;

    bool IsAppInitRequired() override { return true; }
    // A new CtrlMgmtMpUnifiedMsg named `typeName`; the caller owns it.
    google::protobuf::Message* GetMpUnifiedMsg(const std::string& typeName) override;
    // The AppInitMsg for the AppInit type name, the MpLcpMsg for every other; null only for a
    // unified message of another type.
    google::protobuf::Message* GetRequestMsg(google::protobuf::Message* unified,
                                             const std::string& typeName) override;

  protected:
    const char* ClassName() const override { return "VekClientControllerMgmt"; }
    const char* ServiceObserverName() const override;
    const char* VoidObserverName() const override;
    const char* HostUnifiedName() const override { return "CtrlMgmtHostUnifiedMsg"; }
    google::protobuf::Message* NewHostUnifiedMsg() const override;
    const tarvex::zem::messaging::appinit::AppInitConfigMsg* AppInitConfigOf(
        const google::protobuf::Message& hostUnified) const override;
    std::string TypeNameOf(const google::protobuf::Message& hostUnified) const override;
    const google::protobuf::Message* ReplyPayloadOf(const google::protobuf::Message& hostUnified,
                                                    const char** serializeFailLine) const override;
    bool ForSmartNIC() const override { return false; }
};

}  // namespace zem
