// Hands the packet-capture application a delivered record with an arbitrary message type and
// payload (parsed as its management-plane message). Every input is answered or dropped, never
// a crash; the application is not started, so no capture is ever launched and admission,
// options and replies run as they do for real.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/pktcap/pktcap_app.h"
#include "app/pktcap/pktcap_lookups.h"
#include "framework/logger.h"
#include "vekclient/message/unified_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zem::Korvel;
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    static const CaptureOptionTable table(1);
    static zem::AsioZemProvider* provider = new zem::AsioZemProvider();
    static PktCapApp* app = [] {
        PktcapTools tools;
        // No helper exists there: every lookup fails at once.
        tools.python = "/nonexistent/python";
        SetPktcapTools(tools);
        PktCapAppOptions options;
        options.table = &table;
        options.send = [](pmqClientMessage*) { return 0; };
        return new PktCapApp(provider, SNDemuxHandle(), options);
    }();
    if (size < 1) return 0;
    zem::InboundPmqMessage inbound;
    zem::InboundPmqMessage::Fields f;
    f.appType = kPktCapAppType;
    f.typeName = "tarvex.zem.packetcapture.Pktcapcli$PktCapManagerToHostMsg";
    f.oneWay = data[0] & 1;
    f.correlationId = "c";
    f.replyTo = "r";
    f.messageType = (data[0] >> 1) % 14;
    f.payload.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!inbound.Build(f)) return 0;
    app->RxCallback(&inbound.message());
    return 0;
}
