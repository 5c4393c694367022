/*
 * Routes the engine's calls to the guest-introspection library through a replaceable object.
 * OVSecLib() picks the object held in ovsecLibInstance, or a static OVSecLibImpl while none is
 * set, and the caller then invokes a virtual method on it. The OVSecLibImpl methods pass their
 * arguments on and return the library's status as it comes, without logging, retries or checks.
 * The state shared by callers is the pointer ovsecLibInstance, which has no lock here.
 */
#include "app/ctxteng/ovsec_lib_impl.h"

namespace Ctxt {

// Read by OVSecLib() without a lock, so it has to be set before other threads call through it.
boost::shared_ptr<IOVSecLib> ovsecLibInstance;

// Looks the pointer up afresh on each call, so a facade set later takes effect at the next call; a
// reference kept from before still names the earlier object.
IOVSecLib& OVSecLib() {
    // Built on the first call, whichever thread makes it, and kept until the process exits; the
    // language makes that construction happen once.
    static OVSecLibImpl fallback;
    // A bare pointer adds no reference: the object must be kept alive elsewhere while callers use
    // what is returned here.
    IOVSecLib* set = ovsecLibInstance.get();
    return set != nullptr ? *set : fallback;
}

uint32_t OVSecLibImpl::OVSecGetSolutionId(void* buffer, uint32_t* size) {
    // The leading :: is essential in these methods. Without it the name would find the member
    // itself, and the call would recurse without end instead of reaching the library.
    return ::OVSecGetSolutionId(buffer, size);
}

uint32_t OVSecLibImpl::OVSecGetHealthStatus(void* buffer, uint32_t* size) {
    return ::OVSecGetHealthStatus(buffer, size);
}

uint32_t OVSecLibImpl::OVSecQueryConfiguration(OVSecConfiguration* record, uint32_t* size) {
    return ::OVSecQueryConfiguration(record, size);
}

// The record goes in without a size, unlike in OVSecQueryConfiguration, which passes one by
// pointer.
uint32_t OVSecLibImpl::OVSecSetConfiguration(const OVSecConfiguration* record) {
    return ::OVSecSetConfiguration(record);
}

uint32_t OVSecLibImpl::OVSecLibInit(uint32_t version, const char* const* keys, const char* const* values,
                                    uint32_t* statusWord) {
    return ::OVSecLibInit(version, keys, values, statusWord);
}

uint32_t OVSecLibImpl::OVSecRegisterNetworkEventHandler(OVSecNetworkEventHandler handler) {
    // The handler is handed over as it is; this class keeps no copy and so cannot list or undo a
    // registration.
    return ::OVSecRegisterNetworkEventHandler(handler);
}

uint32_t OVSecLibImpl::OVSecRegisterTimerEventHandler(OVSecTimerEventHandler handler) {
    return ::OVSecRegisterTimerEventHandler(handler);
}

uint32_t OVSecLibImpl::OVSecRegisterVMEventHandler(OVSecVMEventHandler handler) {
    return ::OVSecRegisterVMEventHandler(handler);
}

uint32_t OVSecLibImpl::OVSecRegisterErrorHandler(OVSecErrorHandler handler) {
    return ::OVSecRegisterErrorHandler(handler);
}

uint32_t OVSecLibImpl::OVSecRegisterMuxEventHandler(OVSecMuxEventHandler handler) {
    return ::OVSecRegisterMuxEventHandler(handler);
}

uint32_t OVSecLibImpl::OVSecRegisterPanicHandler(OVSecPanicHandler handler) {
    return ::OVSecRegisterPanicHandler(handler);
}

uint32_t OVSecLibImpl::OVSecRegisterSystemEventHandler(OVSecSystemEventHandler handler) {
    return ::OVSecRegisterSystemEventHandler(handler);
}

uint32_t OVSecLibImpl::OVSecEnableCallbacks() {
    return ::OVSecEnableCallbacks();
}

uint32_t OVSecLibImpl::OVSecLibUnload() {
    return ::OVSecLibUnload();
}

uint32_t OVSecLibImpl::OVSecQuerySystemInfo(uint32_t infoClass, void* buffer, uint32_t* size) {
    return ::OVSecQuerySystemInfo(infoClass, buffer, size);
}

uint32_t OVSecLibImpl::OVSecQuerySystemEventInformation(uint64_t event, uint32_t infoClass, void* buffer,
                                                        uint32_t* size) {
    return ::OVSecQuerySystemEventInformation(event, infoClass, buffer, size);
}

uint32_t OVSecLibImpl::OVSecGetVMId(void* buffer, uint32_t* size) {
    return ::OVSecGetVMId(buffer, size);
}

uint32_t OVSecLibImpl::OVSecQueryRegistry(uint64_t context, const char* key, void* buffer, uint32_t* size) {
    return ::OVSecQueryRegistry(context, key, buffer, size);
}

uint32_t OVSecLibImpl::OVSecFileGetName(uint64_t file, void* buffer, uint32_t* size) {
    return ::OVSecFileGetName(file, buffer, size);
}

uint32_t OVSecLibImpl::OVSecQuerySidInfo(uint64_t context, const OVSecLibText* sid, void* buffer,
                                         uint32_t* size) {
    return ::OVSecQuerySidInfo(context, sid, buffer, size);
}

uint32_t OVSecLibImpl::OVSecLinuxQueryUidInfo(uint64_t context, uint32_t uid, void* buffer, uint32_t* size) {
    return ::OVSecLinuxQueryUidInfo(context, uid, buffer, size);
}

uint32_t OVSecLibImpl::OVSecLinuxQueryGidInfo(uint64_t context, uint32_t gid, void* buffer, uint32_t* size) {
    return ::OVSecLinuxQueryGidInfo(context, gid, buffer, size);
}

uint32_t OVSecLibImpl::OVSecSetVMData(uint64_t event, void* vmData) {
    return ::OVSecSetVMData(event, vmData);
}

uint32_t OVSecLibImpl::OVSecNetworkGetEventInfo(uint64_t event, void* buffer, uint32_t* size) {
    return ::OVSecNetworkGetEventInfo(event, buffer, size);
}

uint32_t OVSecLibImpl::OVSecQueryProcessInfo(uint64_t process, uint32_t infoClass, void* buffer,
                                             uint32_t* size) {
    return ::OVSecQueryProcessInfo(process, infoClass, buffer, size);
}

uint32_t OVSecLibImpl::OVSecQuerySessionInfo(uint32_t sessionId, uint32_t infoClass, void* buffer,
                                             uint32_t* size) {
    return ::OVSecQuerySessionInfo(sessionId, infoClass, buffer, size);
}

uint32_t OVSecLibImpl::OVSecQueryNetworkEventInformation(uint64_t event, uint32_t infoClass, void* buffer,
                                                         uint32_t* size) {
    return ::OVSecQueryNetworkEventInformation(event, infoClass, buffer, size);
}

uint32_t OVSecLibImpl::OVSecQueryLogonSessionsEx(void* buffer, uint32_t* size) {
    return ::OVSecQueryLogonSessionsEx(buffer, size);
}

}  // namespace Ctxt
