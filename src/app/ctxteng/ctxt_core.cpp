#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/muxconfig/mux_install.h"

#include <chrono>
#include <exception>
#include <new>
#include <string>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ctxt_client_handler.h"
#include "app/ctxteng/ctxt_core_slots.h"
#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/ctxt_start_signal.h"
#include "app/ctxteng/ovsec_lib_impl.h"
#include "app/ctxteng/ovsec_util.h"
#include "framework/logger.h"
#include "platform/ovsec/ovsec.h"
#include "platform/snutil/sn_util.h"

namespace Ctxt {
namespace {

constexpr const char* kComp = "ctxteng";
constexpr uint64_t kProtocolBits = 0xe00;

// The 12 low bits of a mask, most significant first.
std::string MaskText(uint64_t mask) {
    std::string out;
    for (int bit = 11; bit >= 0; --bit) out.push_back((mask >> bit) & 1 ? '1' : '0');
    return out;
}

uint64_t NetworkTypeBits(uint32_t type) {
    static const uint64_t kBits[] = {0x48, 0x10, 0x120, 0x2, 0x4, 0x80};
    return type < 6 ? kBits[type] : 0;
}

// Nothing a callback's handling throws may reach the library.
template <typename F>
void Guarded(const char* callback, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:ERR_CTXT_CALLBACK_EXCEPTION")
            .put("CtxtCore: Exception in %s callback, event dropped: %s", callback, e.what());
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:ERR_CTXT_CALLBACK_EXCEPTION")
            .put("CtxtCore: Unhandled exception in %s callback, event dropped", callback);
    }
}

// One mux action with its error texts.
void MuxAction(const char* code, const char* withError, const char* unhandled,
               const std::function<void()>& f) {
    try {
        if (f) f();
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag((std::string("errorCode:") + code).c_str())
            .put(withError, e.what());
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag((std::string("errorCode:") + code).c_str())
            .put("%s", unhandled);
    }
}

}  // namespace

CtxtCore& CtxtCore::GetInstance() {
    static CtxtCore core(&CtxtClientHandler::GetInstance());
    return core;
}

CtxtCore::CtxtCore(CtxtClientHandler* handler) : handler_(handler) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtCore: constructor");
}

CtxtCore::~CtxtCore() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtCore: destructor");
}

void CtxtCore::Initialize(const char* listenPort, const char* workerThreads, const char* maxEventsPerVm,
                          uint32_t clientBitmap, CtxtClientParamBlock& params, zem::AgentContext* context,
                          boost::shared_ptr<zem::tarndb::TarnDbClient>& db,
                          boost::shared_ptr<zem::olk::OLKService>& profiles) {
    try {
        db_ = db;
        profiles_ = profiles;
        {
            Locks::ScopedLock lock(&vmMapLock_);
            protocolMask_ = kProtocolBits;
        }
        CtxtChannel::GetInstance().Initialize(context);
        InstallMuxActions(mux_);
        InitContextLibrary(listenPort, workerThreads, maxEventsPerVm);
        StartMuxConfiguration(db, profiles);
        userMetadata_ = std::make_shared<UserMetadataCache>(params.UserMetadataCacheSize);
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("Initialized userMetadata cache with size: %d", params.UserMetadataCacheSize);
        handler_->InitializeClients(clientBitmap, params, db, profiles);
    } catch (...) {
        // The start has ended without starting: the application's wait must not hang.
        NotifyStarted();
        throw;
    }
}

