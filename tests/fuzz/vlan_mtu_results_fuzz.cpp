// The values the VLAN/MTU check reads from the switch library, as outside input: the first byte
// picks the reader (uplink port list, a result property, a port alias), the rest is the value.
// Nothing may read past the value or accept a length that does not match its counts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/healthcheck/vlan_mtu_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // An exact copy, so that a read past the value is caught.
    std::vector<uint8_t> value(data + 1, data + size);
    const uint32_t len = static_cast<uint32_t>(value.size());
    const void* bytes = value.empty() ? nullptr : value.data();
    switch (data[0] % 4) {
        case 0: {
            std::vector<std::string> ids;
            if (zem::Korvel::ParseUplinkPorts(bytes, len, &ids) &&
                static_cast<uint64_t>(ids.size()) * zem::Korvel::kUplinkPortIdBytes + 4 != len)
                __builtin_trap();
            break;
        }
        case 1: {
            std::vector<zem::Korvel::VlanRange> first, second;
            if (zem::Korvel::ParseCheckResult(bytes, len, &first, &second) &&
                (first.size() + second.size()) * 4 + 4 != len)
                __builtin_trap();
            break;
        }
        case 2:
            if (zem::Korvel::ParsePortAlias(bytes, len).size() > zem::Korvel::kMaxAliasBytes)
                __builtin_trap();
            break;
        default:
            if (zem::Korvel::AliasSwitchId(std::string(value.begin(), value.end())).size() != 47)
                __builtin_trap();
    }
    return 0;
}
