// Hands arbitrary bytes to the local control-plane adapter as one received
// frame, with handlers registered for both members, so that parsing and
// dispatch run on whatever the peer sends.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "framework/lcp/lcp_adapter.h"
#include "framework/logger.h"

namespace {

void DropLine(int, const char*) {}

zem::Korvel::LcpAdapter* Adapter() {
    static zem::Korvel::LcpAdapter* adapter = [] {
        zem::Logger::SetSyslogFunction(&DropLine);
        auto* a = new zem::Korvel::LcpAdapter(nullptr, "/nonexistent/zema_link");
        a->AddRef();  // lives for the whole run
        using tarvex::zem::lcp::LcpDpMsg;
        using VelquistMsg = std::remove_cvref_t<decltype(LcpDpMsg().velquist_msg())>;
        using GlimraMsg = std::remove_cvref_t<decltype(LcpDpMsg().glimra_msg())>;
        a->RegisterMsgHandler<VelquistMsg>(
            [](const google::protobuf::Message& m) { (void)m.ByteSizeLong(); });
        a->RegisterMsgHandler<GlimraMsg>([](const google::protobuf::Message& m) { (void)m.ByteSizeLong(); });
        return a;
    }();
    return adapter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    Adapter()->OnReceive(data, static_cast<int>(size));
    return 0;
}
