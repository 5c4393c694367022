// zem::VekSingleMessageHostService<Generated, Table>: the host RPC service through which the
// management plane calls a feature whose host unified message carries one request at a time.
// Both methods go unchanged to zem::VekClientHostService, which delivers the request to the
// application; this class supplies the two feature steps from a VekHostServiceTable row: the
// unified message the payload is read as, and the fields the request is taken from. The named
// host services (CtxHealthHostService and the rest, vek_feature_verticals.h) are this template
// with their generated service base and row.
//
// Ownership: made with its vertical and registered on the per-service client's RPC server.
// Threads: the RPC server's threads, several at once; no state of its own.
#pragma once

#include <span>
#include <string>

#include <google/protobuf/message.h>

#include "vekclient/feature/vek_single_message_vertical.h"
#include "vekclient/message/vek_log.h"
#include "vekclient/service/vek_client_service.h"

namespace zem {

struct VekHostServiceTable {
    const char* className;                       // "CtxHealthHostService"
    VekProtoOf unified;                          // the host unified message
    std::span<const char* const> requestFields;  // in precedence
};

// The run-time class name of `msg` for log lines, without a leading '*'.
const char* RuntimeTypeName(const google::protobuf::Message& msg);

// A new unified message of `table` parsed from `msg`'s payload (caller owns it; an absent
// payload reads as an empty message), its type name copied into `objType` when it has one;
// null when the payload does not parse.
google::protobuf::Message* ParseSingleMessageUnified(const VekHostServiceTable& table,
                                                     const tarvex::zem::messaging::GenericUnifiedMsg& msg,
                                                     std::string& objType);
// The first present request field of `unified` (owned by it), or null: with the "%s invalid
// type" line for a message of another type and "%s has empty message" without a request.
google::protobuf::Message* SingleMessageRequest(const VekHostServiceTable& table,
                                                const google::protobuf::Message* unified);

// `Base` is VekClientHostService (the management plane calls) or VekClientMPService (a
// SmartNIC calls its host: the MP services).
template <class Generated, const VekHostServiceTable& Table, class Base = VekClientHostService>
class VekSingleMessageHostService : public Generated, public Base {
  public:
    // Logs "<className> Ctor" at debug.
    VekSingleMessageHostService(const boost::shared_ptr<VekClientAppSpecific>& vertical,
                                const std::string& appType)
        : Base(vertical, appType), table_(Table) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("%s Ctor", table_.className);
    }
    ~VekSingleMessageHostService() override { VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("%s Dtor", table_.className); }

    void RpcMsgHandler(const rpc::ServerContext& context,
                       const tarvex::zem::messaging::GenericUnifiedMsg& request,
                       rpc::ServerCallHandle<tarvex::zem::messaging::GenericUnifiedMsg> handle) override {
        this->VekRpcMsgHandler(context, request, std::move(handle));
    }
    void MsgHandler(const rpc::ServerContext& context,
                    const tarvex::zem::messaging::GenericUnifiedMsg& request,
                    rpc::ServerCallHandle<tarvex::zem::VoidMsg> handle) override {
        this->VekMsgHandler(context, request, std::move(handle));
    }
    google::protobuf::Message* ParseUnifiedMsg(const tarvex::zem::messaging::GenericUnifiedMsg& msg,
                                               std::string& objType) override {
        return ParseSingleMessageUnified(table_, msg, objType);
    }
    google::protobuf::Message* GetRequestMsg(const google::protobuf::Message* unified) override {
        return SingleMessageRequest(table_, unified);
    }

  private:
    const VekHostServiceTable& table_;
};

}  // namespace zem
