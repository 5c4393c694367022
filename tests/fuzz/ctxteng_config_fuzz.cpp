// The context engine's configuration file: any bytes load or are refused (-1) without a crash,
// (or raise the property-tree reader's error for a required key), and a loaded file leaves the three text
// settings within their buffers.
#include <unistd.h>

#include <boost/property_tree/exceptions.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "app/ctxteng/ctxt_eng.h"
#include "framework/logger.h"
#include "tests/fuzz/fuzz_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    static const std::string path = zem::test_support::FuzzDir() + "/ctxteng.xml";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    CtxtEng engine(nullptr, boost::shared_ptr<zem::tarndb::TarnDbClient>(),
                   boost::shared_ptr<zem::olk::OLKService>());
    int rc = -1;
    try {
        rc = engine.LoadConfig(path);
    } catch (const boost::property_tree::ptree_error&) {
        // A required key absent or unconvertible: the reader's error, which Start turns into CTX2.
    }
    if (rc != 0 && rc != -1) std::abort();
    const CtxtEngSettings& s = CtxtSettings();
    if (memchr(s.listenPort, 0, sizeof(s.listenPort)) == nullptr ||
        memchr(s.numWorkerThreads, 0, sizeof(s.numWorkerThreads)) == nullptr ||
        memchr(s.maxEventsPerVm, 0, sizeof(s.maxEventsPerVm)) == nullptr) {
        std::abort();
    }
    return 0;
}
