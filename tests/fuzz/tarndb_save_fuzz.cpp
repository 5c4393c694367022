// A received manager message of any bytes saved to the local database: the first byte picks the
// type (host configuration, controller list, other), two more the header bytes received, then the
// header document and the payload. Parsing, encoding and the header copy must never crash, read
// outside what was received or report anything but 0 or -1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/zema/tarndb/tarndb_handler.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static boost::intrusive_ptr<zem::zema::TarnDbHandler> handler = [] {
        zem::Logger::logLevel = 0;
        return boost::intrusive_ptr<zem::zema::TarnDbHandler>(new zem::zema::TarnDbHandler(nullptr, nullptr));
    }();
    if (size < 3) return 0;
    static const char* const kTypes[] = {
        "com.tarvex.zem.switching.HostConfigMsg", "com.tarvex.zem.config.MpLcpMsg",
        "com.tarvex.zem.switching.MaintenanceModeConfigMsg", "com.tarvex.zem.switching.VifMsg"};
    zem::zema::SavedMessage record;
    record.typeName = kTypes[data[0] % 4];
    size_t headerLen = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
    data += 3;
    size -= 3;
    if (headerLen > size) headerLen = size;
    // Copies of exactly the bytes received, so that a read beyond them is seen.
    std::string header(reinterpret_cast<const char*>(data), headerLen);
    std::string payload(reinterpret_cast<const char*>(data) + headerLen, size - headerLen);
    char* headerCopy = headerLen ? static_cast<char*>(std::malloc(headerLen)) : nullptr;
    if (headerCopy) std::memcpy(headerCopy, header.data(), headerLen);
    char* payloadCopy = static_cast<char*>(std::malloc(payload.size() + 1));
    std::memcpy(payloadCopy, payload.data(), payload.size());
    record.header = headerCopy;
    record.headerLen = headerLen;
    record.payload = payloadCopy;
    record.payloadLen = static_cast<int64_t>(payload.size());
    const int result = handler->SaveMessageToDb(&record);
    if (result != 0 && result != -1) std::abort();
    std::free(headerCopy);
    std::free(payloadCopy);
    return 0;
}
