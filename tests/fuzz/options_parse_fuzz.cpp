// The "zema.json" parse on arbitrary text: it never crashes, and a parse that succeeds leaves a
// record whose three rules hold.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/zema/common/options.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    const std::string text(reinterpret_cast<const char*>(data), size);
    zem::zema::ZemaOptionsData record;
    if (zem::zema::ParseOptionsText(text, "fuzz.json", record) != 0) return 0;
    const zem::zema::ZemaOptions& z = record.zema;
    if (z.lsIncomingWaitInBatch > z.lsAckBatchInterval) std::abort();
    if (z.lsMsgIncomingWaitInBatch > z.lsMsgBatchInterval) std::abort();
    if (record.lumo.opaqueNetworkApplyMax < 1 || record.lumo.opaqueNetworkDeleteMax < 1) std::abort();
    return 0;
}
