#include "platform/rpc/rpc_call.h"

#include <google/protobuf/message_lite.h>

#include "platform/rpc/impl/log.h"
#include "platform/rpc/server_call.h"

namespace zem::rpc {

bool RpcCall::Send(const google::protobuf::MessageLite& message) {
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        ZEM_RPC_LOG(impl::kLogError, "request of %s does not serialise (missing required fields)",
                    method().full_name().c_str());
        return false;
    }
    return Send(array_view(bytes));
}

bool RpcCall::SendLast(const google::protobuf::MessageLite& message, const AppStatus& status) {
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        ZEM_RPC_LOG(impl::kLogError, "request of %s does not serialise (missing required fields)",
                    method().full_name().c_str());
        return false;
    }
    return SendLast(array_view(bytes), status);
}

bool ServerWriter::Next(const google::protobuf::MessageLite& message) {
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        ZEM_RPC_LOG(impl::kLogError, "response does not serialise (missing required fields)");
        return false;
    }
    return Next(array_view(bytes));
}

bool ServerWriter::Last(const google::protobuf::MessageLite& message) {
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        ZEM_RPC_LOG(impl::kLogError, "response does not serialise (missing required fields)");
        return false;
    }
    return Last(array_view(bytes));
}

}  // namespace zem::rpc
