// Hands arbitrary bytes to the maintenance-mode start as the stored file: whatever it holds,
// UpdateCache either restores a mode (the manager's flag then matches the stored setting) or
// leaves the flag alone, and never crashes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/zema/core/zem_manager.h"
#include "app/zema/ulvo/mmode_config_task_ulvo.h"
#include "framework/logger.h"
#include "tests/fuzz/fuzz_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zem::zema;
    zem::Logger::logLevel = 0;
    if (size > 65536) return 0;
    static const std::string path = zem::test_support::FuzzDir() + "/mmode.bin";
    MmodeConfigTaskSettings().file = path;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    if (zem::Korvel::ZemManager::GetInstance() == nullptr) zem::Korvel::ZemManager::CreateInstance();
    zem::Korvel::ZemManager* manager = zem::Korvel::ZemManager::GetInstance();
    manager->SetMaintenanceMode(false);
    MmodeConfigTaskUlvo::UpdateCache();
    tarvex::zem::switching::MaintenanceModeConfigMsg msg;
    if (msg.ParseFromArray(data, static_cast<int>(size)) && msg.has_mmode_setting()) {
        const bool in = msg.mmode_setting() == 1 || msg.mmode_setting() == 2;
        if (manager->IsInMaintenanceMode() != in) __builtin_trap();
    } else if (manager->IsInMaintenanceMode()) {
        __builtin_trap();
    }
    std::remove(path.c_str());
    return 0;
}
