#include "vekclient/message/legacy_bson.h"

#include <cstring>
#include <limits>

namespace zem::bsonlegacy {

namespace {

bool Writable(const bson* b, const char* name) {
    return b != nullptr && name != nullptr && b->doc != nullptr && b->finished == 0;
}

}  // namespace

int bson_init(bson* b) {
    if (b == nullptr) return BSON_ERROR;
    b->data = nullptr;
    b->finished = 0;
    b->err = 0;
    b->doc = ::bson_new();
    return b->doc != nullptr ? BSON_OK : BSON_ERROR;
}

int bson_append_string(bson* b, const char* name, const char* value) {
    if (!Writable(b, name) || value == nullptr) {
        if (b != nullptr) b->err = 1;
        return BSON_ERROR;
    }
    if (!::bson_append_utf8(b->doc, name, -1, value, -1)) {
        b->err = 1;
        return BSON_ERROR;
    }
    return BSON_OK;
}

int bson_append_long(bson* b, const char* name, int64_t value) {
    if (!Writable(b, name)) {
        if (b != nullptr) b->err = 1;
        return BSON_ERROR;
    }
    if (!::bson_append_int64(b->doc, name, -1, value)) {
        b->err = 1;
        return BSON_ERROR;
    }
    return BSON_OK;
}

int bson_finish(bson* b) {
    if (b == nullptr || b->doc == nullptr) return BSON_ERROR;
    // libbson keeps the document terminated after every append: nothing is left to write.
    b->data = reinterpret_cast<char*>(const_cast<uint8_t*>(::bson_get_data(b->doc)));
    b->finished = 1;
    return BSON_OK;
}

const char* bson_data(const bson* b) {
    return b != nullptr && b->finished != 0 ? b->data : nullptr;
}

int bson_size(const bson* b) {
    return b != nullptr && b->doc != nullptr ? static_cast<int>(b->doc->len) : 0;
}

void bson_destroy(bson* b) {
    if (b == nullptr) return;
    if (b->doc != nullptr) ::bson_destroy(b->doc);
    b->doc = nullptr;
    b->data = nullptr;
    b->finished = 0;
    b->err = 0;
}

void bson_iterator_init(bson_iterator* it, const bson* b) {
    if (it == nullptr) return;
    it->corrupt = false;
    it->valid = b != nullptr && b->doc != nullptr && ::bson_iter_init(&it->iter, b->doc);
}

void bson_iterator_from_buffer(bson_iterator* it, const char* buffer) {
    if (it == nullptr) return;
    if (buffer == nullptr) {
        it->valid = false;
        it->corrupt = false;
        return;
    }
    uint32_t len;
    std::memcpy(&len, buffer, sizeof(len));
    len = BSON_UINT32_FROM_LE(len);
    bson_iterator_from_data(it, buffer, len);
}

bool bson_iterator_from_data(bson_iterator* it, const void* data, size_t size) {
    if (it == nullptr) return false;
    it->valid = false;
    it->corrupt = true;
    if (data == nullptr || size < 5) return false;
    uint32_t len;
    std::memcpy(&len, data, sizeof(len));
    len = BSON_UINT32_FROM_LE(len);
    if (len < 5 || len > size || len > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        return false;
    if (!::bson_iter_init_from_data(&it->iter, static_cast<const uint8_t*>(data), len)) return false;
    it->valid = true;
    it->corrupt = false;
    return true;
}

bson_type bson_iterator_next(bson_iterator* it) {
    if (it == nullptr || !it->valid) return BSON_EOO;
    if (!::bson_iter_next(&it->iter)) {
        it->valid = false;
        // libbson marks a walk that stopped on a malformed element with a non-zero error offset.
        if (it->iter.err_off != 0) it->corrupt = true;
        return BSON_EOO;
    }
    return static_cast<bson_type>(::bson_iter_type(&it->iter));
}

bson_type bson_iterator_type(const bson_iterator* it) {
    if (it == nullptr || !it->valid) return BSON_EOO;
    return static_cast<bson_type>(::bson_iter_type(&it->iter));
}

const char* bson_iterator_key(const bson_iterator* it) {
    if (it == nullptr || !it->valid) return "";
    return ::bson_iter_key(&it->iter);
}

const char* bson_iterator_string(const bson_iterator* it) {
    if (it == nullptr || !it->valid || ::bson_iter_type(&it->iter) != BSON_TYPE_UTF8) return "";
    return ::bson_iter_utf8(&it->iter, nullptr);
}

int64_t bson_iterator_long(const bson_iterator* it) {
    if (it == nullptr || !it->valid) return 0;
    switch (::bson_iter_type(&it->iter)) {
        case BSON_TYPE_INT32:
        case BSON_TYPE_INT64:
        case BSON_TYPE_BOOL:
            return ::bson_iter_as_int64(&it->iter);
        case BSON_TYPE_DOUBLE: {
            // Truncated towards zero and clamped: an out-of-range double has no integer value.
            double d = ::bson_iter_double(&it->iter);
            if (!(d == d)) return 0;
            if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
            if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
            return static_cast<int64_t>(d);
        }
        default:
            return 0;
    }
}

bool bson_iterator_corrupt(const bson_iterator* it) {
    return it != nullptr && it->corrupt;
}

}  // namespace zem::bsonlegacy
