#include "vekclient/message/outbound_header.h"

#include <cstdlib>

namespace zem {

bsonlegacy::bson* NewOutboundHeader(std::initializer_list<std::pair<const char*, const char*>> elements) {
    auto* header = static_cast<bsonlegacy::bson*>(std::calloc(1, sizeof(bsonlegacy::bson)));
    if (header == nullptr) return nullptr;
    bool ok = bsonlegacy::bson_init(header) == bsonlegacy::BSON_OK;
    for (const auto& [key, value] : elements) {
        if (ok && value != nullptr)
            ok = bsonlegacy::bson_append_string(header, key, value) == bsonlegacy::BSON_OK;
    }
    if (ok) ok = bsonlegacy::bson_finish(header) == bsonlegacy::BSON_OK;
    if (!ok) {
        FreeOutboundHeader(header);
        return nullptr;
    }
    return header;
}

void FreeOutboundHeader(void* header) {
    if (header == nullptr) return;
    auto* bson = static_cast<bsonlegacy::bson*>(header);
    bsonlegacy::bson_destroy(bson);
    std::free(bson);
}

}  // namespace zem
