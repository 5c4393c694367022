// The proxy link's length header, as read from the helper's output.
#include <cstddef>
#include <cstdint>

#include "app/pktcap/proxy_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    long n = zem::Korvel::DecodeLengthHeader(reinterpret_cast<const char*>(data), size);
    if (n != -1 && (n < 1 || n > static_cast<long>(zem::Korvel::kProxyMaxBody))) __builtin_trap();
    return 0;
}
