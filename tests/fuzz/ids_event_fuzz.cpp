// Hands arbitrary text to the IDS event path as one datagram of the IDS engine: the intake's
// one-parse conversion, the event-type probe, the alert or flow-snip conversion it selects, the EventInfo
// fill with its address and time conversions, the HTTP URL split and the capture id. Nothing may throw or
// read past the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/ctxteng/ids/ids_event_convert.h"
#include "app/ctxteng/ids/rate_limiter.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    const std::string text(reinterpret_cast<const char*>(data), size);
    IdsEvtEng::IdsEvent once;
    IdsEvtEng::DatagramFaults faults;
    IdsEvtEng::ConvertDatagram(text, &once, &faults);
    IdsEvtEng::IdsEvent event;
    switch (IdsEvtEng::ConvertJsonGetEventType(text)) {
        case 1:
            IdsEvtEng::ConvertJsonToEvent(text, &event);
            break;
        case 2:
            IdsEvtEng::ConvertJsonToEventPcap(text, &event);
            break;
        default:
            // Still convert: the conversions must hold on any text, too.
            IdsEvtEng::ConvertJsonToEvent(text, &event);
            break;
    }
    static IdsEvtEng::RateLimiter limiter(2, 10, {}, 64);
    limiter.Purge();
    limiter.Check(event);
    tarvex::zem::context::ids::EventInfo info;
    IdsEvtEng::FillEventInfo(&event, &info);
    IdsEvtEng::AddHttpMetadata(event, &info);
    event.httpUrl = text.substr(0, 1024);
    event.httpHostname.clear();
    event.httpPort = -1;
    IdsEvtEng::AddHttpMetadata(event, &info);
    IdsEvtEng::ConvertTimeToEpoch(text);
    tarvex::zem::IpAddressMsg address;
    IdsEvtEng::EncodeIpAddress(&address, text);
    tarvex::zem::context::ids::PcapMsg pcap;
    IdsEvtEng::SetPcapId(&event, &pcap);
    return 0;
}
