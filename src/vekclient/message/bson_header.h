// Lookups in a message header. The outbound header is a legacy BSON object (`bsonlegacy::bson`);
// the inbound one is raw document bytes. Results point into the header and live as long as it.
// Pure functions: safe on any thread for headers nobody is changing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"

namespace zem {

enum class BsonLookup { kFound, kAbsent, kMalformed };

// Finds the first string element whose key equals `key` in the raw document at `data`, reading at
// most `size` bytes. kFound stores the value (pointing into `data`) in *value; kAbsent when the
// walk ends without a match; kMalformed when the document's length or an element before any match
// does not fit. Never reads outside [data, data + size).
BsonLookup FindStringInBsonDocument(const void* data, size_t size, const char* key, const char** value);

// The string element `key` of a delivered message's header (raw document bytes, bounded by the
// document's own length); null when the message has no header, the element is absent or the
// document is malformed.
const char* InboundHeaderString(const pmqClientMessage* msg, const char* key);

// The value of the first string element of `header` whose key equals `key`; elements of other
// types with that key are skipped. Null when `header` is null (logged at INFO with `appType`),
// not started, or holds no such element.
const char* GetStringObjectFromBson(const std::string& appType, const bsonlegacy::bson* header,
                                    const char* key);

}  // namespace zem
