// One IDS engine event (an alert or a flow-snip notice announcing a capture file) as the IDS
// event engine holds it between intake, its queues and its senders. Made with the defaults of
// an absent JSON key; the conversions of ids_event_convert.h fill it.
#pragma once

#include <cstdint>
#include <string>

namespace IdsEvtEng {

struct IdsEvent {
    std::string srcIp;
    std::string destIp;
    int32_t srcPort = -1;
    int32_t destPort = -1;
    std::string proto;
    std::string appProto;
    uint64_t flowId = 0;
    uint32_t type = 0;  // 0 none, 1 alert, 2 flow-snip
    int32_t signatureId = -1;
    std::string signature;
    std::string eventTime;
    int32_t severity = -1;   // lower is more severe
    int32_t sessionDir = 0;  // 1 source, 2 destination
    int32_t eventDir = 0;    // 1 ingress, 2 egress, 3 both
    int32_t count = 0;       // equal events merged into this record
    std::string targetIp;
    int32_t targetPort = -1;
    int32_t direction = 0;      // 1 to_client, 2 to_server
    int32_t flipEndpoints = 0;  // 0 absent, 1 false, 2 true
    std::string flowSrcIp;
    std::string flowDestIp;
    int32_t attackerRole = 0;  // 1 flow source, 2 flow destination
    uint8_t flowDir = 0;       // 1 or 2
    int32_t action = 3;        // 0 allowed, 1 drop, 2 reject, 3 other
    uint32_t userId = 0;
    int32_t ruleId = -1;
    std::string profileId;
    int32_t vnicId = -1;
    std::string vmUuid;
    std::string lspUuid;
    int64_t bytesToServer = 0;
    int64_t bytesToClient = 0;
    uint64_t snipTsUs = 0;  // with flowId, names the capture file
    std::string httpHostname;
    int32_t httpPort = -1;
    std::string httpUrl;  // at most 1024 characters
    int32_t detectorId = -1;
    std::string idsMode;
};

// "src:<ip>:<port>,dest:<ip>:<port>,prot:<proto>,sig:<id>,sev:<severity>,vmId:<uuid>," for logs.
std::string EventSummary(const IdsEvent& event);

}  // namespace IdsEvtEng
