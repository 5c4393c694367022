// The host-switch agent's receive callback on any message the messaging client could deliver:
// any message type, a header document with any type name, correlation id and reply-to, and any
// payload bytes, which every row of the dispatch table parses. Nothing may crash or leak; the
// task factories are empty, so nothing is queued.
#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "app/zema/core/zema_app.h"
#include "framework/logger.h"
#include "platform/snutil/sn_util.h"
#include "vekclient/message/legacy_bson.h"

namespace {

const char* const kTypes[] = {
    "LogicalSwitchMsg",
    "LogicalSwitchBulkMsg",
    "VifMsg",
    "HostConfigMsg",
    "MaintenanceModeConfigMsg",
    "ChecksumMsg",
    "TransportNodeJobMsg",
    "HostProfileMsg",
    "TransportNodeHostSwitchesMigrationMsg",
    "VTEPRecoveryRequestMsg",
    "VTEPAdminStateMgmtRequestMsg",
    "VtepIPSyncMsg",
};

// The next text of the input: a length byte, then up to that many bytes.
std::string Take(const uint8_t*& data, size_t& size) {
    if (size == 0) return std::string();
    size_t n = data[0] % 48;
    ++data;
    --size;
    if (n > size) n = size;
    std::string text(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return text;
}

zem::Korvel::ZemaApp& App() {
    static zem::AsioZemProvider provider{boost::property_tree::ptree(), "fuzz-zema-rx"};
    static zem::Korvel::ZemaApp* app = [] {
        zem::Logger::logLevel = 0;
        zem::Korvel::ZemaApp* a = zem::Korvel::ZemaApp::CreateInstance(&provider, nullptr);
        // On a SmartNIC the replies go without waiting for a connection that never comes.
        a->persona = SNUtil::kPersonaSmartNIC;
        return a;
    }();
    return *app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int32_t messageType = data[0] % 16;
    const uint8_t typeChoice = data[1];
    data += 2;
    size -= 2;
    std::string typeName;
    if (typeChoice < 2 * sizeof(kTypes) / sizeof(kTypes[0])) {
        typeName = std::string("com.tarvex.zem.switching.") +
                   kTypes[typeChoice % (sizeof(kTypes) / sizeof(kTypes[0]))];
    } else {
        typeName = Take(data, size);
    }
    const std::string correlation = Take(data, size);
    const std::string replyTo = Take(data, size);
    std::string payload(reinterpret_cast<const char*>(data), size);

    zem::bsonlegacy::bson header{};
    zem::bsonlegacy::bson_init(&header);
    zem::bsonlegacy::bson_append_string(&header, "__TypeId__", typeName.c_str());
    zem::bsonlegacy::bson_append_string(&header, "amqp_correlationId", correlation.c_str());
    zem::bsonlegacy::bson_append_string(&header, "amqp_replyTo", replyTo.c_str());
    zem::bsonlegacy::bson_finish(&header);

    pmqClientMessage msg{};
    msg.messageType = messageType;
    msg.cookieId = -1;
    msg.amqpHeader = const_cast<char*>(zem::bsonlegacy::bson_data(&header));
    msg.amqpPayload = payload.empty() ? nullptr : payload.data();
    msg.amqpPayloadLen = payload.size();
    App().ZemaAppRxCallback(&msg);
    zem::bsonlegacy::bson_destroy(&header);
    return 0;
}
