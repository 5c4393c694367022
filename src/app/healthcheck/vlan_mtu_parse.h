// The switch library's values that the VLAN/MTU check reads and writes, as pure functions: the
// VLAN bitmap it deploys, the uplink port list and the per-uplink result properties it reads,
// and the fallback switch id of an alias. Every reader takes the library's bytes as outside
// input: it never reads past `len` and refuses a value whose length does not match its counts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "proto/healthcheck.pb.h"

namespace zem::Korvel {

inline constexpr size_t kVlanBitmapBytes = 512;
inline constexpr size_t kUplinkPortIdBytes = 48;
inline constexpr size_t kMaxAliasBytes = 80;

using VlanRange = std::pair<uint16_t, uint16_t>;

// 4096 bits, VLAN v at bit v % 8 of byte v / 8; a range whose first VLAN is above its last sets
// nothing, VLANs above 4095 are left out.
std::array<uint8_t, kVlanBitmapBytes> BuildVlanBitmap(
    const google::protobuf::RepeatedPtrField<tarvex::zem::healthcheck::VlanMtuRangeMsg>& ranges);

// "com.tarvex.common.host.uplinkPorts": a 32-bit count n, then n ids of 48 bytes, each ending
// with a NUL inside its 48 bytes. False when the length is not exactly n x 48 + 4 (computed in
// 64 bits) or an id does not end in its field.
bool ParseUplinkPorts(const void* data, uint32_t len, std::vector<std::string>* ids);

// A result property: two 16-bit counts a, b, then a + b ranges of two 16-bit numbers (host
// order). False unless the length is exactly (a + b) x 4 + 4.
bool ParseCheckResult(const void* data, uint32_t len, std::vector<VlanRange>* first,
                      std::vector<VlanRange>* second);

// The port alias property: the text up to its first NUL, at most 80 bytes.
std::string ParsePortAlias(const void* data, uint32_t len);

// The switch id an alias stands for when the switch configuration does not know it: its first
// bytes (at most 15), padded with zeros to 16, as "%02x %02x ... %02x-%02x ... %02x".
std::string AliasSwitchId(const std::string& alias);

}  // namespace zem::Korvel
