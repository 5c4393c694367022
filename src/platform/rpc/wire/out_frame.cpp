#include "platform/rpc/wire/out_frame.h"

#include <cstring>

#include "platform/rpc/wire/frame.h"

namespace zem::rpc::wire {

static_assert(kHeaderSize == 13, "OutFrame keeps room for the header");

namespace {
void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
}  // namespace

// new[] of a trivial type leaves the bytes unwritten: nothing is zero-filled.
OutFrame::OutFrame(size_t payload_size)
    : bytes_(new uint8_t[kRoom + payload_size]), size_(kRoom + payload_size) {}

OutFrame::OutFrame(FrameType type, uint32_t channel, uint32_t call, const array_view& bytes)
    : OutFrame(bytes.size()) {
    if (bytes.size() != 0) std::memcpy(payload(), bytes.data(), bytes.size());
    SetHeader(type, channel, call);
}

void OutFrame::SetHeader(FrameType type, uint32_t channel, uint32_t call) {
    uint8_t* p = bytes_.get();
    PutU32(p, static_cast<uint32_t>(kLengthCovered + payload_size()));
    p[4] = static_cast<uint8_t>(type);
    PutU32(p + 5, channel);
    PutU32(p + 9, call);
}

}  // namespace zem::rpc::wire
