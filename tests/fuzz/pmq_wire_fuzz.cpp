// The message-queue wire decoders over arbitrary frame bodies: the first byte picks the
// decoder, the rest is the body. Whatever decodes must encode back to a body that decodes
// to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/pmq/wire_format.h"

using namespace zem::pmq;

// The first byte modulo 6 makes the choice, so 9 gives 3, the inject decoder. Choices 0 to 3
// decode, encode and decode again, and abort on a difference; 4 and 5 have nothing to compare and
// only run the decoders. A body that the first decode refuses is a normal outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t which = data[0] % 6;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string error;
    switch (which) {
        case 0: {
            Record r;
            if (DecodeRecordBody(body, &r, &error)) {
                Record again;
                // Values are compared, not bytes, so a body may encode back to different bytes as
                // long as it decodes to an equal record. A refused second decode aborts before the
                // comparison is reached.
                if (!DecodeRecordBody(EncodeRecordBody(r), &again, &error) || !(again == r)) abort();
            }
            break;
        }
        case 1: {
            Hello h;
            if (DecodeHello(body, &h, &error)) {
                Hello again;
                // Hello is compared field by field, so a field added to it goes unchecked until it
                // is listed here.
                if (!DecodeHello(EncodeHello(h), &again, &error) || again.appType != h.appType ||
                    again.clientName != h.clientName || again.clientFlag != h.clientFlag)
                    abort();
            }
            break;
        }
        case 2: {
            SentRecord s;
            if (DecodeSent(body, &s, &error)) {
                SentRecord again;
                if (!DecodeSent(EncodeSent(s), &again, &error) || !(again.record == s.record)) abort();
            }
            break;
        }
        case 3: {
            std::string appType;
            Record r;
            if (DecodeInject(body, &appType, &r, &error)) {
                std::string appAgain;
                Record again;
                // The app type is decoded beside the record, not into it, so both need comparing.
                if (!DecodeInject(EncodeInject(appType, r), &appAgain, &again, &error) ||
                    appAgain != appType || !(again == r))
                    abort();
            }
            break;
        }
        case 4: {
            std::vector<ClientInfo> clients;
            // Results are ignored here: each of the three decoders gets the same body, whatever
            // the one before it made of it.
            DecodeClients(body, &clients);
            std::string text;
            DecodeText(body, &text);
            int32_t v = 0;
            DecodeInt(body, &v);
            break;
        }
        default:
            IsValidBsonDocument(body.data(), body.size());
            break;
    }
    return 0;
}
