// Hands arbitrary text to the parsers of the helper's replies to "GetTzToDvsMapping()" and
// "GetVifUuidsForFetchingSiteConfig()".
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "app/zema/ulvo/port_ops_manager.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    const std::string reply(reinterpret_cast<const char*>(data), size);
    std::map<std::string, zem::zema::PortOpsManager::HostSwitchInfo> tz;
    zem::zema::PortOpsManager::ParseTzToDvsReply(reply, tz);
    std::map<std::string, zem::zema::PortOpsManager::SiteConfigEntry> site;
    zem::zema::PortOpsManager::ParseSiteConfigReply(reply, site);
    return 0;
}
