// The database client's schema-text parser on arbitrary server text: it must
// never crash, and a count it returns comes from a member after the marker.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarndb/schema_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto count = zem::tarndb::ParseSchemaObjectCount(text);
    if (count && text.find("enum ObjectType {") == std::string::npos) __builtin_trap();
    zem::tarndb::KnownSchemaObjectCount(text);
    return 0;
}
