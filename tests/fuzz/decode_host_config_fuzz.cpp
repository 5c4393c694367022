// A realised host configuration of any bytes, as another writer of the local database may store
// it: decoding it (addresses, masks, enumerations, profiles and the stored header walked with a
// bound) must never crash; bytes that are no such message are tried as the stored header alone.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/zema/tarndb/tarndb_codecs.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    tarvex::zem::tarndb::RealizedHostConfigMsg realized;
    if (!realized.ParseFromString(bytes)) {
        realized.Clear();
        realized.mutable_header()->set_raw_header(bytes);
    }
    tarvex::zem::switching::HostConfigMsg target;
    std::string correlationId, replyTo;
    const int result = zem::zema::DecodeHostConfigMsg(realized, target, correlationId, replyTo);
    if (result != 0 && result != -1) std::abort();
    // What decodes must encode again.
    if (target.has_transport_node_id()) {
        tarvex::zem::tarndb::HostConfigMsg stored;
        zem::zema::EncodeHostConfigMsg(target, stored);
    }
    return 0;
}
