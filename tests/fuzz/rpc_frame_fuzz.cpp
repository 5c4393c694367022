// Feeds arbitrary bytes to the RPC frame decoder, as a peer's stream would arrive:
// header after header, each payload to the decoder of its type; and the same bytes to a
// connection's receive buffer in reads of varying size (the first byte sets them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/rpc/wire/frame.h"
#include "platform/rpc/wire/frame_reader.h"

namespace {
// Plays a connection that reads in pieces of 1 to 64 bytes: a first byte of 130 gives 1 + 130 % 64
// = 3. Small pieces split headers and payloads across reads, which the whole-buffer loop in the
// entry point never does.
void FeedReader(const uint8_t* data, size_t size) {
    using namespace zem::rpc::wire;
    if (size == 0) return;
    const size_t piece = 1 + data[0] % 64;
    FrameReader reader(1u << 20, 256);
    size_t pos = 1;
    while (pos < size) {
        auto space = reader.space();
        // The copy is bounded by the piece, by the room the reader offers and by the bytes left,
        // so neither buffer is overrun. Commit must then be told exactly the count copied.
        size_t n = std::min({piece, space.size, size - pos});
        std::memcpy(space.data, data + pos, n);
        reader.Commit(n);
        pos += n;
        Header h;
        zem::array_view payload;
        std::string error;
        FrameReader::Result r;
        // One read can complete several frames, so the reader is drained before more bytes go in.
        while ((r = reader.Next(&h, &payload, &error)) == FrameReader::Result::kFrame) {
            if (payload.size() != h.payload_size) __builtin_trap();
        }
        // An error ends the stream; any other result means going back for the next piece.
        if (r == FrameReader::Result::kError) return;
    }
}
}  // namespace

// Byte 0 serves twice: FeedReader takes it as the piece size, while the loop here reads it as the
// start of the first header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zem::rpc::wire;
    FeedReader(data, size);
    size_t pos = 0;
    // The subtraction cannot wrap, because pos advances only past bytes already known to be there:
    // the header by this condition, the payload by the check before it.
    while (size - pos >= kHeaderSize) {
        Header h;
        std::string error;
        // Without a valid header the payload length is unknown, so the next frame cannot be found
        // and the walk stops.
        if (!DecodeHeader(data + pos, 1u << 20, &h, &error)) break;
        pos += kHeaderSize;
        if (size - pos < h.payload_size) break;
        zem::array_view payload(data + pos, h.payload_size);
        pos += h.payload_size;
        Hello hello;
        Open open;
        uint8_t b;
        zem::rpc::Status st;
        std::string name;
        // A payload its decoder refuses does not stop the walk, since pos has already moved on by
        // the header's length. Hello and Open are also encoded again when they decode, with the
        // result discarded.
        switch (h.type) {
            case FrameType::kHello:
                if (DecodeHello(payload, &hello, &error)) (void)EncodeHello(hello);
                break;
            case FrameType::kOpen:
                if (DecodeOpen(payload, &open, &error)) (void)EncodeOpen(open);
                break;
            case FrameType::kOpenAck:
            case FrameType::kClose:
                DecodeByte(payload, &b, &error);
                break;
            case FrameType::kCallStart:
                DecodeName(payload, &name, &error);
                break;
            case FrameType::kRequestEnd:
            case FrameType::kRemoteStatus:
            case FrameType::kFinal:
                DecodeStatus(payload, &st, &error);
                break;
            default:
                break;
        }
    }
    return 0;
}
