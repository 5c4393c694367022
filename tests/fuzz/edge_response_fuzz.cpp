// Hands arbitrary bytes to the edge-maintenance response reading as the edge service's whole
// answer: the status line, the header lines, the body and the state the body names. Every
// length, missing CR LF and odd status text must give a parsed code or a refusal, never a read
// out of range.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/zema/ulvo/edge_mmode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zem::zema;
    if (size > 65536) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const EdgeResponse response = SplitEdgeResponse(bytes);
    unsigned code = 0;
    const bool parsed = ParseEdgeStatusLine(response.statusLine, code);
    if (!parsed && code != 0) __builtin_trap();
    size_t total = response.statusLine.size() + response.body.size();
    for (const std::string& header : response.headers) total += header.size();
    if (total > bytes.size()) __builtin_trap();
    (void)ReadEdgeBodyState(response.body);
    return 0;
}
