// The host management daemon's opaque-network wire format: the 284-byte OpaqueNetworkMsg header
// (host byte order, no padding), its op codes and result codes, and TrevdRequest, one message
// of the socket with its payload. A reply is the request's own header with only `result` and
// `payloadSize` changed, followed by the reply payload (a text with its NUL counted).
//
// Threads: a TrevdRequest is filled by the reading thread and then handed, through shared
// pointers, to the one handler that replies; it is never written by two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/zema/ulvo/bounded_text.h"

namespace zem::zema {

struct OpaqueNetworkMsg {
    uint32_t magic;
    uint32_t version;
    uint8_t reserved[8];
    char opId[256];
    uint32_t opCode;
    uint32_t result;
    uint32_t payloadSize;
};
static_assert(sizeof(OpaqueNetworkMsg) == 284, "the daemon's header is 284 bytes");

inline constexpr uint32_t kOpaqueNetworkMagic = 13742;
inline constexpr uint32_t kOpaqueNetworkVersion = 1;

// Op codes the agent acts on by number.
enum OpaqueNetworkOpCode : uint32_t {
    kOpAttachPort = 1,
    kOpDetachPort = 2,
    kOpAttachPortToVifUuid = 8,
    kOpAttachPortTravix = 9,
    kOpDetachPortTravix = 10,
    kOpDpuFailover = 12,
    kOpUplinkUpdate = 13,
};
inline constexpr uint32_t kOpMaxSupported = 13;

enum OpaqueNetworkResult : uint32_t {
    kNetworkOpSuccess = 0,
    kNetworkOpFailure = 1,
    kNetworkOpNotSupported = 2,
    kNetworkOpIpcVersionMismatched = 3,
    kNetworkOpTimeout = 4,
};

// Payload layout of a VIF request and of the SmartNIC requests.
inline constexpr size_t kVifPayloadVifOffset = 0;
inline constexpr size_t kVifPayloadLsOffset = 458;
inline constexpr size_t kVifPayloadPendoOffset = 714;
inline constexpr size_t kVifPayloadTraceTagOffset = 970;
inline constexpr size_t kVifPayloadTraceLenOffset = 974;
inline constexpr size_t kVifPayloadTraceOffset = 978;
inline constexpr size_t kVifPayloadWithTrace = 1010;
inline constexpr uint32_t kVifTraceTag = 1;
inline constexpr uint32_t kVifTraceLength = 160;
inline constexpr size_t kFailoverPayloadMin = 336;
inline constexpr size_t kUplinkPayloadMin = 48;

struct TrevdRequest {
    TrevdRequest();

    // The opId as a text: up to its first NUL, at most 256 bytes.
    std::string OpId() const;
    // The text at `offset` of the payload: up to its first NUL or the payload's end; empty when
    // the offset lies at or beyond the end.
    std::string PayloadText(size_t offset) const;
    // The u32 at `offset` (host byte order); 0 when the payload does not cover it.
    uint32_t PayloadU32(size_t offset) const;
    // Sets `result` and makes `text` (with its NUL) the reply payload; an empty text sends none.
    void SetReply(uint32_t result, const std::string& text);

    OpaqueNetworkMsg header;
    // payloadSize bytes; empty when payloadSize is 0.
    std::vector<uint8_t> payload;
};

using TrevdRequestPtr = std::shared_ptr<TrevdRequest>;

}  // namespace zem::zema
