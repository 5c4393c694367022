// Hands arbitrary bytes to the host-daemon link as one message of the daemon: the first 284
// bytes are the header (magic, version, op code, sizes as sent), the rest the payload. Checks,
// SmartNIC requests, VIF parsing and the pre-created-port match must never read past the payload
// or crash; no reply can be sent (there is no connection) and VIF requests only queue.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/zema/ulvo/trevd_handler.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zem::zema;
    zem::Logger::logLevel = 0;
    static TrevdHandler* handler = [] {
        auto* h = new TrevdHandler();
        // No handler thread is started for queued requests.
        h->shuttingDown = true;
        auto pre = std::make_shared<PreCreatedPortMap>();
        auto p = std::make_shared<VifRequest>("pre", true, "vif", "ls", "/vm", "lp");
        p->op = kVifTrevdAttachPortToVifUuid;
        (*pre)["vif"] = p;
        std::string error;
        h->PreCreateDvPorts(pre, false, error);
        return h;
    }();
    if (size < sizeof(OpaqueNetworkMsg) || size > 70000) return 0;
    auto request = std::make_shared<TrevdRequest>();
    std::memcpy(&request->header, data, sizeof(request->header));
    request->payload.assign(data + sizeof(request->header), data + size);
    request->header.payloadSize = static_cast<uint32_t>(request->payload.size());
    handler->HandleTrevdMessage(request);
    VifRequestPtr queued;
    while (handler->PopPendingRequest(queued)) (void)queued->ToString();
    return 0;
}
