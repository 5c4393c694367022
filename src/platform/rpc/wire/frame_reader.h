// zem::rpc::wire::FrameReader: the receive side of one connection's byte stream. The
// socket reads straight into its buffer (space, then Commit with the count read); Next
// then hands out every complete frame in place, its payload a view into the buffer, so
// that a parser reads the bytes where they arrived. A view stays valid until the next
// call of space(). The buffer is reused from read to read and never zero-filled; it
// grows only to hold a frame larger than itself and gives that room back once it is
// empty again. No I/O; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/rpc/array_view.h"
#include "platform/rpc/wire/frame.h"

namespace zem::rpc::wire {

class FrameReader {
  public:
    static constexpr size_t kDefaultCapacity = 64u << 10;
    // Room kept after a large frame has been handed out; anything above is given back.
    static constexpr size_t kKeptCapacity = 2u << 20;

    // max_payload: frames with a larger payload are an error (see DecodeHeader).
    explicit FrameReader(uint32_t max_payload, size_t capacity = kDefaultCapacity);

    struct Space {
        uint8_t* data;
        size_t size;
    };
    // Where the next read goes: at least one byte, and room for the whole of a frame
    // whose header has arrived; for a frame larger than the default capacity, exactly
    // the rest of it. Invalidates the payload views handed out before.
    Space space();
    // Takes the n bytes that a read put at space().data.
    void Commit(size_t n) { end_ += n; }

    enum class Result { kFrame, kNeedMore, kError };
    // The next complete frame (kFrame), or kNeedMore when the buffer holds only part of
    // one, or kError (with the reason) for a malformed header; after an error the
    // stream cannot be read on and every later call answers kError.
    Result Next(Header* header, array_view* payload, std::string* error);
    // As Next, but the frame stays in the buffer (the next Next hands out the same one),
    // and a malformed header does not fail the stream.
    Result Peek(Header* header, array_view* payload, std::string* error) const;

    size_t buffered() const { return end_ - begin_; }
    size_t capacity() const { return capacity_; }

  private:
    // Bytes the frame at begin_ needs in all, as far as its header tells.
    size_t Needed() const;
    void Reallocate(size_t capacity);

    const uint32_t max_payload_;
    const size_t default_capacity_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_;
    size_t begin_ = 0;  // first byte not handed out
    size_t end_ = 0;    // end of the bytes read
    bool failed_ = false;
};

}  // namespace zem::rpc::wire
