// Fresh correlation ids for the messaging client: 16 bytes from the random generator (two
// draws of 8 bytes), formatted as UUID text. A failed draw never yields an id. Thread-safe.
#pragma once

#include <string>

#include "framework/uuid.h"

namespace zem {

// The random source: RAND_bytes's shape (1 on success). Replaceable for tests that need a
// failing generator; nullptr restores OpenSSL's RAND_bytes. Not for concurrent replacement.
using VekRandomBytesFn = int (*)(unsigned char* buffer, int length);
void SetVekRandomBytesSource(VekRandomBytesFn fn);

// Fills *out with 16 fresh random bytes (no version or variant bits set). False, with an
// error line, when either draw fails; *out is then untouched.
bool NewRandomUuid(UUID* out);

// A fresh correlation id as 36-character UUID text, or the empty text when the random
// generator failed (logged by NewRandomUuid).
std::string NewCorrelationId();

}  // namespace zem
