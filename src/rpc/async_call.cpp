#include "rpc/async_call.h"

#include "platform/runtime/log_level.h"
#include "rpc/rpc_log.h"

namespace zem::rpc::client::detail {

void LogNoChannel(const RpcMethod& method) {
    ZEM_RPC_LOG(LOG_LEVEL_ERROR, nullptr, "Cannot start a call of %s: the stub holds no channel",
                method.full_name().c_str());
}

}  // namespace zem::rpc::client::detail
