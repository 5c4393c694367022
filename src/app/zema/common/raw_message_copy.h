// zem::zema::RawMessageCopy: the copy of a received messaging-client message that a
// host-configuration task keeps: the payload and the BSON header document as malloc'd buffers
// (owned, freed with the object), the payload length, and the type name, correlation id and
// reply-to texts. Made by CopyRawMessage (app/zema/core/zema_util.h). Not copyable.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace zem::zema {

struct RawMessageCopy {
    RawMessageCopy() = default;
    ~RawMessageCopy() { Release(); }
    RawMessageCopy(const RawMessageCopy&) = delete;
    RawMessageCopy& operator=(const RawMessageCopy&) = delete;

    // Frees both buffers and clears their pointers and lengths.
    void Release() {
        std::free(payload);
        payload = nullptr;
        payloadLen = 0;
        std::free(header);
        header = nullptr;
        headerLen = 0;
    }

    char* payload = nullptr;
    uint64_t payloadLen = 0;
    // The header document, its own 32-bit length first; null when the message had none.
    char* header = nullptr;
    uint32_t headerLen = 0;
    std::string typeName;
    std::string correlationId;
    std::string replyTo;
};

}  // namespace zem::zema
