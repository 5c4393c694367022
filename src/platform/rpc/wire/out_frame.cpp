/*
 * Builds outgoing frames, each a 13-byte header and its payload in one buffer, and recycles the
 * large buffers. An OutFrame of at least FramePool::kMinPooled bytes takes its buffer through the
 * pool given to it and hands it back in Release, on destruction or move assignment. A pool counts
 * its idle buffers against the process budget through KeptMemory: Give adds a buffer's capacity,
 * and Take, Clear and the destructor subtract it.
 */
#include "platform/rpc/wire/out_frame.h"

#include <algorithm>
#include <cstring>

#include "platform/rpc/impl/memory_budget.h"
#include "platform/rpc/wire/frame.h"

namespace zem::rpc::wire {

static_assert(kHeaderSize == 13, "OutFrame keeps room for the header");
static_assert(KeptMemory::kBudget == impl::MemoryBudget::kKept, "kept memory is the budget's part");

namespace {
void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
}  // namespace

bool KeptMemory::TryKeep(size_t n) {
    return impl::MemoryBudget::Process().TryKeep(n);
}

void KeptMemory::Release(size_t n) {
    if (n != 0) impl::WakeBudgetWaiters(impl::MemoryBudget::Process().ReleaseKept(n));
}

size_t KeptMemory::bytes() {
    return impl::MemoryBudget::Process().kept();
}

FramePool::~FramePool() {
    KeptMemory::Release(kept_bytes_.load(std::memory_order_relaxed));
}

std::unique_ptr<uint8_t[]> FramePool::Take(size_t size, size_t* capacity) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The smallest kept buffer that holds the frame.
        size_t best = kept_.size();
        for (size_t i = 0; i < kept_.size(); ++i)
            if (kept_[i].capacity >= size &&
                (best == kept_.size() || kept_[i].capacity < kept_[best].capacity))
                best = i;
        if (best != kept_.size()) {
            Kept k = std::move(kept_[best]);
            kept_[best] = std::move(kept_.back());
            kept_.pop_back();
            kept_bytes_.store(kept_bytes_.load(std::memory_order_relaxed) - k.capacity,
                              std::memory_order_relaxed);
            KeptMemory::Release(k.capacity);
            *capacity = k.capacity;
            return std::move(k.bytes);
        }
    }
    // Rounded up, so that frames of about one size share buffers.
    *capacity = (size + kMinPooled - 1) / kMinPooled * kMinPooled;
    // A frame of 70,000 bytes gets 131,072 here, two steps of 65,536.
    return std::unique_ptr<uint8_t[]>(new uint8_t[*capacity]);
}

void FramePool::Give(std::unique_ptr<uint8_t[]> buffer, size_t capacity) {
    if (capacity < kMinPooled) return;
    std::lock_guard<std::mutex> lock(mu_);
    const size_t kept = kept_bytes_.load(std::memory_order_relaxed);
    if (closed_ || kept_.size() >= kMaxKept || kept + capacity > kMaxKeptBytes) return;
    // Asked last, because success counts the bytes at once; a refusal after it would leave them
    // counted with no buffer kept.
    if (!KeptMemory::TryKeep(capacity)) return;
    kept_bytes_.store(kept + capacity, std::memory_order_relaxed);
    kept_.push_back(Kept{std::move(buffer), capacity});
}

bool FramePool::Clear() {
    std::vector<Kept> dropped;
    {
        std::lock_guard<std::mutex> lock(mu_);
        dropped.swap(kept_);
        // Set to 0 in the same step, so a later Clear or the destructor does not release these
        // bytes again.
        KeptMemory::Release(kept_bytes_.exchange(0, std::memory_order_relaxed));
    }
    // Freed outside the lock.
    return !dropped.empty();
}

void FramePool::Close() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set before Clear, so that a buffer given back between the two steps is refused, not kept
        // in a closed pool.
        closed_ = true;
    }
    Clear();
}

size_t FramePool::kept() const {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_.size();
}

// new[] of a trivial type leaves the bytes unwritten: nothing is zero-filled.
OutFrame::OutFrame(size_t payload_size, const std::shared_ptr<FramePool>& pool)
    : size_(kRoom + payload_size) {
    // The header counts: a payload of 65,523 bytes makes 65,536 and goes to the pool.
    if (pool && size_ >= FramePool::kMinPooled) {
        bytes_ = pool->Take(size_, &capacity_);
        pool_ = pool;
    } else {
        bytes_.reset(new uint8_t[size_]);
        capacity_ = size_;
    }
}

OutFrame::OutFrame(FrameType type, uint32_t channel, uint32_t call, const array_view& bytes,
                   const std::shared_ptr<FramePool>& pool)
    : OutFrame(bytes.size(), pool) {
    // An empty view may hold a null pointer, which memcpy must not get even for 0 bytes.
    if (bytes.size() != 0) std::memcpy(payload(), bytes.data(), bytes.size());
    SetHeader(type, channel, call);
}

OutFrame& OutFrame::operator=(OutFrame&& other) noexcept {
    if (this == &other) return *this;
    // The old buffer goes back with its own capacity_ before both are overwritten.
    Release();
    bytes_ = std::move(other.bytes_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    pool_ = std::move(other.pool_);
    return *this;
}

void OutFrame::Release() {
    if (pool_ && bytes_) pool_->Give(std::move(bytes_), capacity_);
    bytes_.reset();
    pool_.reset();
}

void OutFrame::SetHeader(FrameType type, uint32_t channel, uint32_t call) {
    uint8_t* p = bytes_.get();
    // Bytes 0 to 3 hold the length, 4 the type, 5 to 8 the channel and 9 to 12 the call, numbers
    // with the most significant byte first. The frame must have a buffer, so not a
    // default-constructed one.
    PutU32(p, static_cast<uint32_t>(kLengthCovered + payload_size()));
    p[4] = static_cast<uint8_t>(type);
    PutU32(p + 5, channel);
    PutU32(p + 9, call);
}

}  // namespace zem::rpc::wire
