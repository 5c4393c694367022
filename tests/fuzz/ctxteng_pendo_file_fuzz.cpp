// A VM's configuration file read for its KQ uuid: any content gives a text or nothing.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/ctxteng/ovsec_util.h"
#include "framework/logger.h"
#include "tests/fuzz/fuzz_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    static const std::string path = zem::test_support::FuzzDir() + "/ulvo-1.pendo";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    const std::string kq = OVSecUtil::GetKqUuidFromPendoFile(path);
    (void)kq;
    return 0;
}
