#include "app/healthcheck/vlan_mtu_parse.h"

#include <cstdio>
#include <cstring>

namespace zem::Korvel {

std::array<uint8_t, kVlanBitmapBytes> BuildVlanBitmap(
    const google::protobuf::RepeatedPtrField<tarvex::zem::healthcheck::VlanMtuRangeMsg>& ranges) {
    std::array<uint8_t, kVlanBitmapBytes> bitmap{};
    constexpr uint32_t kMaxVlan = kVlanBitmapBytes * 8 - 1;
    for (const auto& range : ranges) {
        if (range.first() > range.last()) continue;
        const uint32_t last = range.last() < kMaxVlan ? range.last() : kMaxVlan;
        for (uint32_t v = range.first(); v <= last; ++v) bitmap[v / 8] |= static_cast<uint8_t>(1u << (v % 8));
    }
    return bitmap;
}

bool ParseUplinkPorts(const void* data, uint32_t len, std::vector<std::string>* ids) {
    ids->clear();
    if (data == nullptr || len < 4) return false;
    const auto* bytes = static_cast<const char*>(data);
    uint32_t count = 0;
    std::memcpy(&count, bytes, 4);
    if (static_cast<uint64_t>(count) * kUplinkPortIdBytes + 4 != len) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const char* id = bytes + 4 + static_cast<size_t>(i) * kUplinkPortIdBytes;
        const void* end = std::memchr(id, '\0', kUplinkPortIdBytes);
        if (end == nullptr) {
            ids->clear();
            return false;
        }
        ids->emplace_back(id, static_cast<const char*>(end) - id);
    }
    return true;
}

bool ParseCheckResult(const void* data, uint32_t len, std::vector<VlanRange>* first,
                      std::vector<VlanRange>* second) {
    first->clear();
    second->clear();
    if (data == nullptr || len < 4) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint16_t a = 0, b = 0;
    std::memcpy(&a, bytes, 2);
    std::memcpy(&b, bytes + 2, 2);
    if ((static_cast<uint64_t>(a) + b) * 4 + 4 != len) return false;
    for (uint32_t i = 0; i < static_cast<uint32_t>(a) + b; ++i) {
        uint16_t lo = 0, hi = 0;
        std::memcpy(&lo, bytes + 4 + i * 4, 2);
        std::memcpy(&hi, bytes + 6 + i * 4, 2);
        (i < a ? first : second)->emplace_back(lo, hi);
    }
    return true;
}

std::string ParsePortAlias(const void* data, uint32_t len) {
    if (data == nullptr) return std::string();
    const size_t n = len < kMaxAliasBytes ? len : kMaxAliasBytes;
    const auto* text = static_cast<const char*>(data);
    const void* end = std::memchr(text, '\0', n);
    return std::string(text, end != nullptr ? static_cast<const char*>(end) - text : n);
}

std::string AliasSwitchId(const std::string& alias) {
    uint8_t b[16] = {};
    std::memcpy(b, alias.data(), alias.size() < 15 ? alias.size() : 15);
    char out[64];
    std::snprintf(
        out, sizeof(out), "%02x %02x %02x %02x %02x %02x %02x %02x-%02x %02x %02x %02x %02x %02x %02x %02x",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

}  // namespace zem::Korvel
