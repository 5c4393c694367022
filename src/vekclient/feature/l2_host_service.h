// The RPC services through which the management plane calls the switching and the
// controller-management features: zem::l2HostService (application type "SwitchingVertical")
// and zem::CtrlMgmtHostService ("ControllerMgmtVertical"). Both hand every call to the
// host-service base, which delivers it to the application; l2HostService answers the AppInit
// configuration itself with a success acknowledgement.
//
// Ownership: made with their vertical and registered on the per-service client's RPC server.
// Threads: the RPC server's threads, several at once; the services keep no state of their own.
#pragma once

#include <string>

#include "proto/config.zem.pb.h"
#include "proto/messaging_services.zem.pb.h"
#include "vekclient/service/vek_client_service.h"

namespace zem {

class l2HostService : public tarvex::zem::messaging::L2HostService::Service, public VekClientHostService {
  public:
    l2HostService(const boost::shared_ptr<VekClientAppSpecific>& vertical, const std::string& appType);
    ~l2HostService() override;

    // An AppInit configuration is acknowledged at once (nothing reaches the application); any
    // other request goes to the base.
    void RpcMsgHandler(const rpc::ServerContext& context,
                       const tarvex::zem::messaging::GenericUnifiedMsg& request,
                       rpc::ServerCallHandle<tarvex::zem::messaging::GenericUnifiedMsg> handle) override;
    void MsgHandler(const rpc::ServerContext& context,
                    const tarvex::zem::messaging::GenericUnifiedMsg& request,
                    rpc::ServerCallHandle<tarvex::zem::VoidMsg> handle) override;

    // A new SwitchingHostUnifiedMsg parsed from the payload (caller owns it), or null.
    google::protobuf::Message* ParseUnifiedMsg(const tarvex::zem::messaging::GenericUnifiedMsg& msg,
                                               std::string& objType) override;
    // The first present incoming message of a SwitchingHostUnifiedMsg, or null with an info line.
    google::protobuf::Message* GetRequestMsg(const google::protobuf::Message* unified) override;
};

class CtrlMgmtHostService : public tarvex::zem::config::CtrlMgmtHostService::Service,
                            public VekClientHostService {
  public:
    CtrlMgmtHostService(const boost::shared_ptr<VekClientAppSpecific>& vertical, const std::string& appType);
    ~CtrlMgmtHostService() override;

    void RpcMsgHandler(const rpc::ServerContext& context,
                       const tarvex::zem::messaging::GenericUnifiedMsg& request,
                       rpc::ServerCallHandle<tarvex::zem::messaging::GenericUnifiedMsg> handle) override;
    void MsgHandler(const rpc::ServerContext& context,
                    const tarvex::zem::messaging::GenericUnifiedMsg& request,
                    rpc::ServerCallHandle<tarvex::zem::VoidMsg> handle) override;

    // A new CtrlMgmtHostUnifiedMsg parsed from the payload (caller owns it), or null.
    google::protobuf::Message* ParseUnifiedMsg(const tarvex::zem::messaging::GenericUnifiedMsg& msg,
                                               std::string& objType) override;
    // The MpLcpMsg of a CtrlMgmtHostUnifiedMsg, or null with an info line.
    google::protobuf::Message* GetRequestMsg(const google::protobuf::Message* unified) override;
};

}  // namespace zem
