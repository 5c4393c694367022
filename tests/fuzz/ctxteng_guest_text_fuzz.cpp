// Guest texts and UUID texts from the guest: GuestTextToString never reads past the length it is
// given nor returns more characters than it; FormatUuidString gives the empty text or 36
// characters with hyphens at 8, 13, 18 and 23.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/ctxteng/ctxt_conversions.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    const uint16_t length = static_cast<uint16_t>(size > 0xffff ? 0xffff : size);
    // An exact-size copy: a read past the length is out of bounds for the sanitizers.
    std::vector<uint8_t> copy(data, data + length);
    const std::string text = Ctxt::GuestTextToString(copy.empty() ? nullptr : copy.data(), length);
    if (text.size() > length) std::abort();
    const std::string uuid = Ctxt::FormatUuidString(std::string(reinterpret_cast<const char*>(data), size));
    if (!uuid.empty()) {
        if (uuid.size() != 36 || uuid[8] != '-' || uuid[13] != '-' || uuid[18] != '-' || uuid[23] != '-')
            std::abort();
    }
    Ctxt::ProcessHashKey(copy.empty() ? nullptr : copy.data(), length, text);
    return 0;
}
