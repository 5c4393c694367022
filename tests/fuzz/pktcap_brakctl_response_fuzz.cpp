// A response body of the kernel-control proxy helper: decoded, and its "response" read as a
// world list. Bad text or members are refused with a line, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/pktcap/brakctl_proxy.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using zem::Korvel::BrakctlProxy;
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    const std::string body(reinterpret_cast<const char*>(data), size);
    int status = 0;
    std::string error;
    boost::property_tree::ptree response;
    if (BrakctlProxy::DecodeResponse(body, &status, &error, &response) != 0) return 0;
    std::vector<zem::Korvel::WorldInfo> worlds;
    if (BrakctlProxy::ParseWorlds(response, &worlds) != 0 && !worlds.empty()) __builtin_trap();
    return 0;
}
