#include "app/ctxteng/vm_data.h"

#include <chrono>
#include <string>

#include "app/ctxteng/ctxt_conversions.h"
#include "app/ctxteng/locks.h"
#include "app/ctxteng/ovsec_util.h"
#include "framework/logger.h"
#include "platform/ovsec/ovsec.h"

namespace {

constexpr const char* kComp = "ctxteng";
constexpr uint32_t kGiFetchEvery = 5;
constexpr uint32_t kSkipped = 19;

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void InvalidOsType(uint32_t osType) {
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX281").put("CtxtCore: Invalid OS Type %d", osType);
}

}  // namespace

const char* ProductTypeToString(uint8_t code) {
    switch (code) {
        case 1:
            return "WORKSTATION";
        case 2:
            return "DOMAIN CONTROLLER";
        case 3:
            return "SERVER";
        default:
            return "UNKNOWN";
    }
}

VmData::VmData() : lastTimerEvent(Now()) {}

VmData::VmData(const VmData& other)
    : timerTick(other.timerTick.load()),
      biosUuid(other.biosUuid),
      kqUuid(other.kqUuid),
      ncKqUuid(other.ncKqUuid),
      pendoPath(other.pendoPath),
      guestInfo(other.guestInfo),
      osType(other.osType),
      rdsh(other.rdsh),
      powerOnCount(other.powerOnCount.load()),
      systemEventCount(other.systemEventCount.load()),
      networkEventCount(other.networkEventCount.load()),
      timerTickCount(other.timerTickCount.load()),
      lastTimerEvent(other.lastTimerEvent.load()) {
    for (int i = 0; i < 3; ++i) masks[i] = other.masks[i];
}

uint32_t VmData::Initialize() {
    timerTick = 0;
    if (uint32_t status = OVSecUtil::GetVmId(&biosUuid, &pendoPath)) return status;
    {
        OVSecUtil::Buffer os;
        const uint32_t status = OVSecUtil::GetOsInfo(&os);
        if (status == OVSEC_SUCCESS) {
            SetOsInfo(os);
            DumpGuestInfo(guestInfo);
        } else if (status != OVSEC_ERROR_NOT_SUPPORTED) {
            return status;
        }
    }
    guestInfo.giInfoValid = false;
    osType = guestInfo.osType;
    rdsh = guestInfo.osType != OVSEC_OS_WINDOWS || guestInfo.windows.terminalSvcEnabled;
    ncKqUuid = OVSecUtil::GetKqUuidFromPendoFile(pendoPath);
    kqUuid = Ctxt::FormatUuidString(ncKqUuid);
    if (!kqUuid.empty() && !ncKqUuid.empty()) return OVSEC_SUCCESS;
    ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
        .tag("errorCode:CTX283")
        .put("CtxtCore: VM KQ UUID is empty, Context Engine behavior may be undefined");
    ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
        .put("CtxtCore: Skipping the VM: %s as VM KQ UUID is empty", pendoPath.c_str());
    return kSkipped;
}

void VmData::SetOsInfo(const OVSecUtil::Buffer& osRecord) {
    const auto* os = osRecord.As<OVSecOsInfo>();
    if (os == nullptr) return;
    guestInfo.osType = os->osType;
    if (os->osType == OVSEC_OS_WINDOWS) {
        Ctxt::WinInfo& w = guestInfo.windows;
        w.majorVersion = std::to_string(os->win.majorVersion);
        w.minorVersion = std::to_string(os->win.minorVersion);
        w.buildNumber = std::to_string(os->win.buildNumber);
        const OVSecLibText servicePack = os->win.servicePack;
        w.servicePack = OVSecUtil::BufferText(osRecord, servicePack, true);
        w.servicePackMajor = std::to_string(os->win.servicePackMajor);
        w.servicePackMinor = std::to_string(os->win.servicePackMinor);
        w.productType = ProductTypeToString(os->win.productType);
        w.terminalSvcEnabled = true;
        if (OVSecUtil::GetOsInfoEx(&w.terminalSvcEnabled) != OVSEC_SUCCESS) {
            ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
                .tag("errorCode:CTX284")
                .put("VmData: Could not fetch host type, default value set as RDSH");
            w.terminalSvcEnabled = true;
        }
    } else if (os->osType == OVSEC_OS_LINUX) {
        Ctxt::LinInfo& l = guestInfo.linux;
        std::string* const fields[] = {
            &l.lsbVersion,           &l.distributionId, &l.distributionDescription, &l.distributionRelease,
            &l.distributionCodename, &l.kernelRelease,  &l.kernelVersion,           &l.os};
        for (size_t i = 0; i < 8; ++i) {
            const OVSecLibText text = os->lin[i];
            *fields[i] = OVSecUtil::BufferText(osRecord, text, false);
        }
    } else {
        InvalidOsType(os->osType);
    }
}

