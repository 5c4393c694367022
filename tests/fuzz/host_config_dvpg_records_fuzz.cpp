// Hands arbitrary text to the reading of the helper's list of VMs on distributed port groups
// (";" records of six "|" fields). Only six-field records become move entries, each naming its
// switch; every other record is skipped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/zema/ulvo/host_config_migration.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    if (size > 65536) return 0;
    const std::string reply(reinterpret_cast<const char*>(data), size);
    tarvex::zem::switching::HostConfigMsg msg;
    msg.set_transport_node_id("tn1");
    const int records = zem::zema::AddDvpgVmRecords(reply, msg);
    const int added = msg.ulvo_if_migration().to_logical_switch_size();
    if (added > records || records < 0) std::abort();
    for (const auto& e : msg.ulvo_if_migration().to_logical_switch()) {
        if (!e.has_host_switch_id() || !e.has_pendo_path()) std::abort();
        if (e.host_switch_id().find('|') != std::string::npos ||
            e.pendo_path().find(';') != std::string::npos)
            std::abort();
    }
    return 0;
}
