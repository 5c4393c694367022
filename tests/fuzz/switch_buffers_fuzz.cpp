// Hands arbitrary bytes to the readers of the switch library's buffers: the port list, the
// stored teaming and the LACP list. Each must stay within the bytes it was given, whatever the
// counts inside claim.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/zema/ulvo/config_ops_manager.h"
#include "app/zema/ulvo/port_ops_manager.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    // An exact-size copy, so that any read past the end is caught.
    void* copy = malloc(size == 0 ? 1 : size);
    if (size > 0) memcpy(copy, data, size);
    zem::zema::ParsePortList(copy, static_cast<uint32_t>(size), "dvs");
    std::vector<std::string> active, standby, names;
    uint32_t loadBalance = 0;
    zem::zema::ConfigOpsManager::ParseVSTeamPolicy(copy, size, active, standby, loadBalance);
    zem::zema::ConfigOpsManager::ParseLacpNames(copy, size, names);
    free(copy);
    return 0;
}
