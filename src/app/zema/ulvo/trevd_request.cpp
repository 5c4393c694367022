/*
 * Reads fields out of a message's payload within its bounds and turns the request into its own
 * reply, where payloadSize is set from the rebuilt payload.
 */
#include "app/zema/ulvo/trevd_request.h"

#include <cstring>

namespace zem::zema {

TrevdRequest::TrevdRequest() {
    std::memset(&header, 0, sizeof(header));
}

std::string TrevdRequest::OpId() const {
    return std::string(header.opId, BoundedTextLength(header.opId, sizeof(header.opId)));
}

std::string TrevdRequest::PayloadText(size_t offset) const {
    if (offset >= payload.size()) return std::string();
    const char* start = reinterpret_cast<const char*>(payload.data()) + offset;
    return std::string(start, BoundedTextLength(start, payload.size() - offset));
}

uint32_t TrevdRequest::PayloadU32(size_t offset) const {
    uint32_t value = 0;
    if (offset + sizeof(value) > payload.size()) return 0;
    // Copied bytewise because an offset need not be a multiple of four: 970, for one, is not.
    std::memcpy(&value, payload.data() + offset, sizeof(value));
    return value;
}

void TrevdRequest::SetReply(uint32_t result, const std::string& text) {
    header.result = result;
    payload.clear();
    if (!text.empty()) {
        payload.assign(text.begin(), text.end());
        // The NUL counts: the text "ok" gives payloadSize 3, an empty text 0.
        payload.push_back(0);
    }
    header.payloadSize = static_cast<uint32_t>(payload.size());
}

}  // namespace zem::zema