void CtxtCore::InitContextLibrary(const char* listenPort, const char* workerThreads,
                                  const char* maxEventsPerVm) {
    if (listenPort == nullptr) throw CtxtInvalidParameterError("listenPort: Need a valid listenPort");
    const char* keys[] = {
        "OVSecPort",        "OVSecWritablePath",  "VendorID", "OVSecWorkerThreads", "OVSecRequestTimeoutMs",
        "OVSecMaxEventsVM", "OVSecApplianceMode", nullptr};
    const char* values[] = {
        listenPort, "", "Tarvex ZEM Context Engine", workerThreads, "10000", maxEventsPerVm, "0", nullptr};
    struct Step {
        const char* name;
        const char* trace;
        std::function<uint32_t()> call;
    };
    uint32_t statusWord = 0;
    // The facade every later call goes through; a substitute set before (a test's) stays.
    if (!ovsecLibInstance) ovsecLibInstance.reset(new OVSecLibImpl());
    const Step steps[] = {
        {"OVSecLibInit", "CtxtCore: Initializing Context library",
         [&] { return Ctxt::OVSecLib().OVSecLibInit(1, keys, values, &statusWord); }},
        {"OVSecRegisterVMEventHandler", "CtxtCore: Registering VM event handler",
         [] { return Ctxt::OVSecLib().OVSecRegisterVMEventHandler(&CtxtCore::VmEventHandler); }},
        {"OVSecRegisterTimerEventHandler", "CtxtCore: Registering Timer event handler",
         [] { return Ctxt::OVSecLib().OVSecRegisterTimerEventHandler(&CtxtCore::TimerEventCallback); }},
        {"OVSecRegisterNetworkEventHandler", "CtxtCore: Registering Network event handler",
         [] { return Ctxt::OVSecLib().OVSecRegisterNetworkEventHandler(&CtxtCore::NetworkEventCallback); }},
        {"OVSecRegisterSystemEventHandler", "CtxtCore: Registering system event handler",
         [] { return Ctxt::OVSecLib().OVSecRegisterSystemEventHandler(&CtxtCore::SystemEventCallback); }},
        {"OVSecRegisterMuxEventHandler", "CtxtCore: Registering Mux event handler",
         [] { return Ctxt::OVSecLib().OVSecRegisterMuxEventHandler(&CtxtCore::MuxEventHandler); }},
        {"OVSecRegisterErrorHandler", nullptr,
         [] { return Ctxt::OVSecLib().OVSecRegisterErrorHandler(&CtxtCore::ErrorHandler); }},
        {"OVSecRegisterPanicHandler", nullptr,
         [] { return Ctxt::OVSecLib().OVSecRegisterPanicHandler(&CtxtCore::PanicHandler); }},
    };
    try {
        for (const Step& step : steps) {
            if (step.trace != nullptr) ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("%s", step.trace);
            const uint32_t status = step.call();
            if (status != OVSEC_SUCCESS) throw OVSecApiError(step.name, status);
        }
    } catch (const OVSecApiError& e) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX180")
            .put("CtxtCore: Failed to initialize Context library: %s, unloading library", e.what());
        const uint32_t status = Ctxt::OVSecLib().OVSecLibUnload();
        if (status != OVSEC_SUCCESS) {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                .put("CtxtCore: Failed to unload Context library, error: %s",
                     OVSecUtil::GetStatusName(status));
        }
        throw;
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX180")
            .put("CtxtCore: Unhandled exception in Context library initialization");
        throw;
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtCore: Context library initialized successfully");
}

void CtxtCore::Shutdown(uint32_t clientBitmap) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtCore: Shutdown");
    handler_->ShutdownClients(clientBitmap);
    const uint32_t status = Ctxt::OVSecLib().OVSecLibUnload();
    if (status != OVSEC_SUCCESS) {
        OVSecApiError e("OVSecLibUnload", status);
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX177")
            .put("CtxtCore: Failed to unload Context library, error: %s", e.what());
    } else {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtCore: Unloaded Context library");
    }
    ClearPoweredOnVms();
    if (userMetadata_) userMetadata_->Clear();
    ClearSessionCache();
    CtxtChannel::GetInstance().Shutdown();
    StopMuxConfiguration();
}

void CtxtCore::WaitForStart() {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtCore: Wait for context engine to start");
    CtxtStartSignal::Instance().Wait();
}

void CtxtCore::NotifyStarted() {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtCore: Notify context engine has been started");
    CtxtStartSignal::Instance().NotifyStarted();
}

// ---- powered-on VMs

boost::shared_ptr<VmData> CtxtCore::GetPoweredOnVmData(const std::string& kqUuid) {
    Locks::ScopedLock lock(&vmMapLock_);
    auto it = poweredOn_.find(kqUuid);
    if (it == poweredOn_.end()) return boost::shared_ptr<VmData>();
    return boost::shared_ptr<VmData>(new VmData(*it->second));
}

std::set<std::string> CtxtCore::GetPoweredOnVmIds() {
    Locks::ScopedLock lock(&vmMapLock_);
    std::set<std::string> ids;
    for (const auto& [id, vm] : poweredOn_) ids.insert(id);
    return ids;
}

