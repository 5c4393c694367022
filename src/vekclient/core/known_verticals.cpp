/*
 * Tells whether a name is one of a fixed set of verticals, by scanning a constant table.
 */
#include <string>

#include "vekclient/core/vek_client.h"

namespace zem {

namespace {

// The verticals that wait for a registration acknowledgement on the legacy transport.
constexpr const char* KnownVerticalNames[] = {
    "SwitchingVertical",
    "ControllerMgmtVertical",
    "SimpleL2Vertical",
    "HostNodeStatusVertical",
    "FabricStats",
    "AggSvc-Routing",
    "AggSvc-L2-Switching",
    "AggSvc-L2-Bridging",
    "DFWRuleStats",
    "AggSvc-L4L7",
    "AggSvc-Lb",
    "AggSvc-Vpn",
    "TransportNodeStatusVertical",
    "PBRStats",
    "SERVICE_FABRIC_APPLICATION",
    "Context-Health",
    "EdgeVertical",
    "HealthCheck",
    "INVENTORY_DISCOVERY_APPLICATION",
    "Velquist",
    "CustomerVertical",
    "DAFO",
    "L3UD",
};

}  // namespace

// The whole name must match, case included: "DFWRuleStats" is known, "dfwrulestats" and
// "DFWRuleStats2" are not. The table holds exact spellings, so a renamed vertical needs its entry
// changed too.
bool IsKnownVertical(const std::string& name) {
    if (name.empty()) return false;
    for (const char* known : KnownVerticalNames) {
        if (name == known) return true;
    }
    return false;
}

}  // namespace zem
