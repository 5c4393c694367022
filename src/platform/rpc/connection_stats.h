// zem::rpc::ConnectionStats: counters of one connection since it was made: the writes
// it made to its socket and the frames and bytes they carried, the reads and the
// frames and bytes they brought. Plain value (a snapshot).
#pragma once

#include <cstdint>

namespace zem::rpc {

struct ConnectionStats {
    uint64_t writes = 0;  // gathered writes: each carries every frame queued until it began
    uint64_t frames_written = 0;
    uint64_t bytes_written = 0;
    uint64_t reads = 0;  // socket reads: each brings what the socket had, often many frames
    uint64_t frames_read = 0;
    uint64_t bytes_read = 0;
};

}  // namespace zem::rpc
