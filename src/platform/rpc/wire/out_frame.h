// zem::rpc::wire::OutFrame: one frame on its way out, header and payload in one buffer
// that is never zero-filled. The payload is written in place (a message serialised
// straight into it, or bytes copied once); the header is filled in by SetHeader once
// the channel and call ids are known, on the connection's strand. Move-only; no
// thread-safety of its own.
// zem::rpc::wire::FramePool: a few large frame buffers of one connection kept for its
// next large frames, so that a stream of them reuses memory the process has touched
// already instead of clearing fresh pages for each. Thread-safe; a frame taken from a
// pool holds the pool and gives its buffer back when it goes.
// zem::rpc::wire::KeptMemory: the part of the process's memory budget for such kept memory
// (the pools' buffers and the receive room a FrameReader keeps after a large frame), so
// that many connections keep no more than a few. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/rpc/array_view.h"

namespace zem::rpc::wire {

enum class FrameType : uint8_t;

// Memory that connections keep between uses, counted in the process's MemoryBudget (see
// impl/memory_budget.h). A keeper asks for room before it keeps a buffer and frees the buffer
// instead when there is none; what is in use (a frame being written or read) is counted there
// by its connection, not here.
class KeptMemory {
  public:
    // The most bytes kept at once, over every connection of the process (less while frames
    // in flight take the process's budget).
    static constexpr size_t kBudget = 32u << 20;

    // Counts n more bytes as kept and returns true, or counts nothing and returns false
    // when that would pass kBudget or the process's budget.
    static bool TryKeep(size_t n);
    // Counts n bytes, kept before, as given back.
    static void Release(size_t n);
    // The bytes kept now.
    static size_t bytes();
};

class FramePool {
  public:
    // Frames below this size take plain memory, never the pool's.
    static constexpr size_t kMinPooled = 64u << 10;
    // At most this many buffers, and bytes in all, are kept (and only while KeptMemory has
    // room for them).
    static constexpr size_t kMaxKept = 8;
    static constexpr size_t kMaxKeptBytes = 16u << 20;

    FramePool() = default;
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A buffer of at least `size` bytes (its capacity in *capacity): a kept one when one
    // is large enough, else a new one.
    std::unique_ptr<uint8_t[]> Take(size_t size, size_t* capacity);
    // Keeps the buffer for a later Take, unless it is small, the pool is full or closed, or
    // the process keeps its budget's worth already; else frees it.
    void Give(std::unique_ptr<uint8_t[]> buffer, size_t capacity);
    // Frees every kept buffer; true when there was one.
    bool Clear();
    // Clear, and every buffer given back later is freed (the connection has closed).
    void Close();
    size_t kept() const;
    // The bytes of the kept buffers; any thread, without the lock.
    size_t kept_bytes() const { return kept_bytes_.load(std::memory_order_relaxed); }

  private:
    struct Kept {
        std::unique_ptr<uint8_t[]> bytes;
        size_t capacity;
    };
    mutable std::mutex mu_;
    std::vector<Kept> kept_;
    std::atomic<size_t> kept_bytes_{0};  // written under mu_
    bool closed_ = false;
};

class OutFrame {
  public:
    OutFrame() = default;
    // Room for a header and payload_size bytes of payload, left unwritten; from `pool`
    // when it is given and the frame is large.
    explicit OutFrame(size_t payload_size, const std::shared_ptr<FramePool>& pool = nullptr);
    // A frame of the payload's bytes (copied once), header written.
    OutFrame(FrameType type, uint32_t channel, uint32_t call, const array_view& payload,
             const std::shared_ptr<FramePool>& pool = nullptr);
    OutFrame(OutFrame&& other) noexcept = default;
    OutFrame& operator=(OutFrame&& other) noexcept;
    ~OutFrame() { Release(); }

    // Writes the header: length, type and ids.
    void SetHeader(FrameType type, uint32_t channel, uint32_t call);

    uint8_t* payload() { return bytes_.get() + kRoom; }
    size_t payload_size() const { return size_ - kRoom; }
    const uint8_t* data() const { return bytes_.get(); }
    // The whole frame (header and payload); 0 for a default-constructed frame.
    size_t size() const { return bytes_ ? size_ : 0; }

  private:
    static constexpr size_t kRoom = 13;  // wire::kHeaderSize
    // Gives the buffer back to its pool, if it came from one.
    void Release();
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = kRoom;
    size_t capacity_ = 0;
    std::shared_ptr<FramePool> pool_;
};

}  // namespace zem::rpc::wire
