// Ctxt::KiralClient::CutIntoRecords: hands a batch message's repeated entries on as messages of
// at most a given serialised size, each entry whole in one of them. The IDS engine cuts its
// Kafka batches and its capture messages to the management plane with it, the aggregator its
// context of every VM. Header-only; no state.
#pragma once

#include <google/protobuf/io/coded_stream.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "framework/logger.h"

namespace Ctxt::KiralClient {

// Hands `whole`'s entries to `send` as messages of at most `limit` serialised bytes each (0: no
// limit known), in their order, each with `whole`'s other fields: one message, `whole` itself,
// when it fits. An entry too large for a message of its own goes to `tooLarge` with its size,
// and the others go on. `entries` gives a message's entries, of field number `field`, held
// directly in the message or one message deeper (`nested`: then that message's length grows
// with the entries, up to 4 bytes more than an empty one, which a message keeps room for).
// `whole` is left without its entries when it was cut.
template <typename Msg, typename Entries, typename Send, typename TooLarge>
void CutIntoRecords(Msg* whole, int field, size_t limit, Entries entries, Send send, TooLarge tooLarge,
                    bool nested = false) {
    namespace io = google::protobuf::io;
    const size_t bytes = whole->ByteSizeLong();
    if (limit == 0 || bytes <= limit) {
        send(whole);
        return;
    }
    auto* all = entries(whole);
    const int count = all->size();
    using Entry = std::remove_pointer_t<decltype(all->Mutable(0))>;
    std::vector<Entry*> taken(static_cast<size_t>(count));
    all->ExtractSubrange(0, count, taken.data());  // `whole` keeps only its other fields
    const size_t header = whole->ByteSizeLong() + (nested ? 4 : 0);
    const size_t tag = io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(field) << 3);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, "ctxteng")
        .put("Batch of %d entries, %zu bytes, cut into messages of at most %zu bytes", count, bytes, limit);
    Msg record(*whole);
    size_t recordBytes = header;
    for (Entry* raw : taken) {
        std::unique_ptr<Entry> entry(raw);
        const size_t size = entry->ByteSizeLong();
        const size_t cost = tag + io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(size)) + size;
        if (header + cost > limit) {
            tooLarge(*entry, size);
            continue;
        }
        if (recordBytes + cost > limit) {
            send(&record);
            record = *whole;
            recordBytes = header;
        }
        entries(&record)->AddAllocated(entry.release());
        recordBytes += cost;
    }
    if (entries(&record)->size() > 0) send(&record);
}

}  // namespace Ctxt::KiralClient
