#include "vekclient/message/bson_header.h"

#include <cstring>

#include "vekclient/message/vek_log.h"

namespace zem {

namespace {

// Walks `it` to the first string element named `key`.
const char* WalkForString(bsonlegacy::bson_iterator* it, const char* key) {
    while (bsonlegacy::bson_iterator_next(it) != bsonlegacy::BSON_EOO) {
        if (bsonlegacy::bson_iterator_type(it) == bsonlegacy::BSON_STRING &&
            std::strcmp(bsonlegacy::bson_iterator_key(it), key) == 0) {
            return bsonlegacy::bson_iterator_string(it);
        }
    }
    return nullptr;
}

}  // namespace

const char* InboundHeaderString(const pmqClientMessage* msg, const char* key) {
    if (msg == nullptr || msg->amqpHeader == nullptr) return nullptr;
    const auto* b = static_cast<const unsigned char*>(msg->amqpHeader);
    const uint32_t len = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    const char* value = nullptr;
    return FindStringInBsonDocument(msg->amqpHeader, len, key, &value) == BsonLookup::kFound ? value
                                                                                             : nullptr;
}

BsonLookup FindStringInBsonDocument(const void* data, size_t size, const char* key, const char** value) {
    if (key == nullptr) return BsonLookup::kAbsent;
    bsonlegacy::bson_iterator it;
    if (!bsonlegacy::bson_iterator_from_data(&it, data, size)) return BsonLookup::kMalformed;
    const char* found = WalkForString(&it, key);
    if (found != nullptr) {
        if (value != nullptr) *value = found;
        return BsonLookup::kFound;
    }
    return bsonlegacy::bson_iterator_corrupt(&it) ? BsonLookup::kMalformed : BsonLookup::kAbsent;
}

const char* GetStringObjectFromBson(const std::string& appType, const bsonlegacy::bson* header,
                                    const char* key) {
    const char* k = key != nullptr ? key : "";
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] VekClientAppSpecific GetStringObjectFromBson (%s)", appType.c_str(), k);
    if (header == nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClientAppSpecific GetStringObjectFromBson Null Bson (%s)", appType.c_str(), k);
        return nullptr;
    }
    if (key == nullptr) return nullptr;
    bsonlegacy::bson_iterator it;
    bsonlegacy::bson_iterator_init(&it, header);
    const char* found = WalkForString(&it, key);
    if (found != nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] VekClientAppSpecific GetStringObjectFromBson key (%s) value (%s)", appType.c_str(), k,
                 found);
    }
    return found;
}

}  // namespace zem