void CtxtCore::AddPoweredOnVm(const std::shared_ptr<VmData>& record) {
    Locks::ScopedLock lock(&vmMapLock_);
    auto it = poweredOn_.find(record->kqUuid);
    if (it != poweredOn_.end()) {
        const VmData& old = *it->second;
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put(
                "CtxtCore: Found an existing power-on VM entry for KQUUID: %s, BiosUUID: %s, pendoPath: %s. "
                "Deleting it",
                old.kqUuid.c_str(), old.biosUuid.c_str(), old.pendoPath.c_str());
        ++record->powerOnCount;
        // The library no longer hands out the old record; a callback that still runs with it
        // keeps its own handle.
        attached_.erase(it->second.get());
        poweredOn_.erase(it);
    }
    poweredOn_[record->kqUuid] = record;
    attached_[record.get()] = record;
}

void CtxtCore::RemovePoweredOnVm(const std::shared_ptr<VmData>& record) {
    Locks::ScopedLock lock(&vmMapLock_);
    attached_.erase(record.get());
    auto it = poweredOn_.find(record->kqUuid);
    if (it == poweredOn_.end() || it->second != record) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("CtxtCore: Did not find power-on VM entry for KQUUID: %s, BiosUUID: %s, pendoPath: %s",
                 record->kqUuid.c_str(), record->biosUuid.c_str(), record->pendoPath.c_str());
        return;
    }
    poweredOn_.erase(it);
}

void CtxtCore::ClearPoweredOnVms() {
    Locks::ScopedLock lock(&vmMapLock_);
    poweredOn_.clear();
    attached_.clear();
}

std::shared_ptr<VmData> CtxtCore::Attached(void* vmData) {
    if (vmData == nullptr) return nullptr;
    Locks::ScopedLock lock(&vmMapLock_);
    auto it = attached_.find(vmData);
    return it == attached_.end() ? nullptr : it->second;
}

// ---- event masks

EventMaskConfig* CtxtCore::MaskOf(VmData& vm, uint32_t clientType) {
    if (clientType < kClientTypeIdfw || clientType > kClientTypeQuelt) return nullptr;
    return &vm.masks[clientType - kClientTypeIdfw];
}

namespace {
// Sets `mask` as the event mask `m` of one client on VM `vmId`; a null `m` (the client type is
// not known) is logged and left.
void SetMask(EventMaskConfig* m, uint64_t mask, const std::string& vmId) {
    if (m == nullptr) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:ERR_CTXT_INVALID_CLIENT_TYPE")
            .put("CtxtCore: Invalid client type, failed to set event mask %s for vmId %s",
                 MaskText(mask).c_str(), vmId.c_str());
        return;
    }
    m->mask = mask;
    m->dirty = true;
}
}  // namespace

uint64_t CtxtCore::GetProtocolMask() {
    Locks::ScopedLock lock(&vmMapLock_);
    return protocolMask_;
}

void CtxtCore::SetProtocolMaskForAllVms(uint64_t mask) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("CtxtCore: Protocol mask config received for all VMs, protocolMask: %s", MaskText(mask).c_str());
    Locks::ScopedLock lock(&vmMapLock_);
    protocolMask_ = mask;
    for (auto& [id, vm] : poweredOn_) {
        for (auto& m : vm->masks) {
            m.mask = (m.mask & ~kProtocolBits) | mask;
            m.dirty = true;
        }
    }
}

void CtxtCore::SetEventMaskForVm(const std::string& kqUuid, uint32_t clientType, uint64_t eventMask) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("CtxtCore: Event mask config received for vm: %s, client: %d, eventMask: %s", kqUuid.c_str(),
             clientType, MaskText(eventMask).c_str());
    Locks::ScopedLock lock(&vmMapLock_);
    auto it = poweredOn_.find(kqUuid);
    if (it == poweredOn_.end()) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("CtxtCore: Entry not found for VM %s in powerOnVmMap, returning", kqUuid.c_str());
        return;
    }
    SetMask(MaskOf(*it->second, clientType), eventMask | protocolMask_, kqUuid);
}

