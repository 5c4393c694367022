// Conversion between the library's C record (pmqClientMessage) and the record that travels on the
// wire. Outbound records are checked before anything is written; inbound ones become one malloc'd
// block that the receiver frees. Plain functions: safe on any thread.
#pragma once

#include <string>

#include "platform/pmq/pmq_client.h"
#include "platform/pmq/wire_format.h"

namespace zem::pmq {

// How the library reads the legacy BSON object of an outbound header: its first member points to
// the document bytes (the legacy object's layout). The BSON layer must keep that member first.
struct LegacyBsonView {
    const char* data;
};

// Fills `out` from an application's record. Returns 0, or PMQ_CLIENT_INVALID_BSON (header object
// without a well-formed document), PMQ_CLIENT_BAD_PAYLOAD (length without payload) or
// PMQ_CLIENT_INVALID_LEN (a text or the payload over the wire limits).
int RecordFromMessage(const pmqClientMessage& msg, Record* out);

// Lays `record` out in one malloc'd block and points `out` into it (out->rxBuffer is the block).
// `cookie` replaces the record's cookie; a record without app type gets `appType`. False when
// memory is short (nothing is allocated then).
bool BuildDeliveredMessage(const Record& record, int cookie, const std::string& appType,
                           pmqClientMessage* out);

}  // namespace zem::pmq
