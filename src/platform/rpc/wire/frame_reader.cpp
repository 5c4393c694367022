#include "platform/rpc/wire/frame_reader.h"

#include <cstring>
#include <utility>

#include "platform/rpc/wire/out_frame.h"

namespace zem::rpc::wire {

namespace {
// Below this much free room at the end, the unread bytes move to the front first.
constexpr size_t kMinReadRoom = 4096;
}  // namespace

FrameReader::FrameReader(uint32_t max_payload, size_t capacity)
    : max_payload_(max_payload),
      default_capacity_(std::max(capacity, kHeaderSize)),
      buffer_(new uint8_t[default_capacity_]),
      capacity_(default_capacity_) {}

FrameReader::~FrameReader() {
    KeptMemory::Release(kept_);
}

size_t FrameReader::Needed() const {
    if (end_ - begin_ < kHeaderSize) return kHeaderSize;
    const uint8_t* p = buffer_.get() + begin_;
    uint64_t length = (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
    // A length Next refused never gets here; anything else is bounded by the cap.
    uint64_t total = 4 + length;
    if (total < kHeaderSize || total > kHeaderSize + uint64_t{max_payload_}) return kHeaderSize;
    return static_cast<size_t>(total);
}

void FrameReader::Reallocate(size_t capacity) {
    // Room in use again, or given back: no longer kept.
    KeptMemory::Release(std::exchange(kept_, 0));
    const size_t n = end_ - begin_;
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[capacity]);
    if (n != 0) std::memcpy(fresh.get(), buffer_.get() + begin_, n);
    buffer_ = std::move(fresh);
    capacity_ = capacity;
    begin_ = 0;
    end_ = n;
}

bool FrameReader::KeepRoom() {
    if (kept_ != 0) return true;
    if (capacity_ > kKeptCapacity || !KeptMemory::TryKeep(capacity_ - default_capacity_)) return false;
    kept_ = capacity_ - default_capacity_;
    return true;
}

bool FrameReader::GiveBackRoom() {
    if (begin_ != end_ || !large()) return false;
    begin_ = end_ = 0;
    Reallocate(default_capacity_);
    return true;
}

void FrameReader::Discard() {
    begin_ = end_ = 0;
    if (large()) Reallocate(default_capacity_);
}

FrameReader::Space FrameReader::space() {
    if (begin_ == end_) {
        begin_ = end_ = 0;
        if (large() && !KeepRoom()) Reallocate(default_capacity_);
    }
    const size_t needed = Needed();
    if (needed > capacity_) {
        // A frame larger than the buffer: room for it and for what may follow it.
        Reallocate(needed + default_capacity_);
    } else if (capacity_ - begin_ < needed || (capacity_ - end_ < kMinReadRoom && begin_ != 0)) {
        const size_t n = end_ - begin_;
        std::memmove(buffer_.get(), buffer_.get() + begin_, n);
        begin_ = 0;
        end_ = n;
    }
    if (end_ == capacity_) Reallocate(2 * capacity_);  // complete frames left unread
    // A large frame is read up to its end and no further, so that once it has been handed
    // out the buffer is empty and the next one starts at the front, with nothing to move.
    if (needed > default_capacity_ && end_ - begin_ < needed)
        return Space{buffer_.get() + end_, begin_ + needed - end_};
    return Space{buffer_.get() + end_, capacity_ - end_};
}

FrameReader::Result FrameReader::Next(Header* header, array_view* payload, std::string* error) {
    const Result r = Peek(header, payload, error);
    if (r == Result::kFrame) begin_ += kHeaderSize + header->payload_size;
    if (r == Result::kError) failed_ = true;
    return r;
}

FrameReader::Result FrameReader::Peek(Header* header, array_view* payload, std::string* error) const {
    if (failed_) {
        if (error) *error = "stream already failed";
        return Result::kError;
    }
    if (end_ - begin_ < kHeaderSize) return Result::kNeedMore;
    if (!DecodeHeader(buffer_.get() + begin_, max_payload_, header, error)) return Result::kError;
    const size_t total = kHeaderSize + header->payload_size;
    if (end_ - begin_ < total) return Result::kNeedMore;
    *payload = array_view(buffer_.get() + begin_ + kHeaderSize, header->payload_size);
    return Result::kFrame;
}

}  // namespace zem::rpc::wire
