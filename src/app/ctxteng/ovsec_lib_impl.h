// The context engine's only way to the guest-introspection library (but for the configuration
// and multiplexer calls that OVSecUtil makes directly): `IOVSecLib` has one operation per
// library function, under its name; `OVSecLibImpl` forwards each unchanged to the platform's
// library. `ovsecLibInstance` holds the process's facade, set by the core's library start
// before its first call; a substitute implementation lets the engine run without the library.
// No state: any thread.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "platform/ovsec/ovsec.h"

namespace Ctxt {

// Each method returns a library status, 0 being success. The methods that end in an untyped buffer
// and a size pointer are used in two steps by OVSecUtil: a null buffer with the size at 0 asks for
// the length and is answered with OVSEC_ERROR_BUFFER_TOO_SMALL, then a buffer of that length is
// filled. A substitute has to keep to this, since in OVSecUtil any other first answer ends the
// query.
class IOVSecLib {
  public:
    // Lets an implementation be deleted through a pointer to this interface.
    virtual ~IOVSecLib() = default;
    // Shares its signature with OVSecGetHealthStatus, and OVSecUtil calls both through one member
    // pointer type; changing one alone breaks that helper.
    virtual uint32_t OVSecGetSolutionId(void* buffer, uint32_t* size) = 0;
    virtual uint32_t OVSecGetHealthStatus(void* buffer, uint32_t* size) = 0;
    // OVSecUtil::ConfigureEventsMask calls the library's own query and set functions for this
    // record, so a substitute does not see those calls.
    virtual uint32_t OVSecQueryConfiguration(OVSecConfiguration* record, uint32_t* size) = 0;
    virtual uint32_t OVSecSetConfiguration(const OVSecConfiguration* record) = 0;
    // `keys` and `values` come without a count, so where the arrays end is a matter between the
    // caller and the library.
    virtual uint32_t OVSecLibInit(uint32_t version, const char* const* keys, const char* const* values,
                                  uint32_t* statusWord) = 0;
    virtual uint32_t OVSecRegisterNetworkEventHandler(OVSecNetworkEventHandler handler) = 0;
    virtual uint32_t OVSecRegisterTimerEventHandler(OVSecTimerEventHandler handler) = 0;
    virtual uint32_t OVSecRegisterVMEventHandler(OVSecVMEventHandler handler) = 0;
    virtual uint32_t OVSecRegisterErrorHandler(OVSecErrorHandler handler) = 0;
    virtual uint32_t OVSecRegisterMuxEventHandler(OVSecMuxEventHandler handler) = 0;
    virtual uint32_t OVSecRegisterPanicHandler(OVSecPanicHandler handler) = 0;
    virtual uint32_t OVSecRegisterSystemEventHandler(OVSecSystemEventHandler handler) = 0;
    virtual uint32_t OVSecEnableCallbacks() = 0;
    virtual uint32_t OVSecLibUnload() = 0;
    // `infoClass` selects the record: OVSecUtil asks here for OVSEC_SYSTEM_INFO_OS,
    // OVSEC_SYSTEM_INFO_OS_EX and OVSEC_SYSTEM_INFO_INTROSPECTION. GetOsInfo and GetGiInfo take
    // OVSEC_ERROR_NOT_SUPPORTED as the sign of an old agent in the guest.
    virtual uint32_t OVSecQuerySystemInfo(uint32_t infoClass, void* buffer, uint32_t* size) = 0;
    virtual uint32_t OVSecQuerySystemEventInformation(uint64_t event, uint32_t infoClass, void* buffer,
                                                      uint32_t* size) = 0;
    // The record is not a library text: OVSecUtil::GetVmId reads 16 id bytes and then a
    // zero-terminated path.
    virtual uint32_t OVSecGetVMId(void* buffer, uint32_t* size) = 0;
    virtual uint32_t OVSecQueryRegistry(uint64_t context, const char* key, void* buffer, uint32_t* size) = 0;
    virtual uint32_t OVSecFileGetName(uint64_t file, void* buffer, uint32_t* size) = 0;
    // `sid` is a pointer with a length, so it needs no terminator; GetSidInfo points it at its
    // caller's string for the time of both calls.
    virtual uint32_t OVSecQuerySidInfo(uint64_t context, const OVSecLibText* sid, void* buffer,
                                       uint32_t* size) = 0;
    virtual uint32_t OVSecLinuxQueryUidInfo(uint64_t context, uint32_t uid, void* buffer, uint32_t* size) = 0;
    virtual uint32_t OVSecLinuxQueryGidInfo(uint64_t context, uint32_t gid, void* buffer, uint32_t* size) = 0;
    virtual uint32_t OVSecSetVMData(uint64_t event, void* vmData) = 0;
    virtual uint32_t OVSecNetworkGetEventInfo(uint64_t event, void* buffer, uint32_t* size) = 0;
    // Serves both hashes and groups in OVSecUtil, chosen by OVSEC_PROCESS_INFO_HASH or
    // OVSEC_PROCESS_INFO_GROUPS.
    virtual uint32_t OVSecQueryProcessInfo(uint64_t process, uint32_t infoClass, void* buffer,
                                           uint32_t* size) = 0;
    // Keyed by a session number, not by an event or a process; OVSecUtil reads a session's groups
    // through it in two helpers.
    virtual uint32_t OVSecQuerySessionInfo(uint32_t sessionId, uint32_t infoClass, void* buffer,
                                           uint32_t* size) = 0;
    // Serves both the process record and its hash, chosen by OVSEC_NETWORK_EVENT_INFO_PROCESS or
    // OVSEC_NETWORK_EVENT_INFO_HASH.
    virtual uint32_t OVSecQueryNetworkEventInformation(uint64_t event, uint32_t infoClass, void* buffer,
                                                       uint32_t* size) = 0;
    virtual uint32_t OVSecQueryLogonSessionsEx(void* buffer, uint32_t* size) = 0;
};

// OVSecLib() keeps a static one for calls made while no facade is set. `override` on each method
// turns a signature that drifts from the interface into a compile error, instead of a new method
// that no facade call reaches.
class OVSecLibImpl : public IOVSecLib {
  public:
    uint32_t OVSecGetSolutionId(void* buffer, uint32_t* size) override;
    uint32_t OVSecGetHealthStatus(void* buffer, uint32_t* size) override;
    uint32_t OVSecQueryConfiguration(OVSecConfiguration* record, uint32_t* size) override;
    uint32_t OVSecSetConfiguration(const OVSecConfiguration* record) override;
    uint32_t OVSecLibInit(uint32_t version, const char* const* keys, const char* const* values,
                          uint32_t* statusWord) override;
    uint32_t OVSecRegisterNetworkEventHandler(OVSecNetworkEventHandler handler) override;
    uint32_t OVSecRegisterTimerEventHandler(OVSecTimerEventHandler handler) override;
    uint32_t OVSecRegisterVMEventHandler(OVSecVMEventHandler handler) override;
    uint32_t OVSecRegisterErrorHandler(OVSecErrorHandler handler) override;
    uint32_t OVSecRegisterMuxEventHandler(OVSecMuxEventHandler handler) override;
    uint32_t OVSecRegisterPanicHandler(OVSecPanicHandler handler) override;
    uint32_t OVSecRegisterSystemEventHandler(OVSecSystemEventHandler handler) override;
    uint32_t OVSecEnableCallbacks() override;
    uint32_t OVSecLibUnload() override;
    uint32_t OVSecQuerySystemInfo(uint32_t infoClass, void* buffer, uint32_t* size) override;
    uint32_t OVSecQuerySystemEventInformation(uint64_t event, uint32_t infoClass, void* buffer,
                                              uint32_t* size) override;
    uint32_t OVSecGetVMId(void* buffer, uint32_t* size) override;
    uint32_t OVSecQueryRegistry(uint64_t context, const char* key, void* buffer, uint32_t* size) override;
    uint32_t OVSecFileGetName(uint64_t file, void* buffer, uint32_t* size) override;
    uint32_t OVSecQuerySidInfo(uint64_t context, const OVSecLibText* sid, void* buffer,
                               uint32_t* size) override;
    uint32_t OVSecLinuxQueryUidInfo(uint64_t context, uint32_t uid, void* buffer, uint32_t* size) override;
    uint32_t OVSecLinuxQueryGidInfo(uint64_t context, uint32_t gid, void* buffer, uint32_t* size) override;
    uint32_t OVSecSetVMData(uint64_t event, void* vmData) override;
    uint32_t OVSecNetworkGetEventInfo(uint64_t event, void* buffer, uint32_t* size) override;
    uint32_t OVSecQueryProcessInfo(uint64_t process, uint32_t infoClass, void* buffer,
                                   uint32_t* size) override;
    uint32_t OVSecQuerySessionInfo(uint32_t sessionId, uint32_t infoClass, void* buffer,
                                   uint32_t* size) override;
    uint32_t OVSecQueryNetworkEventInformation(uint64_t event, uint32_t infoClass, void* buffer,
                                               uint32_t* size) override;
    uint32_t OVSecQueryLogonSessionsEx(void* buffer, uint32_t* size) override;
};

// The process's guest-introspection facade; empty until the core starts the library.
extern boost::shared_ptr<IOVSecLib> ovsecLibInstance;

// The facade to call through: `ovsecLibInstance`, or (before the core set one) a process-wide
// `OVSecLibImpl`, so the helpers work in any order of start-up.
IOVSecLib& OVSecLib();

}  // namespace Ctxt
