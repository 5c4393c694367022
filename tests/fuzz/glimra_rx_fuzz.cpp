// Hands live trace arbitrary input on both of its outside doors: a delivered management-plane
// record (type 8 request, type 13 publish or any other type) for OnVekMessage, or a data-path
// envelope for the data-path handler and each answer kind. Every input is handled or dropped,
// never a crash; the table stays within its cap. The app has no messaging client and no
// adapter, so replies and publications fail after being built, and an upload's script cannot
// start.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/glimra/glimra_app.h"
#include "app/glimra/glimra_uploader.h"
#include "framework/logger.h"
#include "platform/runtime/asio_zem_provider.h"
#include "vekclient/message/unified_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zem::Korvel;
    namespace gl = tarvex::zem::glimra;
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    static zem::AsioZemProvider* provider = new zem::AsioZemProvider();
    static GlimraApp* app = [] {
        GlimraUploadTools tools;
        tools.python = "/nonexistent/python";
        tools.captureDir = "/nonexistent/glimra/";
        SetGlimraUploadTools(tools);
        return GlimraApp::CreateInstance(provider, nullptr);
    }();
    if (size < 1) return 0;
    const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    const int mode = data[0] & 3;
    if (mode == 2) {
        gl::GlimraMsg envelope;
        if (!envelope.ParseFromString(payload)) return 0;
        app->OnDpMessage(envelope);
        if (envelope.has_response()) app->HandleDpResponse(envelope.response());
        if (envelope.has_status()) app->HandleDpStatus(envelope.status());
        if (envelope.has_invalidation()) app->HandleDpInvalidation(envelope.invalidation());
        if (envelope.has_barrier()) app->HandleDpBarrier(envelope.barrier());
        if (envelope.has_onboard()) app->HandleDpOnboard(envelope.onboard());
    } else {
        zem::InboundPmqMessage inbound;
        zem::InboundPmqMessage::Fields f;
        f.appType = GlimraApp::kName;
        f.typeName = "com.tarvex.zem.glimra.GlimraMsg";
        f.oneWay = mode == 1;
        f.correlationId = "c";
        f.replyTo = (data[0] & 4) ? "r" : "";
        f.messageType = mode == 0 ? 8 : mode == 1 ? 13 : (data[0] >> 2) % 14;
        f.payload = payload;
        if (!inbound.Build(f)) return 0;
        app->OnVekMessage(&inbound.message());
    }
    // Reaps finished uploads (and evicts what the real clock has aged).
    app->SweepSessions();
    return 0;
}
