// Hands arbitrary bytes to the IDS engine's other outside inputs: the payload of a batch that
// another node relays (events "1801" and captures "1802", sent on through a channel that
// accepts everything), a raw event text given its tenancy for the external log, and a
// directory entry name read as a capture file's. Nothing may throw or read past the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ids/ids_evt_engine.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    static bool once = [] {
        Ctxt::CtxtChannel::GetInstance().SetTransport([](const Ctxt::CtxtMsg&, bool) { return 0; });
        return true;
    }();
    (void)once;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    auto msg = std::make_shared<Ctxt::CtxtMsg>();
    msg->SetPayloadBytes(bytes);
    msg->SetPayloadType("com.tarvex.zem.context.ids.EventInfoMsg");
    IdsEvtEng::IdsEventMsgCallback(msg);
    msg->SetPayloadType("tarvex.zem.context.ids.PcapInfoMsg");
    IdsEvtEng::IdsPcapMsgCallback(msg);
    IdsEvtEng::AddTenancy(bytes);
    uint64_t flow = 0, snip = 0;
    IdsEvtEng::IdsEvtEngine::ParseCaptureName(bytes, &flow, &snip);
    return 0;
}
