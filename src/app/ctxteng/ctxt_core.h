// The centre of the context engine: initialises the guest-introspection library and registers
// the engine's seven callbacks, keeps a record per powered-on VM with the clients' event masks,
// keeps the user caches the clients share (session cache, VDI session map, user-metadata cache),
// turns library events into calls on the client handler, handles the multiplexer's events, and
// gives the engine's start signal. One per process (`GetInstance`).
//
// Threads: `Initialize` and `Shutdown` on the start-up thread; the callbacks on the library's
// worker threads, in parallel; the mask setters on the clients' and the CLI's threads. Each
// lock below is taken alone and released before the next is taken; none is held across a call
// into a client. Every callback catches whatever its handling throws: nothing leaves into the
// library.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "app/ctxteng/ctxt_client_param.h"
#include "app/ctxteng/ctxt_records.h"
#include "app/ctxteng/locks.h"
#include "app/ctxteng/lru_cache.h"
#include "app/ctxteng/vm_data.h"

namespace zem {
namespace tarndb {
class TarnDbClient;
}
namespace olk {
class OLKService;
}
}  // namespace zem

namespace Ctxt {

class CtxtClientHandler;

using UserMetadataCache = LRUCache<unsigned int, std::shared_ptr<LRUCacheValue>>;

// The actions of the multiplexer events, filled by the health reporter and the mux
// configuration pusher when they are part of the build; an empty one does nothing. Each may
// throw; the core catches and logs.
struct MuxActions {
    std::function<void()> muxConnect;
    std::function<void()> muxDisconnect;        // the pusher (raises its alarm)
    std::function<void()> healthMuxDisconnect;  // the health reporter
    std::function<void()> healthStatus;
    std::function<void(const std::string&)> svmConnect;
    std::function<void(const std::string&)> svmDisconnect;
};

class CtxtCore {
  public:
    static CtxtCore& GetInstance();
    ~CtxtCore();

    void Initialize(const char* listenPort, const char* workerThreads, const char* maxEventsPerVm,
                    uint32_t clientBitmap, CtxtClientParamBlock& params, zem::AgentContext* context,
                    boost::shared_ptr<zem::tarndb::TarnDbClient>& db,
                    boost::shared_ptr<zem::olk::OLKService>& profiles);
    void InitContextLibrary(const char* listenPort, const char* workerThreads, const char* maxEventsPerVm);
    void Shutdown(uint32_t clientBitmap);
    void WaitForStart();
    void NotifyStarted();

    // The powered-on VMs.
    boost::shared_ptr<VmData> GetPoweredOnVmData(const std::string& kqUuid);
    std::set<std::string> GetPoweredOnVmIds();
    void AddPoweredOnVm(const std::shared_ptr<VmData>& record);
    // Erases the entry only when it is this record (a newer power-on stays).
    void RemovePoweredOnVm(const std::shared_ptr<VmData>& record);
    void ClearPoweredOnVms();
    // The owner of a record the library handed back; empty for one it no longer belongs to.
    std::shared_ptr<VmData> Attached(void* vmData);

    // Event masks (client types 2, 3, 4) and the protocol mask.
    uint64_t GetProtocolMask();
    void SetProtocolMaskForAllVms(uint64_t mask);
    void SetEventMaskForVm(const std::string& kqUuid, uint32_t clientType, uint64_t eventMask);
    void SetEventMaskForAllVms(uint32_t clientType, uint64_t eventMask);
    bool IsNetworkEventEnabled(const std::string& kqUuid, uint32_t clientType, uint32_t eventType);
    // Whether a client's mask for the VM asks for anything besides the protocol bits.
    bool IsClientConfigEnabled(const std::string& kqUuid, uint32_t clientType);
    bool IsClientEnabledForVm(const std::string& kqUuid, uint32_t clientType) {
        return IsClientConfigEnabled(kqUuid, clientType);
    }
    // The OR of a VM's three masks when any changed since the last push; false otherwise. The
    // timer callback pushes it to the library and clears the flags; a push the library refuses
    // leaves them set, so the next tick tries again.
    bool GetUpdatedEventMask(const std::string& kqUuid, uint64_t* mask);
    void ResetDirtyFlags(const std::string& kqUuid);

    // VDI session map: VM KQ uuid -> SID of the user of a single-user Windows VM.
    bool HasVdiSessionInfo(const std::string& kqUuid);
    std::string GetVdiSessionInfo(const std::string& kqUuid);
    void AddVdiSessionInfo(const std::string& kqUuid, const std::string& sid);
    void RemoveVdiSessionInfo(const std::string& kqUuid);

    // Session cache: KQ uuid followed by the decimal session id.
    void AddSessionCacheEntry(const std::string& key, const std::shared_ptr<LRUCacheValue>& value);
    void RemoveSessionCacheEntry(const std::string& key);
    std::shared_ptr<LRUCacheValue> GetSessionCacheEntry(const std::string& key);
    void ClearSessionCache();
    size_t SessionCacheSize();

    // The user-metadata cache; empty before `Initialize`.
    void AddUserMetadata(uint32_t key, const std::shared_ptr<LRUCacheValue>& value);
    std::shared_ptr<UserMetadataCache> UserMetadata();

    std::string GetDpuId();
    bool IsDpu() { return false; }

    MuxActions& Mux() { return mux_; }

    // The library's callbacks.
    static void VmEventHandler(uint32_t eventType, uint64_t event, void* vmData);
    static int NetworkEventCallback(uint32_t eventType, uint64_t event, void* vmData);
    static void SystemEventCallback(uint32_t eventType, uint64_t event, void* vmData);
    static void TimerEventCallback(void* vmData);
    static void MuxEventHandler(uint32_t event);
    static void ErrorHandler(uint32_t status);
    static void PanicHandler();

    uint32_t NetworkEventHandler(uint32_t eventType, uint64_t event, VmData* record);
    void SystemEventHandler(uint32_t eventType, uint64_t event, VmData* record);

  private:
    explicit CtxtCore(CtxtClientHandler* handler);
    void PowerOn(uint64_t event);
    void PowerOff(void* vmData);
    void Timer(VmData* record);
    void HandleMux(uint32_t event);
    EventMaskConfig* MaskOf(VmData& vm, uint32_t clientType);
    bool GetUpdatedEventMaskLocked(const std::string& kqUuid, uint64_t* mask);  // vmMapLock_ held
    void ResetDirtyFlagsLocked(const std::string& kqUuid);                      // vmMapLock_ held

    uint64_t protocolMask_ = 0;  // under vmMapLock_
    boost::shared_ptr<zem::tarndb::TarnDbClient> db_;
    boost::shared_ptr<zem::olk::OLKService> profiles_;
    std::shared_ptr<UserMetadataCache> userMetadata_;  // set once by Initialize
    std::shared_mutex sessionLock_;
    std::unordered_map<std::string, std::shared_ptr<LRUCacheValue>> sessionCache_;
    std::unordered_map<std::string, std::string> vdiSessions_;
    Locks::Mutex vdiLock_;
    CtxtClientHandler* handler_;

    Locks::Mutex vmMapLock_;
    std::unordered_map<std::string, std::shared_ptr<VmData>> poweredOn_;
    std::unordered_map<void*, std::shared_ptr<VmData>> attached_;
    std::mutex muxLock_;
    MuxActions mux_;
};

// Fills the application's core slots with this core.
void InstallCore();

}  // namespace Ctxt
