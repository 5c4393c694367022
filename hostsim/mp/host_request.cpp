/*
 * Builds the envelopes a zira sends to host services, and converts between bytes and hexadecimal
 * text. MakeHostRequest wraps the serialized message by the service's layout, then writes the
 * correlation id to the control headers and, if it is uuid text, also as a binary tracking id.
 * NewCorrelationId supplies the id when the caller gives none.
 */
#include "hostsim/mp/host_request.h"

#include <cstdio>
#include <random>

#include "hostsim/mp/mp_sim.h"

namespace zem::hostsim::mp {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// One generator per thread, so no lock is needed. The masks fix the uuid's version and variant
// bits: a third group of abcd becomes 4bcd, and a fourth group starting with f starts with b.
std::string NewCorrelationId() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    uint64_t hi = rng(), lo = rng();
    hi = (hi & ~0xf000ULL) | 0x4000ULL;
    lo = (lo & ~(3ULL << 62)) | (2ULL << 62);
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
    return buf;
}

tarvex::zem::messaging::GenericUnifiedMsg MakeHostRequest(const std::string& service,
                                                          const std::string& type_name,
                                                          const std::string& inner,
                                                          const std::string& correlation_id) {
    return MakeHostRequest(UnifiedLayout::ForService(service), type_name, inner, correlation_id);
}

tarvex::zem::messaging::GenericUnifiedMsg MakeHostRequest(const UnifiedLayout& layout,
                                                          const std::string& type_name,
                                                          const std::string& inner,
                                                          const std::string& correlation_id) {
    tarvex::zem::messaging::GenericUnifiedMsg env;
    env.set_payload(WriteUnified(layout.type_name_field, type_name, layout.FieldFor(type_name), inner));
    const std::string id = correlation_id.empty() ? NewCorrelationId() : correlation_id;
    env.mutable_ctrl_headers()->set_correlation_id(id);
    // The loop needs IsUuidText to let through no more than 32 hex digits, since halves has two
    // elements. Digits 0 to 15 fill the left half and 16 to 31 the right, each shifting the
    // earlier ones up by four bits.
    if (MpSim::IsUuidText(id)) {
        std::string hex;
        for (char c : id)
            if (c != '-') hex.push_back(c);
        uint64_t halves[2] = {0, 0};
        for (size_t i = 0; i < hex.size(); ++i)
            halves[i / 16] = (halves[i / 16] << 4) | static_cast<uint64_t>(HexValue(hex[i]));
        auto* t = env.mutable_cookies()->mutable_tracking_id();
        t->set_left(halves[0]);
        t->set_right(halves[1]);
    }
    return env;
}

// Writes *out only on success, so a caller's old value survives bad input. Empty text succeeds
// with no bytes; "4f" gives 4 * 16 + 15 = 79.
bool ParseHex(const std::string& text, std::string* out) {
    if (text.size() % 2 != 0) return false;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int a = HexValue(text[i]), b = HexValue(text[i + 1]);
        if (a < 0 || b < 0) return false;
        bytes.push_back(static_cast<char>(a * 16 + b));
    }
    *out = std::move(bytes);
    return true;
}

std::string ToHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that a byte of 0x80 or more does not become a negative index into kDigits.
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

}  // namespace zem::hostsim::mp
