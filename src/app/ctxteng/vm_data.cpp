#include "app/ctxteng/vm_data.h"

#include "app/ctxteng/ctxt_conversions.h"
#include "framework/logger.h"
#include "platform/ovsec/ovsec.h"

namespace {
constexpr const char* kComp = "ctxteng";
}

VmData::VmData(const VmData& other)
    : biosUuid(other.biosUuid),
      kqUuid(other.kqUuid),
      ncKqUuid(other.ncKqUuid),
      pendoPath(other.pendoPath),
      osType(other.osType),
      rdsh(other.rdsh),
      powerOnCount(other.powerOnCount.load()),
      systemEventCount(other.systemEventCount.load()),
      networkEventCount(other.networkEventCount.load()),
      timerTickCount(other.timerTickCount.load()),
      lastTimerEvent(other.lastTimerEvent.load()) {
    for (int i = 0; i < 3; ++i) masks[i] = other.masks[i];
}

uint32_t VmData::Init() {
    OVSecVMId id{};
    if (uint32_t status = OVSecGetVMId(&id)) return status;
    id.biosUuid[sizeof(id.biosUuid) - 1] = '\0';
    id.configPath[sizeof(id.configPath) - 1] = '\0';
    id.kqUuid[sizeof(id.kqUuid) - 1] = '\0';
    biosUuid = id.biosUuid;
    pendoPath = id.configPath;
    ncKqUuid = id.kqUuid;
    OVSecSystemInfo info{};
    if (uint32_t status = OVSecQuerySystemInfo(&info)) return status;
    osType = info.osFamily;
    rdsh = info.rdsh != 0;
    kqUuid = Ctxt::FormatUuidString(ncKqUuid);
    if (kqUuid.empty() || ncKqUuid.empty()) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX283")
            .put("CtxtCore: VM KQ UUID is empty, Context Engine behavior may be undefined");
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("CtxtCore: Skipping the VM: %s as VM KQ UUID is empty", biosUuid.c_str());
        return 19;
    }
    return 0;
}
