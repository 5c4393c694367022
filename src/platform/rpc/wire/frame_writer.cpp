/*
 * Moves queued frames into the write under way and trims the buffer list over them by what the
 * socket has taken.
 */
#include "platform/rpc/wire/frame_writer.h"

#include <iterator>

namespace zem::rpc::wire {

void FrameWriter::Consumed(size_t n) {
    // With buffers of 10 and 20 bytes and n = 15, the first is dropped and 5 bytes are cut from
    // the second.
    size_t first = 0;
    while (first < gather_.size() && n >= gather_[first].size()) n -= gather_[first++].size();
    gather_.erase(gather_.begin(), gather_.begin() + static_cast<std::ptrdiff_t>(first));
    if (!gather_.empty()) gather_.front() += n;
}

void FrameWriter::TakeWrite() {
    size_t count = 0, bytes = 0;
    while (count < queued_.size() && bytes < kMaxGather) bytes += queued_[count++].size();
    if (count == queued_.size()) {
        writing_.swap(queued_);
    } else {
        writing_.assign(std::make_move_iterator(queued_.begin()),
                        std::make_move_iterator(queued_.begin() + static_cast<std::ptrdiff_t>(count)));
        queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
    }
    gather_.clear();
    gather_.reserve(writing_.size());
    // These buffers point into the frames, so writing_ must stay as it is until EndWrite.
    for (const auto& f : writing_) gather_.emplace_back(f.data(), f.size());
}

}  // namespace zem::rpc::wire
