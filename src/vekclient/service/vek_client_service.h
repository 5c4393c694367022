// The second bases of every feature RPC service through which the management plane (host
// side, zem::VekClientHostService) or a SmartNIC (zem::VekClientMPService) calls an
// application. A feature service derives from its generated <Service>::Service and from one of
// these, forwards RpcMsgHandler / MsgHandler unchanged to VekRpcMsgHandler / VekMsgHandler and
// supplies ParseUnifiedMsg and GetRequestMsg.
//
// The base turns the envelope into the record applications receive, keeps a request's call
// under its correlation id in the owning vertical (so the application's later RespondMsg finds
// it) and delivers the record through the vertical, synchronously on the calling thread.
// Every request is answered exactly once: by the application, by an error here when it cannot
// be delivered (also a duplicate correlation id), or by the vertical's purge.
//
// Threads: the RPC server's worker threads, several at once. The bases hold no lock and no
// mutable state; the call map and its lock belong to the vertical.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>
#include <boost/unordered_set.hpp>

#include "platform/rpc/server_call_handle.h"
#include "platform/rpc/server_context.h"
#include "proto/common.pb.h"
#include "proto/messaging.pb.h"
#include "vekclient/appbase/vek_client_app_specific.h"
#include "vekclient/message/unified_msg.h"

namespace zem {

using VekVoidCallHandle = rpc::ServerCallHandle<tarvex::zem::VoidMsg>;

// What the two sides differ in.
struct VekServiceSide {
    const char* className;    // "VekClientHostService" / "VekClientMPService"
    const char* unifiedName;  // "HostUnifiedMsg" / "MPUnifiedMsg"
    const char* unifiedVar;   // "hostMsg" / "mpMsg"
    const char* senderKey;    // "zira_uuid" / "sn_uuid"
    int32_t requestType;      // 8 / 10
    int32_t publishType;      // 13 / 12
    int32_t cookieId;         // -1 / 0
    bool logTrackingId;       // host side only
};

// The common machinery of both bases. Not used directly.
class VekClientServiceBase {
  public:
    VekClientServiceBase(const boost::shared_ptr<VekClientAppSpecific>& owner, const std::string& appType,
                         const VekServiceSide& side);
    virtual ~VekClientServiceBase();

    // The feature unified message of a request's payload, parsed already by a service that had
    // to look inside it first, with its object type; empty when it did not parse (the common
    // path then parses the payload itself).
    struct ParsedUnified {
        std::unique_ptr<google::protobuf::Message> message;
        std::string objType;
    };

    // A request: correlation id from ctrl_headers (else a new random one), then MsgHandler.
    // When no random id can be made the call is answered with APPLICATION_ERROR.
    void VekRpcMsgHandler(const rpc::ServerContext& context,
                          const tarvex::zem::messaging::GenericUnifiedMsg& msg, VekCallHandle handle,
                          ParsedUnified parsed = {});
    // A one-way message: delivered when it converts, and completed with an empty VoidMsg in
    // every case.
    void VekMsgHandler(const rpc::ServerContext& context,
                       const tarvex::zem::messaging::GenericUnifiedMsg& msg, VekVoidCallHandle handle);
    // The common path. A request that cannot be delivered (conversion failure, no owner,
    // correlation id already waiting, also when two such requests race) is answered at once
    // with APPLICATION_ERROR and never delivered.
    void MsgHandler(const rpc::ServerContext& context, const tarvex::zem::messaging::GenericUnifiedMsg& msg,
                    const std::string& correlationId, VekCallHandle handle, bool oneWay,
                    ParsedUnified parsed = {});
    // The inbound conversion into `out`, which owns the record's memory. False, with a warning,
    // when the payload does not parse, holds no request or cannot be serialized.
    bool BuildPmqClientMessage(const tarvex::zem::messaging::GenericUnifiedMsg& msg,
                               const rpc::ServerContext& context, const std::string& correlationId,
                               InboundPmqMessage& out, bool oneWay, ParsedUnified parsed = {});

    // A new feature unified message parsed from `msg`'s payload (caller owns it), or null;
    // writes its object type into `objType` when it carries one.
    virtual google::protobuf::Message* ParseUnifiedMsg(const tarvex::zem::messaging::GenericUnifiedMsg& msg,
                                                       std::string& objType) = 0;
    // The request inside `unified` (not owned), or null.
    virtual google::protobuf::Message* GetRequestMsg(const google::protobuf::Message* unified) = 0;
    std::string GetAppType() const { return app_type_; }
    const boost::shared_ptr<VekClientAppSpecific>& GetOwnerClient() const { return owner_; }

  protected:
    // Host side: the legacy object-type name for the app types that want it, else the type.
    virtual std::string AdjustObjType(const std::string& objType) { return objType; }
    // Whether delivery goes to the SmartNIC relay registry.
    virtual bool DeliverForSN() const = 0;
    // False refuses the call (answered with an application error, never delivered).
    virtual bool AcceptCaller(const rpc::ServerContext&) { return true; }

    boost::shared_ptr<VekClientAppSpecific> owner_;
    std::string app_type_;

  private:
    const VekServiceSide& side_;
};

// Base of every host service (management plane -> application).
class VekClientHostService : public VekClientServiceBase {
  public:
    // Reads the node persona; fills the legacy tables.
    VekClientHostService(const boost::shared_ptr<VekClientAppSpecific>& owner, const std::string& appType);
    ~VekClientHostService() override;

    // The legacy form of `objType` ("...OxaMessage" -> "...OxaMsg"), or empty when it has
    // none; empty with a warning for an empty type or one ending in ".".
    std::string ConvertObjTypeToOldName(const std::string& objType);

  protected:
    std::string AdjustObjType(const std::string& objType) override;
    bool DeliverForSN() const override { return node_persona_ == 2; }

    int32_t node_persona_;
    boost::unordered_set<std::string> legacy_app_types_;
    boost::unordered_map<std::string, std::string> obj_type_rename_map_;
};

// Base of every SmartNIC-facing service (SmartNIC -> application on its host).
class VekClientMPService : public VekClientServiceBase {
  public:
    VekClientMPService(const boost::shared_ptr<VekClientAppSpecific>& owner, const std::string& appType);
    ~VekClientMPService() override;

  protected:
    bool DeliverForSN() const override { return true; }
    // Only a SmartNIC that the SmartNIC proxy client lists may call (the caller's name is its
    // uuid); a service whose vertical has no relay client behind it accepts every caller.
    bool AcceptCaller(const rpc::ServerContext& context) override;
};

}  // namespace zem