void CtxtCore::SetEventMaskForAllVms(uint32_t clientType, uint64_t eventMask) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("CtxtCore: Event mask config received for all VMs, client: %d, eventMask: %s", clientType,
             MaskText(eventMask).c_str());
    Locks::ScopedLock lock(&vmMapLock_);
    const uint64_t mask = eventMask | protocolMask_;
    for (auto& [id, vm] : poweredOn_) SetMask(MaskOf(*vm, clientType), mask, id);
}

bool CtxtCore::IsNetworkEventEnabled(const std::string& kqUuid, uint32_t clientType, uint32_t eventType) {
    bool enabled = false;
    {
        Locks::ScopedLock lock(&vmMapLock_);
        auto it = poweredOn_.find(kqUuid);
        if (it == poweredOn_.end()) {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                .put("CtxtCore: No entry found for VM %s, returning false", kqUuid.c_str());
            return false;
        }
        const VmData& vm = *it->second;
        if (clientType == kClientTypeIdfw || clientType == kClientTypeIds) {
            enabled = (vm.masks[clientType - kClientTypeIdfw].mask & NetworkTypeBits(eventType)) != 0;
        } else if (clientType == kClientTypeQuelt) {
            enabled = vm.masks[2].mask != 0;
        }
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put(enabled ? "CtxtCore: Network event is enabled for VM %s, client  %d"
                     : "CtxtCore: Network event is disabled for VM %s, client  %d",
             kqUuid.c_str(), clientType);
    return enabled;
}

bool CtxtCore::IsClientConfigEnabled(const std::string& kqUuid, uint32_t clientType) {
    bool enabled = false;
    {
        Locks::ScopedLock lock(&vmMapLock_);
        auto it = poweredOn_.find(kqUuid);
        if (it == poweredOn_.end()) {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                .put("CtxtCore: No entry found for VM: %s, ret: false", kqUuid.c_str());
            return false;
        }
        EventMaskConfig* m = MaskOf(*it->second, clientType);
        if (m == nullptr) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:ERR_CTXT_INVALID_CLIENT_TYPE")
                .put("Unknown type of client (%d) passed, returning false", clientType);
            return false;
        }
        enabled = (m->mask & ~kProtocolBits) != 0;
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("CtxtCore: Client config is %s for VM %s, client %d", enabled ? "enabled" : "disabled",
             kqUuid.c_str(), clientType);
    return enabled;
}

bool CtxtCore::GetUpdatedEventMask(const std::string& kqUuid, uint64_t* mask) {
    Locks::ScopedLock lock(&vmMapLock_);
    return GetUpdatedEventMaskLocked(kqUuid, mask);
}

bool CtxtCore::GetUpdatedEventMaskLocked(const std::string& kqUuid, uint64_t* mask) {
    auto it = poweredOn_.find(kqUuid);
    if (it == poweredOn_.end()) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("CtxtCore: No entry found for VM %s, returning false", kqUuid.c_str());
        return false;
    }
    const VmData& vm = *it->second;
    if (!vm.masks[0].dirty && !vm.masks[1].dirty && !vm.masks[2].dirty) return false;
    *mask = vm.masks[0].mask | vm.masks[1].mask | vm.masks[2].mask;
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("CtxtCore: Event mask config update detected for VM %s, new config is %s", kqUuid.c_str(),
             MaskText(*mask).c_str());
    return true;
}

void CtxtCore::ResetDirtyFlags(const std::string& kqUuid) {
    Locks::ScopedLock lock(&vmMapLock_);
    ResetDirtyFlagsLocked(kqUuid);
}

void CtxtCore::ResetDirtyFlagsLocked(const std::string& kqUuid) {
    auto it = poweredOn_.find(kqUuid);
    if (it == poweredOn_.end()) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("CtxtCore: No entry found for VM %s, failed to reset dirty bits", kqUuid.c_str());
        return;
    }
    for (auto& m : it->second->masks) m.dirty = false;
}

// ---- VDI sessions and session cache

bool CtxtCore::HasVdiSessionInfo(const std::string& kqUuid) {
    Locks::ScopedLock lock(&vdiLock_);
    return vdiSessions_.count(kqUuid) != 0;
}

