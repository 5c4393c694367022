// Hands arbitrary bytes to the reading of a switch's DPU failover-state property: any length,
// any entry counts, entries without a terminator. An accepted state must have the announced
// length, at least one active entry, and an id that lies inside the first entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/zema/ulvo/smartnic_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    std::string why;
    const std::string active = zem::zema::ParseFailoverStateActive(size == 0 ? nullptr : data, size, why);
    if (!why.empty()) {
        if (!active.empty()) std::abort();
        return 0;
    }
    if (size < 2 || data[0] == 0) std::abort();
    if (size != 2 + 128 * (size_t{data[0]} + data[1])) std::abort();
    if (active.size() > 128 || active.find('\0') != std::string::npos) std::abort();
    if (active != std::string(reinterpret_cast<const char*>(data) + 2, active.size())) std::abort();
    return 0;
}
