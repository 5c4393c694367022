// Hands arbitrary bytes to the runtime vNIC-update socket's parser as one message body: not a
// VifMsg, a VifMsg with any operation and any number of attachment entries, texts with or
// without the switch-qualified port's ":" parts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/zema/ulvo/vif_dvport_thread.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    const std::string body(reinterpret_cast<const char*>(data), size);
    for (const auto& request : zem::zema::ParseVifDvportBody(body)) (void)request->ToString();
    return 0;
}