void VmData::SetGiInfo(const OVSecUtil::Buffer& giRecord) {
    const auto* gi = giRecord.As<OVSecGiInfo>();
    if (gi == nullptr) return;
    if (gi->osType == OVSEC_OS_WINDOWS) {
        Ctxt::WinInfo& w = guestInfo.windows;
        w.driverVersion = OVSecUtil::BufferText(giRecord, gi->win.driverVersion, true);
        w.networkDriverVersion = OVSecUtil::BufferText(giRecord, gi->win.networkDriverVersion, true);
        w.toolsVersion = OVSecUtil::BufferText(giRecord, gi->win.toolsVersion, true);
        w.umcVersion = OVSecUtil::BufferText(giRecord, gi->win.umcVersion, true);
    } else if (gi->osType == OVSEC_OS_LINUX) {
        Ctxt::LinInfo& l = guestInfo.linux;
        l.status = gi->lin.status;
        l.serviceVersion = OVSecUtil::BufferText(giRecord, gi->lin.version, false);
        l.networkDriverVersion = OVSecUtil::BufferText(giRecord, gi->lin.networkDriverVersion, false);
    } else {
        InvalidOsType(gi->osType);
        return;
    }
    guestInfo.giInfoValid = true;
}

bool VmData::FetchGiInfo(Locks::Mutex* vmMapLock) {
    // Only this VM's timer thread writes the versions: the flag is read here without the lock.
    if (guestInfo.giInfoValid) return false;
    const uint32_t tick = timerTick.load();
    if (tick % kGiFetchEvery != 0) return false;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("CtxtCore: Trying to get GI Info in timer %u, VM id: %s", tick, kqUuid.c_str());
    OVSecUtil::Buffer gi;
    const uint32_t status = OVSecUtil::GetGiInfo(&gi);
    if (status == OVSEC_SUCCESS) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("CtxtCore: Got GI Info for VM Id: %s, timer#: %u", kqUuid.c_str(), tick);
        Ctxt::GuestInfo snapshot;
        if (vmMapLock != nullptr) {
            Locks::ScopedLock lock(vmMapLock);
            SetGiInfo(gi);
            snapshot = guestInfo;
        } else {
            SetGiInfo(gi);
            snapshot = guestInfo;
        }
        DumpGuestInfo(snapshot);
        return true;
    }
    if (status == OVSEC_ERROR_NOT_SUPPORTED || status == OVSEC_ERROR_GUEST_NOT_READY) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put(
                "CtxtCore: Thin Agent is not yet ready to get PravTools and GI version for VM Id: %s, error: "
                "%s, timer#: %u",
                kqUuid.c_str(), OVSecUtil::StatusToString(status), tick);
    } else {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX282")
            .put("CtxtCore: Failed to get GI Info for VM Id: %s, error: %s", kqUuid.c_str(),
                 OVSecUtil::StatusToString(status));
    }
    return false;
}

void VmData::DumpGuestInfo(const Ctxt::GuestInfo& info) {
    auto line = [](const char* format, const std::string& value) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put(format, value.c_str());
    };
    auto text = [](const char* fixed) { ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("%s", fixed); };
    if (info.osType != OVSEC_OS_WINDOWS && info.osType != OVSEC_OS_LINUX) {
        InvalidOsType(info.osType);
        return;
    }
    text("--------OS Info ------------");
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("OsType: %d", info.osType);
    if (info.osType == OVSEC_OS_WINDOWS) {
        const Ctxt::WinInfo& w = info.windows;
        line("  majorVersion       : %s", w.majorVersion);
        line("  minorVersion       : %s", w.minorVersion);
        line("  buildNumber        : %s", w.buildNumber);
        line("  servicePack        : %s", w.servicePack);
        line("  servicePackMajor   : %s", w.servicePackMajor);
        line("  servicePackMinor   : %s", w.servicePackMinor);
        line("  productType        : %s", w.productType);
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("  terminalSvcEnabled : %d", w.terminalSvcEnabled ? 1 : 0);
        if (info.giInfoValid) {
            text(" GI Info");
            line("  driverVersion    : %s", w.driverVersion);
            line("  networkDriverVersion: %s", w.networkDriverVersion);
            line("  toolsVersion     : %s", w.toolsVersion);
            line("  umcVersion       : %s", w.umcVersion);
        } else {
            text(" No GI Info");
        }
        return;
    }
    const Ctxt::LinInfo& l = info.linux;
    line("  lsbVersion              : %s", l.lsbVersion);
    line("  distributionId          : %s", l.distributionId);
    line("  distributionDescription : %s", l.distributionDescription);
    line("  distributionCodename    : %s", l.distributionCodename);
    line("  kernelRelease           : %s", l.kernelRelease);
    line("  kernelVersion           : %s", l.kernelVersion);
    line("  OS                      : %s", l.os);
    if (info.giInfoValid) {
        text(" GI Info");
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("  status                  : %u", l.status);
        line("  serviceVersion          : %s", l.serviceVersion);
        line("  networkDriverVersion    : %s", l.networkDriverVersion);
    } else {
        text(" No GI Info");
    }
}
