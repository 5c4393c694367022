// Reads arbitrary bytes as a capability file: malformed XML, missing elements and bad numbers
// are logged and leave the entries read so far; nothing escapes as an exception.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/zemda/sync_data_parser.h"
#include "framework/logger.h"
#include "tests/fuzz/fuzz_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    static const std::string path = zem::test_support::FuzzDir() + "/capability.xml";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    ZemUlvoDa::SyncDataParser parser;
    tarvex::zem::oxa::HostMsg msg;
    parser.ReadCapabilityFile(path, msg);
    return 0;
}
