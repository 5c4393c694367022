// zem::rpc::wire::FrameReader: the receive side of one connection's byte stream. The
// socket reads straight into its buffer (space, then Commit with the count read); Next
// then hands out every complete frame in place, its payload a view into the buffer, so
// that a parser reads the bytes where they arrived. A view stays valid until the next
// call of space(). The buffer is reused from read to read and never zero-filled; it
// grows only to hold a frame larger than itself. Once it is empty again it keeps that room
// (up to kKeptCapacity, and only while the process's KeptMemory budget has room for it)
// for the next large frame, until GiveBackRoom; anything else goes back at once. No I/O;
// one thread at a time.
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
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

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
    // The room above its default capacity that the next space() makes for a large frame
    // whose header has arrived (0 when the frame fits the buffer as it is).
    size_t growth() const {
        const size_t needed = Needed();
        return needed > capacity_ ? needed : 0;
    }
    // Holds room above its default capacity (for a large frame, or kept after one).
    bool large() const { return capacity_ > default_capacity_; }
    // Back to the default capacity when nothing is buffered (true when room was given
    // back). Invalidates space() and the views handed out, as space() does.
    bool GiveBackRoom();
    // Drops what is buffered and any room above the default (its stream has ended).
    void Discard();

  private:
    // Bytes the frame at begin_ needs in all, as far as its header tells.
    size_t Needed() const;
    void Reallocate(size_t capacity);
    // Whether the room above the default may stay now that the buffer is empty.
    bool KeepRoom();

    const uint32_t max_payload_;
    const size_t default_capacity_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_;
    size_t begin_ = 0;  // first byte not handed out
    size_t end_ = 0;    // end of the bytes read
    size_t kept_ = 0;   // room above the default counted as kept (KeptMemory)
    bool failed_ = false;
};

}  // namespace zem::rpc::wire
