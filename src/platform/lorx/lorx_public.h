// The host's distributed-switch library "liblorxPublic.so" as its callers see it: the C
// signatures of its exported functions as function-pointer types (callers load the library with
// dlopen and resolve each name with dlsym), and its constants.
//
// Conventions of every function: a status is unsigned 32-bit, 0 success, kLorxStatusNotFound
// when the switch, port or property does not exist, other values failure. A buffer that a call
// hands out was allocated with malloc and is the caller's to free(). Lengths are 32-bit. Writes
// take a flags word (16 or 8 as each caller states). The library may be called from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// The library's file name, as the loader finds it.
inline constexpr const char* kLorxLibraryName = "liblorxPublic.so";

inline constexpr uint32_t kLorxStatusOk = 0;
inline constexpr uint32_t kLorxStatusNotFound = 0xbad0003;
inline constexpr uint32_t kLorxStatusBadParam = 0xbad0001;
inline constexpr uint32_t kLorxStatusExists = 0xbad0004;
inline constexpr uint32_t kLorxStatusBadData = 0xbad0006;

// The serialisation version that Serialize and PersistentPortStateGet take.
inline constexpr uint32_t kLorxSerializeVersion = 100;
// The event kind that persists one port's state across a host restart.
inline constexpr uint32_t kLorxEventPersistPort = 22;
// The third argument of SwitchPortList: list every port.
inline constexpr uint32_t kLorxListAllPorts = 1;

// One entry of the buffer of DVSBRAK_SwitchPortList: an int32 entry count at offset 0, 4 bytes
// not used, then the entries from offset 8, each beginning with the port key as NUL-ended text.
inline constexpr size_t kLorxPortListHeader = 8;
inline constexpr size_t kLorxPortListEntry = 52;
// DVS_SwitchId points at this many characters.
inline constexpr size_t kLorxSwitchIdLength = 64;

typedef struct LorxData LorxData;          // a property container (DVSData_*)
typedef struct LorxDataProp LorxDataProp;  // one property of a container
typedef struct LorxEvent LorxEvent;        // a posted event (DVSEvent_*)
typedef struct LorxSwitch LorxSwitch;      // a switch of the loaded state (DVSState_*)

typedef void* (*LorxAllocFn)(size_t);
typedef void (*LorxFreeFn)(void*);

typedef uint32_t (*DVSBRAK_PortFind_t)(const char* dvs, const char* port);
typedef uint32_t (*DVSBRAK_PortAdd_t)(const char* dvs, const char* port, const void* data, uint32_t len);
typedef uint32_t (*DVSBRAK_PortRemove_t)(const char* dvs, const char* port);
typedef uint32_t (*DVSBRAK_PortStateGet_t)(const char* dvs, const char* port, void** buf, uint32_t* len);
typedef uint32_t (*DVSBRAK_PersistentPortStateGet_t)(const char* dvs, const char* port, uint32_t version,
                                                     void** buf, uint32_t* len);
typedef uint32_t (*DVSBRAK_PortDataGet_t)(const char* dvs, const char* port, const char* prop, void** buf,
                                          uint32_t* len);
typedef uint32_t (*DVSBRAK_PortDataSet_t)(const char* dvs, const char* port, const char* prop,
                                          const void* data, uint32_t len, uint32_t flags);
typedef uint32_t (*DVSBRAK_PortDataClear_t)(const char* dvs, const char* port, const char* prop);
// `len` receives the length of the list buffer.
typedef uint32_t (*DVSBRAK_SwitchPortList_t)(const char* dvs, void** list, uint32_t* len, uint32_t which);
typedef uint32_t (*DVSBRAK_PropGet_t)(const char* dvs, const char* prop, void** buf, uint32_t* len);
typedef uint32_t (*DVSBRAK_PropSet_t)(const char* dvs, const char* prop, const void* data, uint32_t len,
                                      uint32_t flags);
typedef uint32_t (*DVSBRAK_PropClear_t)(const char* dvs, const char* prop);
typedef DVSBRAK_PropGet_t DVSBRAK_HostPropGet_t;
typedef DVSBRAK_PropSet_t DVSBRAK_HostPropSet_t;
typedef DVSBRAK_PropClear_t DVSBRAK_HostPropClear_t;
typedef DVSBRAK_PropGet_t DVSBRAK_GlobalPropGet_t;
typedef DVSBRAK_PropSet_t DVSBRAK_GlobalPropSet_t;
typedef DVSBRAK_PropClear_t DVSBRAK_GlobalPropClear_t;
typedef uint32_t (*DVSBRAK_StateGet_t)(void** buf, uint32_t* len);

typedef uint32_t (*DVSData_Alloc_t)(LorxData** obj, LorxAllocFn alloc, LorxFreeFn release);
typedef uint32_t (*DVSData_Update_t)(LorxData* obj, const char* prop, const void* data, uint32_t len,
                                     uint32_t flags);
typedef uint32_t (*DVSData_Remove_t)(LorxData* obj, const char* prop);
typedef uint32_t (*DVSData_Serialize_t)(LorxData* obj, void** buf, uint32_t* len, uint32_t version);
// Accepts trailing zero bytes behind the serialised form.
typedef uint32_t (*DVSData_Deserialize_t)(LorxData** obj, const void* data, uint32_t len, LorxAllocFn alloc,
                                          LorxFreeFn release);
typedef void (*DVSData_Free_t)(LorxData* obj);
// Iteration: Next(obj, null) is the first property, Next(obj, p) the one after p; null at the end.
typedef LorxDataProp* (*DVSData_Next_t)(LorxData* obj, LorxDataProp* prev);
typedef const char* (*DVSData_Name_t)(LorxDataProp* prop);
typedef const void* (*DVSData_Data_t)(LorxDataProp* prop, uint32_t* len);
typedef uint32_t (*DVSData_PropType_t)(LorxDataProp* prop);

typedef LorxEvent* (*DVSEvent_Alloc_t)(uint32_t kind, const char* dvs, const char* port, uint32_t arg1,
                                       uint32_t arg2);
typedef uint32_t (*DVSEvent_PostMsg_t)(LorxEvent* event);
typedef void (*DVSEvent_Free_t)(LorxEvent* event);

typedef void (*DVSState_ConfigReset_t)(void);
typedef uint32_t (*DVSState_ConfigDeserialize_t)(const void* data, uint32_t len);
typedef LorxSwitch* (*DVSState_SwitchFindByAlias_t)(const char* alias);
typedef const char* (*DVS_SwitchId_t)(LorxSwitch* sw);

}  // extern "C"
