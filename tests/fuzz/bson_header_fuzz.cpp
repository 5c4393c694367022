// Walks arbitrary bytes as a message header: the lookup must report malformed input and never
// read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vekclient/message/bson_header.h"
#include "vekclient/message/legacy_bson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly-sized copy, so a read past the end is caught.
    std::vector<uint8_t> buf(data, data + size);
    const uint8_t* p = buf.empty() ? nullptr : buf.data();
    for (const char* key : {"__TypeId__", "amqp_correlationId", "a", ""}) {
        const char* value = nullptr;
        if (zem::FindStringInBsonDocument(p, buf.size(), key, &value) == zem::BsonLookup::kFound) {
            volatile size_t n = std::strlen(value);
            (void)n;
        }
    }
    zem::bsonlegacy::bson_iterator it;
    if (zem::bsonlegacy::bson_iterator_from_data(&it, p, buf.size())) {
        while (zem::bsonlegacy::bson_iterator_next(&it) != zem::bsonlegacy::BSON_EOO) {
            volatile size_t n = std::strlen(zem::bsonlegacy::bson_iterator_key(&it)) +
                                std::strlen(zem::bsonlegacy::bson_iterator_string(&it));
            (void)n;
            (void)zem::bsonlegacy::bson_iterator_long(&it);
        }
    }
    return 0;
}
