// Feeds arbitrary node-type file text to the three readers of that file: the node-type code, the
// predicates' node-type line and the logger's component name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/logger.h"
#include "framework/platform_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    int code = Util::ParseNodeTypeCode(text);
    if (code != 0 && (code & (code - 1)) != 0) abort();  // one bit at most
    if (code > Util::NODE_TYPE_GLOBAL_MANAGER || code < 0) abort();

    std::string line;
    if (Util::FindNodeTypeLine(text, &line)) {
        if (line.find("node-type") == std::string::npos || line.find('\n') != std::string::npos) abort();
    }

    std::string name;
    if (zem::Logger::ParseComponentName(text, &name)) {
        if (name.find_first_of(" \t\n:") != std::string::npos || name.size() > 255) abort();
    }
    return 0;
}
