// The binding to the host's distributed-switch library "liblorxPublic.so": OpsManager owns the
// loader's handle and creates the port and switch-wide operation managers; the port-operation
// table holds the 25 entry points the port operations call. Two utilities every operation uses:
// DvsStatusToHex and DvsBuffer.
//
// Threads: Init, OpenSwitchLibrary, CloseSwitchLibrary and DeleteInstances run on the agent's
// start-up thread while no port operation runs (the start-up stops the handler and task threads
// before it closes the library); otherwise the table and the handle are only read, without a
// lock. A null table entry is never called: the operation fails as if the call had failed.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "app/zema/ulvo/bounded_text.h"
#include "platform/lorx/lorx_public.h"

namespace zem::zema {

inline constexpr const char* kZemaComp = "zema";

// Status 0 of the library; 0xbad0003: not found.
inline constexpr uint32_t kDvsStatusOk = 0;
inline constexpr uint32_t kDvsStatusNotFound = 0xbad0003;
// What a call through a null (unresolved) table entry yields, without calling anything.
inline constexpr uint32_t kDvsStatusUnresolved = 0xffffffff;

// The library status in lower-case hexadecimal without prefix ("bad0003", "0").
std::string DvsStatusToHex(uint32_t status);

// Holds one buffer that the library allocated with malloc and frees it when destroyed.
class DvsBuffer {
  public:
    DvsBuffer() = default;
    explicit DvsBuffer(void* buffer) : buffer_(buffer) {}
    ~DvsBuffer() { free(buffer_); }
    DvsBuffer(const DvsBuffer&) = delete;
    DvsBuffer& operator=(const DvsBuffer&) = delete;

    // Frees the buffer held so far and holds `buffer`.
    void Reset(void* buffer = nullptr) {
        free(buffer_);
        buffer_ = buffer;
    }
    void* get() const { return buffer_; }
    const char* chars() const { return static_cast<const char*>(buffer_); }
    // Where a library call writes its out buffer: frees what is held first.
    void** out() {
        Reset();
        return &buffer_;
    }

  private:
    void* buffer_ = nullptr;
};

// The port operations' entry points, in the order they are resolved; each null until resolved.
struct PortOpsTable {
    void* handle = nullptr;
    DVSData_Alloc_t DVSData_Alloc = nullptr;
    DVSData_Free_t DVSData_Free = nullptr;
    DVSData_Update_t DVSData_Update = nullptr;
    DVSData_Remove_t DVSData_Remove = nullptr;
    DVSData_Serialize_t DVSData_Serialize = nullptr;
    DVSBRAK_PortAdd_t DVSBRAK_PortAdd = nullptr;
    DVSBRAK_PortDataSet_t DVSBRAK_PortDataSet = nullptr;
    DVSBRAK_PortDataGet_t DVSBRAK_PortDataGet = nullptr;
    DVSBRAK_PortStateGet_t DVSBRAK_PortStateGet = nullptr;
    DVSData_Deserialize_t DVSData_Deserialize = nullptr;
    DVSBRAK_PortDataClear_t DVSBRAK_PortDataClear = nullptr;
    DVSBRAK_SwitchPortList_t DVSBRAK_SwitchPortList = nullptr;
    DVSBRAK_PortRemove_t DVSBRAK_PortRemove = nullptr;
    DVSBRAK_PersistentPortStateGet_t DVSBRAK_PersistentPortStateGet = nullptr;
    DVSBRAK_PortFind_t DVSBRAK_PortFind = nullptr;
    DVSData_Next_t DVSData_Next = nullptr;
    DVSData_Name_t DVSData_Name = nullptr;
    DVSData_Data_t DVSData_Data = nullptr;
    DVSData_PropType_t DVSData_PropType = nullptr;
    DVSBRAK_HostPropGet_t DVSBRAK_HostPropGet = nullptr;
    DVSBRAK_HostPropSet_t DVSBRAK_HostPropSet = nullptr;
    DVSBRAK_HostPropClear_t DVSBRAK_HostPropClear = nullptr;
    DVSEvent_Alloc_t DVSEvent_Alloc = nullptr;
    DVSEvent_PostMsg_t DVSEvent_PostMsg = nullptr;
    DVSEvent_Free_t DVSEvent_Free = nullptr;
};

// The process-wide table that PortOpsManager::InitMethods fills.
extern PortOpsTable portOpsTable;

class PortOpsManager;
class ConfigOpsManager;

class OpsManager {
  public:
    // Creates the OpsManager, PortOpsManager and ConfigOpsManager objects.
    static void Init();
    // Loads "liblorxPublic.so" by that bare name (lazy binding) and fills both managers'
    // tables; 0. When the loader fails: error 44201 with its text, nothing resolved, -1.
    static int32_t OpenSwitchLibrary();
    // Unloads the library when it is loaded; the handle becomes null.
    static void CloseSwitchLibrary();
    // Deletes the three manager objects that exist; each pointer becomes null.
    static void DeleteInstances();

    // The process-wide objects, null until Init and after DeleteInstances.
    static OpsManager* Instance();
    // The loader's handle, null while the library is closed.
    static void* LibraryHandle();
};

}  // namespace zem::zema
