// Feeds arbitrary bytes to the data-path frame reader as the peer's stream
// would arrive: the first byte picks how the stream is cut into receives,
// the rest is the stream. Each complete frame is checked against its header;
// the first bad header ends the stream, as it ends the connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/lcp/dp_frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using zem::Korvel::DpFrameReader;
    if (size == 0) return 0;
    // 0: as much as the reader asks for; otherwise at most that many bytes.
    size_t cut = data[0] % 17;
    data++;
    size--;
    DpFrameReader reader;
    size_t pos = 0;
    while (pos < size) {
        size_t want = reader.SpaceSize();
        if (want == 0) std::abort();  // the reader always asks for something between frames
        size_t n = want < size - pos ? want : size - pos;
        if (cut != 0 && n > cut) n = cut;
        std::memcpy(reader.Space(), data + pos, n);
        pos += n;
        DpFrameReader::Status st = reader.Commit(n);
        if (st == DpFrameReader::Status::kNeedMore) continue;
        if (st != DpFrameReader::Status::kFrame) break;
        const auto& h = reader.Header();
        if (h.length < 6 || h.reserved != 0 || reader.Frame() == nullptr) std::abort();
        // The frame's own header bytes are the ones that were checked.
        if ((reader.Frame()[0] & 0x7F) != 0 || reader.Frame()[1] != h.type) std::abort();
        reader.Reset();
    }
    return 0;
}