std::string CtxtCore::GetVdiSessionInfo(const std::string& kqUuid) {
    Locks::ScopedLock lock(&vdiLock_);
    auto it = vdiSessions_.find(kqUuid);
    return it == vdiSessions_.end() ? std::string() : it->second;
}

void CtxtCore::AddVdiSessionInfo(const std::string& kqUuid, const std::string& sid) {
    Locks::ScopedLock lock(&vdiLock_);
    vdiSessions_[kqUuid] = sid;
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("CtxtCore: vdi session info for uuid: %s, userSID: %s added", kqUuid.c_str(), sid.c_str());
}

void CtxtCore::RemoveVdiSessionInfo(const std::string& kqUuid) {
    Locks::ScopedLock lock(&vdiLock_);
    if (vdiSessions_.erase(kqUuid) != 0) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("CtxtCore: vdi session info for uuid: %s deleted", kqUuid.c_str());
    } else {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("CtxtCore: nothing to delete for uuid: %s", kqUuid.c_str());
    }
}

void CtxtCore::AddSessionCacheEntry(const std::string& key, const std::shared_ptr<LRUCacheValue>& value) {
    std::unique_lock<std::shared_mutex> lock(sessionLock_);
    auto it = sessionCache_.find(key);
    if (it != sessionCache_.end()) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put(
                "CtxtCore: Found old session cache entry, removing it. session id: %d, vmid-session id: %s, "
                "username %s, domainname %s",
                it->second->sessionId, key.c_str(), it->second->userName.c_str(),
                it->second->domainName.c_str());
        sessionCache_.erase(it);
    }
    sessionCache_.emplace(key, value);
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put(
            "CtxtCore: Adding new session cache entry: session id: %d, vmid-session id: %s, sid %s, username "
            "%s, "
            "domainname %s ",
            value->sessionId, key.c_str(), value->sid.c_str(), value->userName.c_str(),
            value->domainName.c_str());
}

void CtxtCore::RemoveSessionCacheEntry(const std::string& key) {
    std::unique_lock<std::shared_mutex> lock(sessionLock_);
    auto it = sessionCache_.find(key);
    if (it == sessionCache_.end()) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put(
                "CtxtCore: Session cache entry not found for removing due to missed logon: vmid-sessionid: "
                "%s",
                key.c_str());
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put(
            "CtxtCore: Removing session cache entry: session id: %d, vmid-session id: %s, sid %s, username "
            "%s, "
            "domainname %s ",
            it->second->sessionId, key.c_str(), it->second->sid.c_str(), it->second->userName.c_str(),
            it->second->domainName.c_str());
    sessionCache_.erase(it);
}

std::shared_ptr<LRUCacheValue> CtxtCore::GetSessionCacheEntry(const std::string& key) {
    std::shared_lock<std::shared_mutex> lock(sessionLock_);
    auto it = sessionCache_.find(key);
    return it == sessionCache_.end() ? nullptr : it->second;
}

void CtxtCore::ClearSessionCache() {
    std::unique_lock<std::shared_mutex> lock(sessionLock_);
    sessionCache_.clear();
}

size_t CtxtCore::SessionCacheSize() {
    std::shared_lock<std::shared_mutex> lock(sessionLock_);
    return sessionCache_.size();
}

void CtxtCore::AddUserMetadata(uint32_t key, const std::shared_ptr<LRUCacheValue>& value) {
    if (userMetadata_) userMetadata_->Put(key, value);
}

std::shared_ptr<UserMetadataCache> CtxtCore::UserMetadata() {
    return userMetadata_;
}

std::string CtxtCore::GetDpuId() {
    return SNUtil::GetNodePersona() == SNUtil::kPersonaHostWithSmartNICs ? SNUtil::GetSNHostUUID()
                                                                         : std::string();
}

// ---- library callbacks

void CtxtCore::VmEventHandler(uint32_t eventType, uint64_t event, void* vmData) {
    Guarded("VM event", [&] {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("CtxtCore: VmEventHandler");
        CtxtCore& core = GetInstance();
        if (eventType == OVSEC_VM_POWER_ON) {
            core.PowerOn(event);
        } else if (eventType == OVSEC_VM_POWER_OFF) {
            core.PowerOff(vmData);
        } else {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("CtxtCore: Unhandled event type: %d", eventType);
        }
    });
}

