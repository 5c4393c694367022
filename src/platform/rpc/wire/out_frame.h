// zem::rpc::wire::OutFrame: one frame on its way out, header and payload in one buffer
// that is never zero-filled. The payload is written in place (a message serialised
// straight into it, or bytes copied once); the header is filled in by SetHeader once
// the channel and call ids are known, on the connection's strand. Move-only; no
// thread-safety of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/rpc/array_view.h"

namespace zem::rpc::wire {

enum class FrameType : uint8_t;

class OutFrame {
  public:
    OutFrame() = default;
    // Room for a header and payload_size bytes of payload, left unwritten.
    explicit OutFrame(size_t payload_size);
    // A frame of the payload's bytes (copied once), header written.
    OutFrame(FrameType type, uint32_t channel, uint32_t call, const array_view& payload);
    OutFrame(OutFrame&&) noexcept = default;
    OutFrame& operator=(OutFrame&&) noexcept = default;

    // Writes the header: length, type and ids.
    void SetHeader(FrameType type, uint32_t channel, uint32_t call);

    uint8_t* payload() { return bytes_.get() + kRoom; }
    size_t payload_size() const { return size_ - kRoom; }
    const uint8_t* data() const { return bytes_.get(); }
    // The whole frame (header and payload); 0 for a default-constructed frame.
    size_t size() const { return bytes_ ? size_ : 0; }

  private:
    static constexpr size_t kRoom = 13;  // wire::kHeaderSize
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = kRoom;
};

}  // namespace zem::rpc::wire
