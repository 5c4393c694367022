#include "platform/rpc/wire/frame_writer.h"

namespace zem::rpc::wire {

void FrameWriter::Consumed(size_t n) {
    size_t first = 0;
    while (first < gather_.size() && n >= gather_[first].size()) n -= gather_[first++].size();
    gather_.erase(gather_.begin(), gather_.begin() + static_cast<std::ptrdiff_t>(first));
    if (!gather_.empty()) gather_.front() += n;
}

}  // namespace zem::rpc::wire
