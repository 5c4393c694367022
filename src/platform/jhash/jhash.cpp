/*
 * Folds a byte range and a seed into three 32-bit words with lookup3, twelve bytes at a time, and
 * returns one or two of them as the hash; jhash32 and jhash64 differ only in how they pass the
 * seed and take the result.
 */
#include "platform/jhash/jhash.h"

namespace zem {

namespace {

inline uint32_t Rot(uint32_t x, int k) {
    // `k` must be 1 to 31, as a shift by 32 is undefined.
    return (x << k) | (x >> (32 - k));
}

inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c;
    a ^= Rot(c, 4);
    c += b;
    b -= a;
    b ^= Rot(a, 6);
    a += c;
    c -= b;
    c ^= Rot(b, 8);
    b += a;
    a -= c;
    a ^= Rot(c, 16);
    c += b;
    b -= a;
    b ^= Rot(a, 19);
    a += c;
    c -= b;
    c ^= Rot(b, 4);
    b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b;
    c -= Rot(b, 14);
    a ^= c;
    a -= Rot(c, 11);
    b ^= a;
    b -= Rot(a, 25);
    c ^= b;
    c -= Rot(b, 16);
    a ^= c;
    a -= Rot(c, 4);
    b ^= a;
    b -= Rot(a, 14);
    c ^= b;
    c -= Rot(b, 24);
}

// Little-endian word of up to four bytes.
inline uint32_t Word(const uint8_t* p, size_t n) {
    uint32_t w = 0;
    // Reading by bytes needs no alignment and gives the same value on any host: 01 02 becomes
    // 0x0201.
    for (size_t i = 0; i < n && i < 4; ++i) w |= static_cast<uint32_t>(p[i]) << (8 * i);
    return w;
}

// lookup3's hashlittle2: *pc is the primary result, *pb the secondary.
void HashLittle2(const void* key, size_t length, uint32_t* pc, uint32_t* pb) {
    const uint8_t* k = static_cast<const uint8_t*>(key);
    uint32_t a = 0xdeadbeef + static_cast<uint32_t>(length) + *pc;
    uint32_t b = a;
    uint32_t c = a + *pb;
    // Leaves the last 1 to 12 bytes for Final: 24 bytes take one Mix, then a tail of 12. Only
    // empty input has nothing left at the zero check below.
    while (length > 12) {
        a += Word(k, 4);
        b += Word(k + 4, 4);
        c += Word(k + 8, 4);
        Mix(a, b, c);
        length -= 12;
        k += 12;
    }
    if (length == 0) {
        *pc = c;
        *pb = b;
        return;
    }
    a += Word(k, length);
    if (length > 4) b += Word(k + 4, length - 4);
    if (length > 8) c += Word(k + 8, length - 8);
    Final(a, b, c);
    *pc = c;
    *pb = b;
}

}  // namespace

uint32_t jhash32(const void* key, size_t length, uint32_t seed) {
    uint32_t c = seed;
    uint32_t b = 0;
    HashLittle2(key, length, &c, &b);
    return c;
}

// With a seed of `s << 32` the upper half of the result equals jhash32 with seed `s`.
uint64_t jhash64(const void* key, size_t length, uint64_t seed) {
    uint32_t c = static_cast<uint32_t>(seed >> 32);
    uint32_t b = static_cast<uint32_t>(seed);
    HashLittle2(key, length, &c, &b);
    return (static_cast<uint64_t>(c) << 32) | b;
}

}  // namespace zem
