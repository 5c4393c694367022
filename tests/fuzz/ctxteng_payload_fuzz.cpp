// The payloads of the context messages: any bytes under any of the engine's payload type names
// (and a name of none) parse into their message or give null; what parses serialises again.
#include <cstdint>
#include <memory>
#include <string>

#include "app/ctxteng/ctxt_msg.h"
#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    static const char* const kTypes[] = {Ctxt::kHealthStatusMsgType,
                                         Ctxt::kHealthStatusAckMsgType,
                                         Ctxt::kLoginLogoffEventMsgType,
                                         Ctxt::kLoginLogoffEventAckMsgType,
                                         Ctxt::kIdsEventInfoMsgType,
                                         Ctxt::kIdsPcapInfoMsgType,
                                         "com.tarvex.zem.context.ids.PcapInfoMsg"};
    if (size == 0) return 0;
    const char* type = kTypes[data[0] % 7];
    Ctxt::CtxtMsg msg;
    msg.SetPayloadType(type);
    msg.SetPayloadBytes(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    // A length the message claims beyond its bytes is not read.
    msg.SetPayloadLen((data[0] & 0x80) ? size + 1000 : size - 1);
    auto parsed = msg.DeserializePayload(type);
    msg.SetPayload(parsed);
    std::string out;
    if (parsed) msg.SerializePayload(&out);
    msg.ReleasePayload();
    return 0;
}
