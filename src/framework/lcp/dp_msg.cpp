/*
 * Converts between the 6-byte frame header and its fields by shifting single bytes, so the result
 * depends on neither the host's byte order nor the buffer's alignment.
 */
#include "framework/lcp/dp_msg.h"

namespace zem::Korvel {

int32_t DpMsgLength(const unsigned char* bytes) {
    // Each byte is widened to unsigned first, since shifting a promoted int by 24 could reach its
    // sign bit; 00 00 01 2C gives 300.
    uint32_t v = (uint32_t{bytes[2]} << 24) | (uint32_t{bytes[3]} << 16) | (uint32_t{bytes[4]} << 8) |
                 uint32_t{bytes[5]};
    return static_cast<int32_t>(v);
}

DpMsgHeader DecodeDpMsgHeader(const unsigned char* bytes) {
    DpMsgHeader h;
    h.reserved = bytes[0] & kDpMsgReservedBits;
    h.fragment = (bytes[0] & kDpMsgFragmentBit) ? 1 : 0;
    h.type = bytes[1];
    h.length = DpMsgLength(bytes);
    return h;
}

void EncodeDpMsgHeader(unsigned char* bytes, uint8_t type, int32_t length) {
    uint32_t v = static_cast<uint32_t>(length);
    bytes[0] = 0;
    bytes[1] = type;
    bytes[2] = static_cast<unsigned char>(v >> 24);
    bytes[3] = static_cast<unsigned char>(v >> 16);
    bytes[4] = static_cast<unsigned char>(v >> 8);
    bytes[5] = static_cast<unsigned char>(v);
}

}  // namespace zem::Korvel
