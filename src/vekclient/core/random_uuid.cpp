/*
 * Makes correlation ids from random bytes, drawn from OpenSSL or from a replacement function.
 */
#include "vekclient/core/random_uuid.h"

#include <array>
#include <atomic>
#include <cstdint>

#include <openssl/rand.h>

#include "vekclient/message/vek_log.h"

namespace zem {

namespace {

std::atomic<VekRandomBytesFn> g_randomBytes{nullptr};

int DrawRandom(unsigned char* buffer, int length) {
    // One load serves both the null test and the call, so they see the same pointer.
    VekRandomBytesFn fn = g_randomBytes.load();
    return fn != nullptr ? fn(buffer, length) : RAND_bytes(buffer, length);
}

}  // namespace

void SetVekRandomBytesSource(VekRandomBytesFn fn) {
    g_randomBytes.store(fn);
}

bool NewRandomUuid(UUID* out) {
    std::array<uint8_t, 16> bytes{};
    // The || skips the second draw once the first has failed. Both fill a local array, so a
    // half-filled id cannot reach the caller.
    if (DrawRandom(bytes.data(), 8) != 1 || DrawRandom(bytes.data() + 8, 8) != 1) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEK00103")
            .put("NewRandomUuid: random generator failed, no correlationId made");
        return false;
    }
    *out = UUID(bytes);
    return true;
}

std::string NewCorrelationId() {
    UUID uuid;
    if (!NewRandomUuid(&uuid)) return std::string();
    return uuid.ToString();
}

}  // namespace zem
