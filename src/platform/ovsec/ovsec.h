// The guest-introspection library as the context engine calls it: initialisation with a
// key/value configuration, seven callback registrations, callbacks enabled once the caller is
// ready, a per-VM record pointer handed back with every later event of that VM, and unload.
// A working model (ovsec_model.h) stands behind these functions; the callbacks run on the
// library's worker threads ("OVSecWorker<n>"), events of one VM always on the same thread and in
// order. Every function returns a status: 0 success, otherwise one of the codes below.
#pragma once

#include <cstdint>

constexpr uint32_t OVSEC_SUCCESS = 0;
constexpr uint32_t OVSEC_ERROR_ALREADY_SET = 1;
constexpr uint32_t OVSEC_ERROR_INVALID_HANDLE = 2;
constexpr uint32_t OVSEC_ERROR_NOT_INITIALIZED = 8;
constexpr uint32_t OVSEC_ERROR_INVALID_POINTER = 11;
constexpr uint32_t OVSEC_ERROR_INVALID_PARAMETER = 12;
constexpr uint32_t OVSEC_ERROR_BUFFER_TOO_SMALL = 13;
constexpr uint32_t OVSEC_ERROR_WRONG_CONTEXT = 14;
constexpr uint32_t OVSEC_ERROR_INVALID_CONFIG = 15;
constexpr uint32_t OVSEC_ERROR_NOT_FOUND = 28;
constexpr uint32_t OVSEC_ERROR_ALREADY_UNLOADED = 29;
constexpr uint32_t OVSEC_ERROR_WRONG_CALL_ORDER = 30;
constexpr uint32_t OVSEC_ERROR_GUEST_NOT_READY = 259;

// VM event types.
constexpr uint32_t OVSEC_VM_POWER_ON = 0;
constexpr uint32_t OVSEC_VM_POWER_OFF = 1;

using OVSecVMEventHandler = void (*)(uint32_t eventType, uint64_t event, void* vmData);
using OVSecNetworkEventHandler = int (*)(uint32_t eventClass, uint64_t event, void* vmData);
using OVSecSystemEventHandler = void (*)(uint32_t eventType, uint64_t event, void* vmData);
using OVSecTimerEventHandler = void (*)(void* vmData);
using OVSecMuxEventHandler = void (*)(uint32_t event);
using OVSecErrorHandler = void (*)(uint32_t status);
using OVSecPanicHandler = void (*)();

// `version` must be 1; `keys` and `values` are parallel arrays ended by a null key. Known keys:
// "OVSecPort", "OVSecWorkerThreads" (1 to 64), "OVSecMaxEventsVM" (1 to 99 queued events per VM;
// more are dropped); others are accepted and ignored. *statusWord (may be null) is set to 0.
uint32_t OVSecLibInit(uint32_t version, const char* const* keys, const char* const* values,
                      uint32_t* statusWord);
uint32_t OVSecRegisterVMEventHandler(OVSecVMEventHandler handler);
uint32_t OVSecRegisterNetworkEventHandler(OVSecNetworkEventHandler handler);
uint32_t OVSecRegisterSystemEventHandler(OVSecSystemEventHandler handler);
uint32_t OVSecRegisterTimerEventHandler(OVSecTimerEventHandler handler);
uint32_t OVSecRegisterMuxEventHandler(OVSecMuxEventHandler handler);
uint32_t OVSecRegisterErrorHandler(OVSecErrorHandler handler);
uint32_t OVSecRegisterPanicHandler(OVSecPanicHandler handler);
// Starts delivering events (those raised before wait until now).
uint32_t OVSecEnableCallbacks();
// Attaches `vmData` to the VM of `event` (a handle passed to a VM event callback).
uint32_t OVSecSetVMData(uint64_t event, void* vmData);
// Stops the workers (after the callback that runs, if any), drops queued events, forgets the
// handlers. Must not be called from a callback.
uint32_t OVSecLibUnload();
