// The frame codec of the RPC wire protocol (docs/rpc-wire.md): a 13-byte header
// (length, type, channel id, call id) and a payload, plus the payload layouts of the
// control frames. Pure functions, no I/O; safe from any thread. Every decoder checks
// lengths before it reads and reports malformed input as false with a reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rpc/array_view.h"
#include "platform/rpc/status.h"

namespace zem::rpc::wire {

constexpr uint8_t kProtocolVersion = 1;
constexpr size_t kHeaderSize = 13;    // u32 length, u8 type, u32 channel, u32 call
constexpr size_t kLengthCovered = 9;  // bytes after the length field that belong to the header
constexpr size_t kMaxIds = 256;       // endpoint ids in one announcement
constexpr size_t kMaxIdLength = 255;
constexpr size_t kMaxNameLength = 1024;  // service and method names

enum class FrameType : uint8_t {
    kHello = 0x01,
    kOpen = 0x02,
    kOpenAck = 0x03,
    kClose = 0x04,
    kCallStart = 0x10,
    kRequest = 0x11,
    kRequestEnd = 0x12,
    kCancel = 0x13,
    kResponse = 0x20,
    kRemoteStatus = 0x21,
    kFinal = 0x22,
};

struct Header {
    FrameType type = FrameType::kHello;
    uint32_t channel = 0;
    uint32_t call = 0;
    uint32_t payload_size = 0;
};

const char* FrameTypeName(FrameType type);

// Encodes one whole frame.
std::string EncodeFrame(FrameType type, uint32_t channel, uint32_t call, const array_view& payload);
inline std::string EncodeFrame(FrameType type, uint32_t channel, uint32_t call, const std::string& payload) {
    return EncodeFrame(type, channel, call, array_view(payload));
}
// Decodes a header from kHeaderSize bytes. False for a length below the header, a
// payload above max_payload or an unknown type.
bool DecodeHeader(const uint8_t* bytes, uint32_t max_payload, Header* out, std::string* error);

struct Hello {
    uint8_t version = kProtocolVersion;
    std::vector<std::string> endpoint_ids;
};
std::string EncodeHello(const Hello& hello);
bool DecodeHello(const array_view& payload, Hello* out, std::string* error);

// Opening a channel: the service's full name, the endpoint id it is addressed to
// (empty: the peer itself) and the source id (set by a gateway on routed channels).
struct Open {
    std::string target;
    std::string source;
    std::string service;
};
std::string EncodeOpen(const Open& open);
bool DecodeOpen(const array_view& payload, Open* out, std::string* error);

// OPEN_ACK and CLOSE carry one byte: 0 = accepted / a CloseReason.
std::string EncodeByte(uint8_t value);
bool DecodeByte(const array_view& payload, uint8_t* out, std::string* error);

// REQUEST_END, REMOTE_STATUS and FINAL: i32 code, then the message text.
std::string EncodeStatus(int32_t code, const std::string& message);
bool DecodeStatus(const array_view& payload, Status* out, std::string* error);

// CALL_START: the method's short name.
bool DecodeName(const array_view& payload, std::string* out, std::string* error);

}  // namespace zem::rpc::wire
