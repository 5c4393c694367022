#include "rpc/call_observer_invoker.h"

#include "platform/runtime/log_level.h"
#include "rpc/rpc_log.h"

namespace zem::rpc::detail {

namespace {

const char* MethodName(const RpcMethod* method) {
    return method != nullptr ? method->name().c_str() : "";
}

}  // namespace

void LogPayloadParseFailure(size_t size, const RpcMethod* method) {
    ZEM_RPC_LOG(LOG_LEVEL_ERROR, "errorCode:RPC400", "Failed to parse payload (%zu bytes) for %s", size,
                MethodName(method));
}

void LogObserverException(const char* operation, const RpcMethod* method, const char* what) {
    if (what != nullptr) {
        ZEM_RPC_LOG(LOG_LEVEL_ERROR, "errorCode:RPC101", "Exception occurred in Observer::%s for %s: %s",
                    operation, MethodName(method), what);
    } else {
        ZEM_RPC_LOG(LOG_LEVEL_ERROR, "errorCode:RPC101", "Exception occurred in Observer::%s for %s",
                    operation, MethodName(method));
    }
}

}  // namespace zem::rpc::detail
