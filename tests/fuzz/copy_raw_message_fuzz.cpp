// CopyRawMessage on arbitrary header bytes: the copy succeeds exactly when the header's own
// length (its first 32-bit little-endian word) is at least 5 and fits the bytes received, and
// then holds exactly those bytes; nothing is ever read beyond what was received.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/zema/core/zema_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte chooses how much of the rest is payload; the header gets its own buffer of
    // exactly its size, so that a read past it is caught.
    size_t payloadLen = size > 0 ? data[0] % 16 : 0;
    if (payloadLen > (size > 0 ? size - 1 : 0)) payloadLen = size > 0 ? size - 1 : 0;
    const uint8_t* rest = size > 0 ? data + 1 + payloadLen : data;
    const size_t headerLen = size > 0 ? size - 1 - payloadLen : 0;
    std::vector<uint8_t> payload(size > 0 ? data + 1 : data, size > 0 ? data + 1 + payloadLen : data);
    uint8_t* header = headerLen > 0 ? static_cast<uint8_t*>(std::malloc(headerLen)) : nullptr;
    if (headerLen > 0) std::memcpy(header, rest, headerLen);

    pmqClientMessage msg{};
    msg.amqpHeader = header;
    msg.amqpPayload = payload.empty() ? nullptr : reinterpret_cast<char*>(payload.data());
    msg.amqpPayloadLen = payload.size();
    zem::zema::RawMessageCopy copy;
    const bool ok = zem::zema::CopyRawMessage(msg, headerLen, copy);

    bool expected = true;
    uint32_t claimed = 0;
    if (header != nullptr) {
        if (headerLen < 4) {
            expected = false;
        } else {
            claimed = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                      static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
            expected = claimed >= 5 && claimed <= headerLen;
        }
    }
    if (ok != expected) std::abort();
    if (ok) {
        if (header != nullptr &&
            (copy.headerLen != claimed || std::memcmp(copy.header, header, claimed) != 0)) {
            std::abort();
        }
        if (copy.payloadLen != payload.size() ||
            (!payload.empty() && std::memcmp(copy.payload, payload.data(), payload.size()) != 0)) {
            std::abort();
        }
    } else if (copy.header != nullptr || copy.payload != nullptr) {
        std::abort();
    }
    std::free(header);
    return 0;
}
