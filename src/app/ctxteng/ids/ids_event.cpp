/*
 * Joins an event's main fields into one line of log text; fields never filled show their defaults,
 * such as port -1.
 */
#include "app/ctxteng/ids/ids_event.h"

namespace IdsEvtEng {

std::string EventSummary(const IdsEvent& event) {
    std::string s;
    // Only a size hint: longer text still fits.
    s.reserve(96 + event.vmUuid.size());
    s += "src:" + event.srcIp + ":" + std::to_string(event.srcPort) + ",";
    s += "dest:" + event.destIp + ":" + std::to_string(event.destPort) + ",";
    s += "prot:" + event.proto + ",sig:" + std::to_string(event.signatureId) + ",";
    s += "sev:" + std::to_string(event.severity) + ",vmId:" + event.vmUuid + ",";
    return s;
}

}  // namespace IdsEvtEng
