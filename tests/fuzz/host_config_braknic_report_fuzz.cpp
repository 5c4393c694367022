// Hands arbitrary text to the reading of the host's kernel-NIC report ("ok|" then "|" pieces of
// seven or eight "," fields). Every kept piece has eight fields; a record has a type tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/zema/ulvo/host_config_migration.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    if (size > 65536) return 0;
    const std::string reply(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::vector<std::string>> reported;
    zem::zema::BrakRecordMap records;
    const bool ok = zem::zema::ParseBraknicReport(reply, reported, records);
    if (ok != (reply.rfind("ok|", 0) == 0)) std::abort();
    for (const auto& [name, fields] : reported) {
        if (fields.size() != 8 || fields[0] != name) std::abort();
    }
    for (const auto& [name, record] : records) {
        if (record.typeTag.empty() || reported.count(name) == 0 || record.entry != nullptr) std::abort();
    }
    return 0;
}
