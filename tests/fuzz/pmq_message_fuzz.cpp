// Hands arbitrary records to the messaging client's delivery dispatcher, as the message-queue
// library lays them out from the daemon's frames: any record must be delivered, dropped with a
// logged error, or change the connection state, and never read outside what it owns. The first
// byte picks the target (the record's own app type, a feature client or the sample client), the
// relay flag and the node persona; the rest is one record body of the daemon's wire format.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_types.hpp>

#include "framework/logger.h"
#include "platform/pmq/message_codec.h"
#include "platform/pmq/wire_format.h"
#include "platform/runtime/asio_zem_provider.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/bson_header.h"
#include "vekclient/sample/sample_client.h"

namespace {

constexpr const char* kFeature = "SwitchingVertical";
constexpr const char* kSample = "CustomerVertical";

void DropLine(int, const char*) {}

volatile size_t g_sink = 0;

// Reads every field the record offers, the way a feature does.
void Consume(pmqClientMessage* msg) {
    size_t sink = 0;
    for (const char* s : {msg->appType, msg->appId, msg->amqpRoutingKey, msg->amqpContentType}) {
        if (s != nullptr) sink += std::char_traits<char>::length(s);
    }
    for (uint64_t i = 0; msg->amqpPayload != nullptr && i < msg->amqpPayloadLen; ++i)
        sink += msg->amqpPayload[i];
    if (msg->amqpHeader != nullptr) {
        const auto* b = static_cast<const unsigned char*>(msg->amqpHeader);
        const size_t len = b[0] | b[1] << 8 | b[2] << 16 | static_cast<size_t>(b[3]) << 24;
        const char* value = nullptr;
        if (zem::FindStringInBsonDocument(msg->amqpHeader, len, "amqp_correlationId", &value) ==
            zem::BsonLookup::kFound) {
            sink += std::char_traits<char>::length(value);
        }
    }
    g_sink = sink;
}

struct Rig {
    boost::property_tree::ptree config;
    zem::AsioZemProvider provider;
    std::ostringstream out;
    std::istringstream in;
    zem::Korvel::SampleClient sample;

    Rig() : provider(Config(), "fuzz"), sample(&provider, in, out) {
        zem::Logger::SetSyslogFunction(&DropLine);
        zem::Logger::logLevel = zem::LOG_LEVEL_TRACE;  // every envelope line and the payload dump
        zem::ResetVekClientRegistryForTest(3);
        zem::RegisterVekClient(provider, &Consume, kFeature, "fuzz", 1, zem::kVekLegacyAgentPort, 30000000,
                               5000000, nullptr);
        zem::RegisterVekClient(
            provider, [this](pmqClientMessage* m) { sample.OnMessage(m); }, kSample, "fuzz", 1,
            zem::kVekLegacyAgentPort, 30000000, 5000000, nullptr);
        boost::unique_lock<boost::shared_mutex> lock(zem::VekClientRegistryLock);
        zem::SNVekClientRegistry[kFeature] = zem::VekClientRegistry[kFeature];
        zem::SNHostVekClientRegistry[kFeature] = zem::VekClientRegistry[kFeature];
    }
    static boost::property_tree::ptree Config() {
        boost::property_tree::ptree c;
        c.put("provider.manual_clock", true);  // a close arms a reconnect that never fires
        return c;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = new Rig;
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    zem::pmq::Record record;
    std::string error;
    if (!zem::pmq::DecodeRecordBody(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), &record,
                                    &error)) {
        return 0;
    }
    switch (flags & 3) {
        case 1:
            record.appType = kFeature;
            break;
        case 2:
            record.appType = kSample;
            break;
        default:
            break;
    }
    const bool forSN = (flags & 4) != 0;
    zem::NodePersona = 1 + (flags >> 3) % 3;
    pmqClientMessage msg;
    if (!zem::pmq::BuildDeliveredMessage(record, record.cookieId, kFeature, &msg)) return 0;
    auto client = zem::GetVekClient(record.appType ? *record.appType : kFeature);
    if (!client) client = zem::GetVekClient(kFeature);
    client->OnPmqMessage(&msg, forSN);
    rig->out.str(std::string());
    return 0;
}
