/*
 * Converts uuids between text and two 64-bit halves, left being the high one; text that does not
 * parse leaves both outputs untouched.
 */
#include "hostsim/proxysim/info_proxy_sim.h"

#include "framework/uuid.h"

namespace zem::hostsim::proxysim {

bool ParseUuid(const std::string& text, uint64_t* left, uint64_t* right) {
    UUID id;
    if (!UUID::FromString(text, &id)) return false;
    *left = id.High();
    *right = id.Low();
    return true;
}

std::string UuidText(uint64_t left, uint64_t right) {
    return UUID(left, right).ToString();
}

}  // namespace zem::hostsim::proxysim
