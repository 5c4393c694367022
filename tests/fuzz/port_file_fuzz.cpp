// Writes arbitrary bytes as a port file and has it read back and rewritten the way a pending-RPC
// change does: ReadPortFile, then the switch library's DVSData_Deserialize of the whole file
// (the stand-in, loaded by name as the agent loads it), an update, Serialize and the rewrite.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/zema/ulvo/ops_manager.h"
#include "app/zema/ulvo/port_file.h"
#include "framework/logger.h"
#include "tests/fuzz/fuzz_dir.h"

namespace {
const std::string& Dir() {
    return zem::test_support::FuzzDir();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    static const int bound = [] {
        zem::zema::OpsManager::Init();
        return zem::zema::OpsManager::OpenSwitchLibrary();
    }();
    if (bound != 0) abort();  // the loader's path must name the stand-in's folder
    const std::string path = Dir() + "/port";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    const std::string value = "attach_port";
    zem::zema::UpdateExtraConfigInPortDataFile(path, "com.tarvex.port.extraConfig.rpc.op", &value);
    zem::zema::UpdateExtraConfigInPortDataFile(path, "com.tarvex.port.extraConfig.rpc.op", nullptr);
    return 0;
}
