// The legacy BSON object and iterator through which applications build and read message headers,
// kept on top of libbson 1.x. Every append writes the same element bytes as the legacy library;
// only string and 64-bit integer elements are ever written by the messaging client.
//
// A `bson` object is not thread-safe; distinct objects may be used on distinct threads. Its first
// member points at the finished document bytes, which the message-queue library reads directly.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>

namespace zem::bsonlegacy {

constexpr int BSON_OK = 0;
constexpr int BSON_ERROR = -1;

// Element types, numbered as on the wire.
enum bson_type : int {
    BSON_EOO = 0,
    BSON_DOUBLE = 1,
    BSON_STRING = 2,
    BSON_OBJECT = 3,
    BSON_ARRAY = 4,
    BSON_BINDATA = 5,
    BSON_UNDEFINED = 6,
    BSON_OID = 7,
    BSON_BOOL = 8,
    BSON_DATE = 9,
    BSON_NULL = 10,
    BSON_REGEX = 11,
    BSON_DBREF = 12,
    BSON_CODE = 13,
    BSON_SYMBOL = 14,
    BSON_CODEWSCOPE = 15,
    BSON_INT = 16,
    BSON_TIMESTAMP = 17,
    BSON_LONG = 18,
    BSON_DECIMAL128 = 19
};

// A header document under construction or finished. Zero-filled it is "not started"; bson_init
// starts it, bson_finish freezes it, bson_destroy releases it (and may be called on a zero-filled
// or already destroyed object).
struct bson {
    char* data;    // the finished document bytes; null until bson_finish (must stay first)
    bson_t* doc;   // the document being built; owned
    int finished;  // set by bson_finish: further appends fail
    int err;       // set when an append failed
};

// Starts an empty document. BSON_OK, or BSON_ERROR when `b` is null or memory is short.
int bson_init(bson* b);
// Appends a string element (same bytes as the legacy bson_append_string). BSON_ERROR for a null
// argument, an object not started or already finished, or an element libbson refuses.
int bson_append_string(bson* b, const char* name, const char* value);
// Appends a 64-bit integer element (legacy bson_append_long); failures as bson_append_string.
int bson_append_long(bson* b, const char* name, int64_t value);
// Freezes the document and publishes its bytes in `data`. BSON_ERROR when not started.
int bson_finish(bson* b);
// The finished document bytes (beginning with the 32-bit length), or null when not finished.
const char* bson_data(const bson* b);
// The document's size in bytes; 0 when not started.
int bson_size(const bson* b);
// Releases the document; the object reads as not started afterwards.
void bson_destroy(bson* b);

// A walk over the elements of one document, in document order. A walk over a malformed document
// stops at the first element that does not fit and reports it through bson_iterator_corrupt.
struct bson_iterator {
    bson_iter_t iter;
    bool valid;    // positioned inside a well-formed prefix of the document
    bool corrupt;  // the walk ended on a malformed element or length
};

// Walks `b` (finished or not). A null or not started object gives an empty walk.
void bson_iterator_init(bson_iterator* it, const bson* b);
// Walks the raw document at `buffer`, trusting its 32-bit length prefix: only for headers the
// client itself built and delivered (legacy bson_iterator_from_buffer).
void bson_iterator_from_buffer(bson_iterator* it, const char* buffer);
// Walks the raw document at `data`, of which at most `size` bytes may be read. Returns false
// (and an empty, corrupt walk) when the length prefix is short, overlong or does not fit `size`.
bool bson_iterator_from_data(bson_iterator* it, const void* data, size_t size);
// Moves to the next element and returns its type; BSON_EOO at the end or on a malformed element.
bson_type bson_iterator_next(bson_iterator* it);
// The current element's type; BSON_EOO when there is none.
bson_type bson_iterator_type(const bson_iterator* it);
// The current element's key; "" when there is none.
const char* bson_iterator_key(const bson_iterator* it);
// The current string element's value, pointing into the document; "" for any other type.
const char* bson_iterator_string(const bson_iterator* it);
// The current numeric element as a 64-bit integer (int32, int64, double, bool); 0 otherwise.
int64_t bson_iterator_long(const bson_iterator* it);
// True when the walk ended because the document is malformed.
bool bson_iterator_corrupt(const bson_iterator* it);

}  // namespace zem::bsonlegacy
