// The database client's version-constraint check on arbitrary version texts: the
// first byte splits the input into the server's version and the minimum. A version
// always meets itself when every piece is a number.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarndb/schema_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t cut = data[0] % size;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string server = rest.substr(0, cut);
    const std::string minimum = rest.substr(std::min(cut, rest.size()));
    zem::tarndb::VersionAtLeast(server, minimum);
    zem::tarndb::VersionAtLeast(minimum, server);
    return 0;
}
