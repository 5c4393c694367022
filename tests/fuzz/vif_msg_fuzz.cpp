// A received VifMsg of any bytes: the answer becomes a PortAttached for the pending request
// (VLAN ranges, extra configuration, span context), a request a port request for the host-daemon
// handler; nothing may crash or leak, and every result handed over is whole.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "app/zema/core/zema_app.h"
#include "framework/logger.h"

namespace {

zem::Korvel::ZemaApp& App() {
    static zem::AsioZemProvider provider{boost::property_tree::ptree(), "fuzz-vif-msg"};
    static zem::Korvel::ZemaApp* app = [] {
        zem::Logger::logLevel = 0;
        zem::Korvel::AppSlots().setResultToPendingRpc = [](const std::string& id,
                                                           zem::Korvel::MpRpcObj* result) {
            std::unique_ptr<zem::Korvel::MpRpcObj> owned(result);
            auto* port = dynamic_cast<zem::Korvel::PortAttached*>(result);
            if (port == nullptr || port->opId != id) std::abort();
            if (!port->vlanRanges.empty() && port->initState != "UNBLOCKED_VLAN") std::abort();
        };
        zem::Korvel::AppSlots().addVifRequest = [](const zem::Korvel::VifRequestInfo& request) {
            if (request.kind != zem::Korvel::VifRequestInfo::kDetach &&
                request.kind != zem::Korvel::VifRequestInfo::kRestore)
                std::abort();
            if (request.kind == zem::Korvel::VifRequestInfo::kRestore && request.vifId.empty()) std::abort();
        };
        return zem::Korvel::ZemaApp::CreateInstance(&provider, nullptr);
    }();
    return *app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    App().ProcessVifMsg("corr", std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