void CtxtCore::PowerOn(uint64_t event) {
    std::shared_ptr<VmData> record;
    try {
        record = std::make_shared<VmData>();
    } catch (const std::bad_alloc&) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1054")
            .put("CtxtCore: Failed to allocate memory for vmData");
        return;
    }
    if (record->Init() != 0) return;
    ++record->powerOnCount;
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("CtxtCore: Power On VM KQUUID: %s, BiosUUID: %s, pendoPath: %s", record->kqUuid.c_str(),
             record->biosUuid.c_str(), record->pendoPath.c_str());
    AddPoweredOnVm(record);
    Ctxt::OVSecLib().OVSecSetVMData(event, record.get());
    handler_->SendVmPowerOnEvent(record.get());
}

void CtxtCore::PowerOff(void* vmData) {
    if (vmData == nullptr) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("CtxtCore: Ignoring VM power off event due to NULL vmdata");
        return;
    }
    std::shared_ptr<VmData> record = Attached(vmData);
    if (!record) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("CtxtCore: Ignoring VM power off event of a record that was replaced");
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("CtxtCore: Power Off VM KQUUID: %s, BiosUuid: %s", record->kqUuid.c_str(),
             record->biosUuid.c_str());
    handler_->SendVmPowerOffEvent(record.get());
    RemovePoweredOnVm(record);
}

int CtxtCore::NetworkEventCallback(uint32_t eventType, uint64_t event, void* vmData) {
    int result = 1;
    Guarded("network event", [&] {
        CtxtCore& core = GetInstance();
        std::shared_ptr<VmData> record = core.Attached(vmData);
        result = static_cast<int>(core.NetworkEventHandler(eventType, event, record.get()));
    });
    return result;
}

uint32_t CtxtCore::NetworkEventHandler(uint32_t eventType, uint64_t event, VmData* record) {
    if (record == nullptr) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("CtxtCore: Ignoring network event due to NULL vmdata");
        return 1;
    }
    ++record->networkEventCount;
    return handler_->SendNetworkEvent(eventType, event, record);
}

void CtxtCore::SystemEventCallback(uint32_t eventType, uint64_t event, void* vmData) {
    Guarded("system event", [&] {
        CtxtCore& core = GetInstance();
        std::shared_ptr<VmData> record = core.Attached(vmData);
        core.SystemEventHandler(eventType, event, record.get());
    });
}

void CtxtCore::SystemEventHandler(uint32_t eventType, uint64_t event, VmData* record) {
    if (record == nullptr) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("CtxtCore: Ignoring system event due to NULL vmdata");
        return;
    }
    ++record->systemEventCount;
    if (!record->kqUuid.empty()) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("CtxtCore: System event for VM kqUuid: %s", record->kqUuid.c_str());
    } else {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("CtxtCore: System event for VM biosUuid: %s", record->biosUuid.c_str());
    }
    handler_->SendSystemEvent(eventType, event, record);
}

void CtxtCore::TimerEventCallback(void* vmData) {
    Guarded("timer event", [&] {
        CtxtCore& core = GetInstance();
        std::shared_ptr<VmData> record = core.Attached(vmData);
        core.Timer(record.get());
    });
}

void CtxtCore::Timer(VmData* record) {
    if (record == nullptr) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("CtxtCore: Ignoring timer event due to NULL vmdata");
        return;
    }
    ++record->timerTickCount;
    record->lastTimerEvent =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    handler_->SendTimerEvent(record);
    // A mask changed since the last tick goes to the library; a change after this read stays
    // dirty for the next tick.
    uint64_t mask = 0;
    bool updated = false;
    {
        Locks::ScopedLock lock(&vmMapLock_);
        updated = GetUpdatedEventMaskLocked(record->kqUuid, &mask);
        if (updated) ResetDirtyFlagsLocked(record->kqUuid);
    }
    if (updated && OVSecUtil::ConfigureEventsMask(mask, true, true) != OVSEC_SUCCESS) {
        // The library kept its old mask: the change stays pending for the next tick.
        Locks::ScopedLock lock(&vmMapLock_);
        auto it = poweredOn_.find(record->kqUuid);
        if (it != poweredOn_.end()) {
            for (auto& m : it->second->masks) m.dirty = true;
        }
    }
    // The introspection versions, every 5th tick until the guest's agent answers; they are
    // written under the VM-map lock, under which readers copy the record.
    ++record->timerTick;
    if (record->FetchGiInfo(&vmMapLock_)) handler_->SendGiEvent(record);
}

