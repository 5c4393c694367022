// Feeds arbitrary collector payloads to the alarms provider's receive path (OnMessage): the
// first byte picks the messaging-client message type, the rest is the payload; the header
// carries a fixed correlation id. Answers go to a send hook that only checks they parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/alarmsprovider/alarms_provider.h"
#include "vekclient/message/legacy_bson.h"

namespace {

zem::Korvel::AlarmsProvider& Provider() {
    static zem::AsioZemProvider* provider = new zem::AsioZemProvider();
    static zem::Korvel::AlarmsProvider* alarms = [] {
        zem::Korvel::AlarmsProvider::Options options;
        options.messaging = false;
        options.identity.nodeTypeFile = "/nonexistent";
        options.identity.dpuListCommand = "true";
        options.identity.tnUuid = [] { return std::string("0a0b0c0d-0000-4000-8000-000000000001"); };
        options.communicator.endpoint = "tcp://127.0.0.1:0";
        options.communicator.persona = 3;
        options.database.customizationsFile = "/nonexistent/event_customizations.json";
        options.database.clientType = 1;
        options.nodeType = 0;
        options.send = [](pmqClientMessage* msg) {
            tarvex::zem::monitoring::CollectorMpMsg out;
            if (!out.ParseFromArray(msg->amqpPayload, static_cast<int>(msg->amqpPayloadLen))) abort();
            return 0;
        };
        return new zem::Korvel::AlarmsProvider(*provider, nullptr, nullptr, options);
    }();
    return *alarms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const int kTypes[] = {2, 5, 8, 9, 3, 13};
    zem::bsonlegacy::bson header;
    zem::bsonlegacy::bson_init(&header);
    zem::bsonlegacy::bson_append_string(&header, "amqp_correlationId",
                                        "11111111-2222-4333-8444-555555555555");
    zem::bsonlegacy::bson_finish(&header);
    std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    pmqClientMessage msg{};
    msg.messageType = kTypes[data[0] % 6];
    msg.amqpHeader = const_cast<char*>(zem::bsonlegacy::bson_data(&header));
    msg.amqpPayload = payload.data();
    msg.amqpPayloadLen = payload.size();
    Provider().OnMessage(&msg);
    zem::bsonlegacy::bson_destroy(&header);
    return 0;
}
