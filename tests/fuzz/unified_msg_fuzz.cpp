// Converts a record with an arbitrary header type name, correlation id and payload to the RPC
// envelope: any bytes must give a result or a clean refusal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/logger.h"
#include "proto/messaging.pb.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/unified_msg.h"

namespace {

using tarvex::zem::messaging::GenericUnifiedMsg;
using tarvex::zem::messaging::RawPayloadMsg;

// Stands in for the application's message factory; the type name alone decides which objects it
// hands out, and it keeps no pointer to them.
class Factory : public zem::VekClientMessageFactory {
  public:
    google::protobuf::Message* GetHostUnifiedMsg(const std::string& t) override { return GetMpUnifiedMsg(t); }
    google::protobuf::Message* GetMpUnifiedMsg(const std::string& t) override {
        if (t == "raw") return new RawPayloadMsg;
        return new GenericUnifiedMsg;
    }
    google::protobuf::Message* GetRequestMsg(google::protobuf::Message* unified,
                                             const std::string& t) override {
        // The result is the envelope itself or a part inside it, never a separate allocation, so
        // it lives no longer than `unified`. The cast holds because every type but "raw" is
        // created as a GenericUnifiedMsg.
        if (t == "raw") return unified;
        if (t == "ctrl") return static_cast<GenericUnifiedMsg*>(unified)->mutable_ctrl_headers();
        if (t == "generic") return unified;
        return nullptr;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    if (size < 2) return 0;
    static const char* const kTypes[] = {"raw", "ctrl", "generic", "none"};
    const std::string type = kTypes[data[0] % 4];
    // Capped at the bytes left after the two selector bytes: with size 10, a second byte of 47
    // gives 8 and an empty payload, while 50 gives 2.
    const size_t idLen = data[1] % 48 < size - 2 ? data[1] % 48 : size - 2;
    std::string id(reinterpret_cast<const char*>(data + 2), idLen);
    std::string payload(reinterpret_cast<const char*>(data + 2 + idLen), size - 2 - idLen);

    zem::bsonlegacy::bson header{};
    zem::bsonlegacy::bson_init(&header);
    zem::bsonlegacy::bson_append_string(&header, "__TypeId__", type.c_str());
    // Passed as a C string, so the header's id ends at the first zero byte, while `id` itself
    // keeps them all.
    zem::bsonlegacy::bson_append_string(&header, "amqp_correlationId", id.c_str());
    zem::bsonlegacy::bson_finish(&header);
    pmqClientMessage msg{};
    // A first byte of 0x21 gives type "ctrl", messageType 2 and a true last argument below.
    msg.messageType = data[0] >> 4;
    // `msg` only borrows the header and payload, so both must outlive the calls below.
    msg.amqpHeader = &header;
    msg.amqpPayload = payload.data();
    msg.amqpPayloadLen = payload.size();

    Factory factory;
    GenericUnifiedMsg out;
    // `cid` is a copy, so the second conversion still gets the id as cut from the input.
    std::string cid = id, typeName;
    zem::GetGenericUnifiedMsg("fuzz", factory, out, msg, cid, typeName, (data[0] & 1) != 0);
    GenericUnifiedMsg sn;
    zem::GetGenericUnifiedMsgForSN("fuzz", factory, sn, msg, id, typeName);
    pmqClientMessage skeleton{};
    if (zem::PopulateObserverPmqMsg("fuzz", skeleton, msg)) zem::FreeObserverPmqMsg(skeleton);
    zem::bsonlegacy::bson_destroy(&header);
    return 0;
}
