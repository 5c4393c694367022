// Hands arbitrary text to the reading of a failed kernel-NIC move's reply: short replies, replies
// without "|", a "|" anywhere, empty names. The list must come only from positions 13 up to the
// first "|", and the message from what follows it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/zema/ulvo/host_config_migration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string reply(reinterpret_cast<const char*>(data), size);
    std::string list;
    std::vector<std::string> vteps;
    std::string message;
    const bool any = zem::zema::ParseFailedMoveReply(reply, list, vteps, message);
    const size_t bar = reply.find('|');
    if (any != !vteps.empty()) std::abort();
    if (message != (bar == std::string::npos ? reply : reply.substr(bar + 1))) std::abort();
    for (const std::string& v : vteps) {
        if (v.empty() || v.find(',') != std::string::npos || v.find('|') != std::string::npos) std::abort();
    }
    if (any && reply.compare(13, list.size(), list) != 0) std::abort();
    return 0;
}
