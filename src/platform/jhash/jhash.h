// Bob Jenkins' lookup3 hash over a byte buffer, as the platform library offers it.
// Pure functions: any thread may call them; the result depends only on the bytes and the seed,
// never on the host's byte order or the buffer's alignment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zem {

// 32-bit hash of `length` bytes at `key` (null allowed when length is 0), started from `seed`.
uint32_t jhash32(const void* key, size_t length, uint32_t seed);

// 64-bit hash of the same: the two lookup3 results (primary in the high half), started from the
// seed's high half and low half. Chaining calls with the previous result as seed hashes a sequence.
uint64_t jhash64(const void* key, size_t length, uint64_t seed);

}  // namespace zem
