// The controller-list application's receive callback on any message the messaging client could
// deliver: any message type and cookie, a header built from the input's texts (type name,
// correlation id, reply-to, session and message ids) or the input's own bytes as the header
// document, and any payload. A controller list that parses is handed on and, with no controller
// thread running, dropped. Nothing may crash, leak or read outside the header or payload.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/zema/core/controller_list_app.h"
#include "framework/logger.h"
#include "vekclient/message/legacy_bson.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    if (size < 3) return 0;
    static zem::Korvel::ControllerListApp* app = zem::Korvel::ControllerListApp::GetInstance(nullptr);
    const int32_t messageType = data[0] % 16;
    const int32_t cookie = static_cast<int8_t>(data[1]) % 3;
    const uint8_t shape = data[2];
    data += 3;
    size -= 3;

    zem::bsonlegacy::bson built{};
    std::vector<char> raw;
    const char* header = nullptr;
    if (shape % 4 == 3) {
        // The header document is the next bytes as they are, its length field made to fit them
        // (the document bounds every lookup), then a terminating zero.
        const size_t n = std::min<size_t>(size, 256);
        raw.assign(4, 0);
        raw.insert(raw.end(), data, data + n);
        raw.push_back(0);
        const uint32_t total = static_cast<uint32_t>(raw.size());
        std::memcpy(raw.data(), &total, sizeof(total));
        data += n;
        size -= n;
        header = raw.data();
    } else if (shape % 4 != 2) {
        const std::string typeName =
            shape % 4 == 0 ? std::string(zem::Korvel::kMpLcpMsgType) : Take(data, size);
        zem::bsonlegacy::bson_init(&built);
        zem::bsonlegacy::bson_append_string(&built, "__TypeId__", typeName.c_str());
        for (const char* key : {"amqp_correlationId", "amqp_replyTo", "session-id", "amqp-message-id"}) {
            const std::string value = Take(data, size);
            if (!value.empty() && value[0] == 'L') {
                zem::bsonlegacy::bson_append_long(&built, key, static_cast<int64_t>(value.size()));
            } else {
                zem::bsonlegacy::bson_append_string(&built, key, value.c_str());
            }
        }
        zem::bsonlegacy::bson_finish(&built);
        header = zem::bsonlegacy::bson_data(&built);
    }
    // An exactly-sized copy, so a read past the payload's end is caught.
    std::vector<char> payload(data, data + size);

    pmqClientMessage msg{};
    msg.messageType = messageType;
    msg.cookieId = cookie;
    msg.amqpHeader = const_cast<char*>(header);
    msg.amqpPayload = payload.empty() ? nullptr : payload.data();
    msg.amqpPayloadLen = payload.size();
    app->ControllerListAppRxCallback(&msg);
    zem::bsonlegacy::bson_destroy(&built);
    return 0;
}
