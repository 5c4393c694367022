#include "app/zema/ulvo/ops_helper.h"

#include <atomic>

#include "app/zema/ulvo/ops_manager.h"
#include "framework/logger.h"

namespace zem::zema {

namespace {

std::atomic<IOpsHelper*> installed{nullptr};
std::atomic<bool> reported{false};

IOpsHelper* Helper() {
    IOpsHelper* h = installed.load();
    if (h == nullptr && !reported.exchange(true)) {
        ZEM_LOG(LOG_LEVEL_WARNING, kZemaComp).put("[PortOp] No helper link installed; helper calls fail");
    }
    return h;
}

}  // namespace

void SetOpsHelper(IOpsHelper* helper) {
    installed = helper;
    reported = false;
}

int OpsHelperInvokeCommand(const std::string& command, const std::string& expected, std::string& reply) {
    reply.clear();
    IOpsHelper* h = Helper();
    return h != nullptr ? h->InvokeCommand(command, expected, reply) : -1;
}

int OpsHelperInvokeRPC(uint32_t functionId, const std::string& data, std::string& reply) {
    reply.clear();
    IOpsHelper* h = Helper();
    return h != nullptr ? h->InvokeRPC(functionId, data.data(), static_cast<uint32_t>(data.size()), reply)
                        : -1;
}

std::shared_ptr<VifRequest> OpsHelperMakeSiteConfigFetchRequest(const std::string& logicalPortId,
                                                                const std::string& tzId,
                                                                const std::string& logicalSwitchId,
                                                                const std::string& vifId,
                                                                const std::string& dvsId) {
    IOpsHelper* h = Helper();
    return h != nullptr ? h->MakeSiteConfigFetchRequest(logicalPortId, tzId, logicalSwitchId, vifId, dvsId)
                        : nullptr;
}

void OpsHelperAddVifRequest(const std::shared_ptr<VifRequest>& request) {
    if (IOpsHelper* h = Helper()) h->AddVifRequest(request);
}

}  // namespace zem::zema
