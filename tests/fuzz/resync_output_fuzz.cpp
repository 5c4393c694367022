// Hands arbitrary bytes to the resync script's output parser: items separated by ",", fields by
// "|", any count of either, empty fields and items, words other than attach and detach.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/zema/ulvo/resync_thread.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    const std::string output(reinterpret_cast<const char*>(data), size);
    zem::zema::ResyncItems items;
    size_t asked = 0;
    zem::zema::ParseResyncOutput(
        output, [&] { return ++asked > 1000; },
        [](const std::string& key, const std::string&) { return key.size() % 7 == 3; }, items);
    for (const auto& a : items.attach) (void)a.ToString();
    for (const auto& d : items.detach) (void)d.ToString();
    return 0;
}
