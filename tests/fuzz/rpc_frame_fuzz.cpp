// Feeds arbitrary bytes to the RPC frame decoder, as a peer's stream would arrive:
// header after header, each payload to the decoder of its type.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rpc/wire/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zem::rpc::wire;
    size_t pos = 0;
    while (size - pos >= kHeaderSize) {
        Header h;
        std::string error;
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