void CtxtCore::MuxEventHandler(uint32_t event) {
    Guarded("mux event", [&] { GetInstance().HandleMux(event); });
}

void CtxtCore::HandleMux(uint32_t event) {
    std::lock_guard<std::mutex> guard(muxLock_);
    auto solution = [](const char* failure, std::string* id) {
        const uint32_t status = OVSecUtil::GetSolutionId(id);
        if (status != OVSEC_SUCCESS) {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put(failure, OVSecUtil::StatusToString(status));
            return false;
        }
        return true;
    };
    switch (event) {
        case 0:
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtCore: Received Mux connect from context-library");
            MuxAction("CTX171", "CtxtCore: Exception while processing mux connected event, error %s",
                      "CtxtCore: Unhandled exception while processing mux connected event", mux_.muxConnect);
            break;
        case 1:
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtCore: Received Mux disconnect from context-library");
            MuxAction(
                "CTX172",
                "CtxtCore: Exception while processing mux disconnected event and setting alarm, error %s",
                "CtxtCore: Unhandled exception while processing mux disconnected and setting alarmevent",
                mux_.muxDisconnect);
            MuxAction(
                "CTX172",
                "CtxtCore: Exception while processing health status for  mux disconnected event, error %s",
                "CtxtCore: Unhandled exception while processing health status for mux disconnected event",
                mux_.healthMuxDisconnect);
            break;
        case 2:
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("CtxtCore: Received health status report from Mux");
            MuxAction("CTX173", "CtxtCore: Exception while processing health status, error %s",
                      "CtxtCore: Unhandled exception while processing health status", mux_.healthStatus);
            break;
        case 3: {
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtCore: Received SVM connect event from Mux");
            std::string id;
            if (!solution("Failure to GetSolutionId: %s for OVSEC_MUX_SVM_CONNECTED", &id)) break;
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put("CtxtCore: Solution Id from Mux for Solution Connect:{%s}", id.c_str());
            MuxAction("CTX174", "CtxtCore: Exception while processing SVM connected to MUX event, error %s",
                      "CtxtCore: Unhandled exception while processing SVM connected to MUX event", [&] {
                          if (mux_.svmConnect) mux_.svmConnect(id);
                      });
            break;
        }
        case 4: {
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtCore: Received SVM disconnect event from Mux");
            std::string id;
            if (!solution("Failure to GetSolutionId: %s for OVSEC_MUX_SVM_DISCONNECTED", &id)) break;
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put("CtxtCore: Solution Id from Mux for Solution Disconnect:{%s}", id.c_str());
            MuxAction("CTX175",
                      "CtxtCore: Exception while processing SVM disconnected from MUX event, error %s",
                      "CtxtCore: Unhandled exception while processing SVM disconnected from MUX event", [&] {
                          if (mux_.svmDisconnect) mux_.svmDisconnect(id);
                      });
            break;
        }
        default:
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX176")
                .put("CtxtCore: Unknown event received from Mux");
    }
}

void CtxtCore::ErrorHandler(uint32_t status) {
    ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
        .tag("errorCode:CTX178")
        .put("CtxtCore: Error handler called from OVSecLib, behavior may be undefined, %s",
             OVSecUtil::GetStatusName(status));
}

void CtxtCore::PanicHandler() {
    ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
        .tag("errorCode:CTX179")
        .put("CtxtCore: Panic handler called from OVSecLib, behavior may be undefined");
}

void InstallCore() {
    CtxtCoreSlots& slots = CoreSlots();
    slots.initialize = [](const char* port, const char* workers, const char* events, uint32_t bitmap,
                          CtxtClientParamBlock& params, zem::AgentContext* context,
                          boost::shared_ptr<zem::tarndb::TarnDbClient>& db,
                          boost::shared_ptr<zem::olk::OLKService>& profiles) {
        CtxtCore::GetInstance().Initialize(port, workers, events, bitmap, params, context, db, profiles);
    };
    slots.shutdown = [](uint32_t bitmap) { CtxtCore::GetInstance().Shutdown(bitmap); };
}

}  // namespace Ctxt
