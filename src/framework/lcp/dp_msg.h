// The DpMsg frame of the data-path link: a 6-byte header (byte 0 holds the
// fragment flag in bit 7 and reserved bits 0-6 that must be 0, byte 1 the
// message type, bytes 2-5 the total frame length including the header,
// big-endian) followed by the payload. Plain functions over byte buffers; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zem::Korvel {

inline constexpr size_t kDpMsgHeaderSize = 6;
inline constexpr uint8_t kDpMsgFragmentBit = 0x80;
inline constexpr uint8_t kDpMsgReservedBits = 0x7F;

// The largest total length the link accepts from its peer. Data-path messages
// are a few kilobytes at most; a larger announced length is treated as a
// broken stream rather than allocated.
inline constexpr int32_t kMaxDpMsgLength = 16 * 1024 * 1024;

// The header fields of one frame.
struct DpMsgHeader {
    uint8_t reserved = 0;  // bits 0-6 of byte 0
    uint8_t fragment = 0;  // bit 7 of byte 0, as 0 or 1
    uint8_t type = 0;
    int32_t length = 0;  // total length, header included, as a signed number
};

// Reads the header from the first kDpMsgHeaderSize bytes of `bytes`.
DpMsgHeader DecodeDpMsgHeader(const unsigned char* bytes);

// Writes a header with the fragment flag and reserved bits clear, the given
// type and total length into the first kDpMsgHeaderSize bytes of `bytes`.
void EncodeDpMsgHeader(unsigned char* bytes, uint8_t type, int32_t length);

// The total length field (bytes 2-5) of a frame, as a signed number.
int32_t DpMsgLength(const unsigned char* bytes);

}  // namespace zem::Korvel
