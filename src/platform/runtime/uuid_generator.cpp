/*
 * Turns OpenSSL random bytes into UUIDs, either 16 bytes at a time or, in UuidSource, from a
 * buffer refilled in bulk.
 */
#include "platform/runtime/uuid_generator.h"

#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <stdexcept>

#include <boost/uuid/uuid_io.hpp>

namespace zem::uuids {

void RandomBytes(uint8_t* out, size_t n) {
    while (n > 0) {
        // RAND_bytes takes an int length, so larger requests go in several chunks.
        int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
        if (RAND_bytes(out, chunk) != 1) throw std::runtime_error("RAND_bytes failed: no random UUID");
        out += chunk;
        n -= static_cast<size_t>(chunk);
    }
}

namespace {
boost::uuids::uuid FromBytes(const uint8_t* bytes) {
    boost::uuids::uuid u;
    std::memcpy(u.data, bytes, 16);
    u.data[6] = static_cast<uint8_t>((u.data[6] & 0x0F) | 0x40);  // version 4
    u.data[8] = static_cast<uint8_t>((u.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return u;
}
}  // namespace

boost::uuids::uuid RandomUuid() {
    uint8_t bytes[16];
    RandomBytes(bytes, sizeof(bytes));
    return FromBytes(bytes);
}

std::string RandomUuidString() {
    return boost::uuids::to_string(RandomUuid());
}

boost::uuids::uuid detail::UuidSource::Next() {
    // used_ starts at the buffer size, so the first call fills it; the 512 bytes then serve 32
    // UUIDs. When RandomBytes throws, used_ is unchanged and the next call tries the refill again.
    if (used_ + 16 > kBufferBytes) {
        RandomBytes(buffer_, kBufferBytes);
        used_ = 0;
    }
    boost::uuids::uuid u = FromBytes(buffer_ + used_);
    std::memset(buffer_ + used_, 0, 16);  // each random block is handed out once
    used_ += 16;
    return u;
}

}  // namespace zem::uuids
