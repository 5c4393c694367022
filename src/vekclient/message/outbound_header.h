// The header of a message that a feature builds and sends: a finished legacy BSON object holding
// string elements in the order given. The feature owns it and frees it with FreeOutboundHeader
// once VekClient::SendMsg has returned. Pure functions: safe on any thread.
#pragma once

#include <initializer_list>
#include <utility>

#include "vekclient/message/legacy_bson.h"

namespace zem {

// A new finished header of the (key, value) string elements; a null value leaves its element
// out. Null when the object cannot be allocated or built.
bsonlegacy::bson* NewOutboundHeader(std::initializer_list<std::pair<const char*, const char*>> elements);

// Frees a header made by NewOutboundHeader (null is allowed).
void FreeOutboundHeader(void* header);

}  // namespace zem
