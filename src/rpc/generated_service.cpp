/*
 * Holds the method table of a service and routes each raw call to its handler by index. Parse and
 * RejectOverflow are the shared failure paths of the typed wrappers in the header: they log, then
 * answer through the call's writer. The table has no lock, so methods must be added before calls
 * are dispatched.
 */
#include "rpc/generated_service.h"

#include <google/protobuf/message_lite.h>

#include <climits>

#include "platform/runtime/log_level.h"
#include "rpc/rpc_log.h"

namespace zem::rpc {

GeneratedService::GeneratedService(std::string service_full_name) : service_(std::move(service_full_name)) {}

GeneratedService::~GeneratedService() = default;

void GeneratedService::AddRaw(const RpcMethod& method, RawHandler handler) {
    // Both vectors grow together, so one index selects a method and its handler.
    methods_.push_back(method);
    handlers_.push_back(std::move(handler));
}

void GeneratedService::Dispatch(size_t index, const std::shared_ptr<ServerCall>& call,
                                const array_view& request) {
    if (!call) return;
    // One bound covers both vectors; with two methods, indexes 0 and 1 pass and 2 is refused.
    if (index >= handlers_.size()) {
        ZEM_RPC_LOG(LOG_LEVEL_ERROR, nullptr, "Service %s has no method #%zu", service_.c_str(), index);
        call->writer()->Error(AppStatus(Status::UNIMPLEMENTED, "no such method"));
        return;
    }
    handlers_[index](call, request, methods_[index]);
}

bool GeneratedService::Parse(google::protobuf::MessageLite& request, const array_view& payload,
                             const RpcMethod& method, ServerCall& call) {
    // ParseFromArray takes an int, so the size is tested first: 2147483648 bytes would not fit and
    // is refused unparsed.
    if (payload.size() <= static_cast<uint64_t>(INT_MAX) &&
        request.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        return true;
    }
    ZEM_RPC_LOG(LOG_LEVEL_ERROR, "errorCode:RPC400", "Failed to parse payload (%zu bytes) for %s",
                static_cast<size_t>(payload.size()), method.full_name().c_str());
    call.writer()->Error(AppStatus(Status::INVALID_ARGUMENT, "malformed request"));
    return false;
}

// Reached when 65536 requests are already stored, so request 65537 fails the call and is not kept.
void GeneratedService::RejectOverflow(ServerCall& call, const RpcMethod& method) {
    ZEM_RPC_LOG(LOG_LEVEL_ERROR, nullptr, "Too many requests (over %zu) in one call of %s",
                kMaxStreamedRequests, method.full_name().c_str());
    call.writer()->Error(AppStatus(Status::RESOURCE_EXHAUSTED, "too many requests"));
}

}  // namespace zem::rpc
