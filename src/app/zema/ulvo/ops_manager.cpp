#include "app/zema/ulvo/ops_manager.h"

#include <dlfcn.h>

#include <cstdio>

#include "app/zema/ulvo/config_ops_manager.h"
#include "app/zema/ulvo/port_ops_manager.h"
#include "framework/logger.h"

namespace zem::zema {

PortOpsTable portOpsTable;

namespace {

void* libraryHandle = nullptr;
OpsManager* opsManager = nullptr;

}  // namespace

std::string DvsStatusToHex(uint32_t status) {
    char text[16];
    snprintf(text, sizeof(text), "%x", status);
    return text;
}

void OpsManager::Init() {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Initializing ops manager");
    opsManager = new OpsManager();
    PortOpsManager::Create();
    ConfigOpsManager::Create();
}

int32_t OpsManager::OpenSwitchLibrary() {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Initializing ops manager handle to liblorx");
    libraryHandle = dlopen(kLorxLibraryName, RTLD_LAZY);
    if (libraryHandle == nullptr) {
        const char* why = dlerror();
        ZEM_LOG(LOG_LEVEL_ERROR, kZemaComp)
            .tag(Logger::ErrorCodeTag("44201").c_str())
            .put("Error in opening switch library [%s]", why != nullptr ? why : "");
        return -1;
    }
    PortOpsManager::InitMethods();
    ConfigOpsManager::InitMethods();
    return 0;
}

void OpsManager::CloseSwitchLibrary() {
    if (libraryHandle == nullptr) return;
    // The entry points die with the library: clear them, so a late caller fails instead of
    // jumping into unmapped code.
    PortOpsManager::ResetMethods();
    ConfigOpsManager::ResetMethods();
    dlclose(libraryHandle);
    libraryHandle = nullptr;
}

void OpsManager::DeleteInstances() {
    delete opsManager;
    opsManager = nullptr;
    PortOpsManager::Destroy();
    ConfigOpsManager::Destroy();
}

OpsManager* OpsManager::Instance() {
    return opsManager;
}

void* OpsManager::LibraryHandle() {
    return libraryHandle;
}

}  // namespace zem::zema
