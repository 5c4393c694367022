#include "hostsim/proxysim/info_proxy_sim.h"

namespace zem::hostsim::proxysim {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ParseUuid(const std::string& text, uint64_t* left, uint64_t* right) {
    if (text.size() != 36) return false;
    uint64_t halves[2] = {0, 0};
    int digits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            continue;
        }
        int v = HexValue(text[i]);
        if (v < 0) return false;
        uint64_t& half = halves[digits / 16];
        half = (half << 4) | static_cast<uint64_t>(v);
        ++digits;
    }
    *left = halves[0];
    *right = halves[1];
    return true;
}

std::string UuidText(uint64_t left, uint64_t right) {
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(left >> 32),
                  static_cast<unsigned>((left >> 16) & 0xffff), static_cast<unsigned>(left & 0xffff),
                  static_cast<unsigned>(right >> 48),
                  static_cast<unsigned long long>(right & 0xffffffffffffULL));
    return buf;
}

}  // namespace zem::hostsim::proxysim
