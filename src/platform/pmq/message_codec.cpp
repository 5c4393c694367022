/*
 * Copies an application's C record into an owned Record under size checks, and lays a Record out
 * again as a C record backed by one heap block. Sending uses the first direction and delivery the
 * second. The header differs between them: outbound it is reached through a view object, inbound
 * it is the bare document bytes.
 */
#include "platform/pmq/message_codec.h"

#include <cstdlib>
#include <cstring>

namespace zem::pmq {

namespace {

// A null text leaves the optional unset, which stays distinct from an empty text. Scanning one
// byte past the limit tells a text of exactly kMaxTextBytes, which passes, from a longer one.
bool CopyText(const char* text, std::optional<std::string>* out) {
    if (text == nullptr) return true;
    size_t n = ::strnlen(text, kMaxTextBytes + 1);
    if (n > kMaxTextBytes) return false;
    *out = std::string(text, n);
    return true;
}

}  // namespace

int RecordFromMessage(const pmqClientMessage& msg, Record* out) {
    // Filled locally and moved at the end, so a refused message leaves `*out` untouched.
    Record r;
    r.messageType = msg.messageType;
    r.cookieId = msg.cookieId;
    r.mpMajorVersion = msg.mp_major_version;
    r.mpMinorVersion = msg.mp_minor_version;
    if (!CopyText(msg.appType, &r.appType) || !CopyText(msg.appId, &r.appId) ||
        !CopyText(msg.amqpRoutingKey, &r.routingKey) || !CopyText(msg.amqpContentType, &r.contentType)) {
        return PMQ_CLIENT_INVALID_LEN;
    }
    if (msg.amqpHeader != nullptr) {
        const char* doc = static_cast<const LegacyBsonView*>(msg.amqpHeader)->data;
        if (doc == nullptr) return PMQ_CLIENT_INVALID_BSON;
        auto p = reinterpret_cast<const unsigned char*>(doc);
        // The document's own length, little-endian: bytes 16 01 00 00 (hex) give 22 + 256 = 278.
        uint32_t len =
            uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
        // Five bytes is the smallest BSON document, a length and a terminator. The range is
        // checked before the validator gets `len`.
        if (len < 5 || len > kMaxFrameBytes || !IsValidBsonDocument(doc, len)) return PMQ_CLIENT_INVALID_BSON;
        r.header = std::string(doc, len);
    }
    if (msg.amqpPayloadLen > kMaxFrameBytes) return PMQ_CLIENT_INVALID_LEN;
    if (msg.amqpPayload == nullptr) {
        // Null with length 0 means no payload; a non-null pointer with length 0 gives a payload
        // that is present but empty.
        if (msg.amqpPayloadLen != 0) return PMQ_CLIENT_BAD_PAYLOAD;
    } else {
        r.payload = std::string(msg.amqpPayload, static_cast<size_t>(msg.amqpPayloadLen));
    }
    *out = std::move(r);
    return PMQ_CLIENT_OK;
}

bool BuildDeliveredMessage(const Record& record, int cookie, const std::string& appType,
                           pmqClientMessage* out) {
    const std::string& type = record.appType ? *record.appType : appType;
    // Header first (the block's alignment), then the payload, then the NUL-terminated texts.
    size_t size = (record.header ? record.header->size() : 0) +
                  (record.payload ? record.payload->size() : 0) + type.size() + 1;
    // The size must match the `put` calls below byte for byte, including a NUL for each present
    // text.
    for (const auto* t : {&record.appId, &record.routingKey, &record.contentType}) {
        if (*t) size += (*t)->size() + 1;
    }
    char* block = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    if (block == nullptr) return false;
    // Fields with no counterpart in the record stay null or zero.
    std::memset(out, 0, sizeof(*out));
    char* cur = block;
    // Copies to the cursor, advances it and returns where the copy starts.
    auto put = [&cur](const std::string& bytes, bool terminate) {
        char* at = cur;
        std::memcpy(cur, bytes.data(), bytes.size());
        cur += bytes.size();
        if (terminate) *cur++ = '\0';
        return at;
    };
    if (record.header) out->amqpHeader = put(*record.header, false);
    if (record.payload) {
        out->amqpPayload = put(*record.payload, false);
        out->amqpPayloadLen = record.payload->size();
    }
    out->appType = put(type, true);
    if (record.appId) out->appId = put(*record.appId, true);
    if (record.routingKey) out->amqpRoutingKey = put(*record.routingKey, true);
    if (record.contentType) out->amqpContentType = put(*record.contentType, true);
    out->messageType = record.messageType;
    out->cookieId = cookie;
    out->mp_major_version = record.mpMajorVersion;
    out->mp_minor_version = record.mpMinorVersion;
    // The only pointer to hand to free(); the others may point inside the block.
    out->rxBuffer = block;
    return true;
}

}  // namespace zem::pmq
