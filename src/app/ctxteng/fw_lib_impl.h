// The firewall connector's only way to the firewall: `IFwLib` forwards the attribute library's
// seven operations unchanged and wraps the device's open, close and ioctl with error logging.
// `FwLibImpl` is the implementation over the platform's library; `fwLib` holds the process's
// facade, set by the connector's initialisation before its first call. No state: any thread.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "platform/fwlib/fw_lib.h"

namespace Ctxt {

class IFwLib {
  public:
    virtual ~IFwLib() = default;
    virtual uint32_t FW_Initialize(uint32_t version, uint32_t* out, uint32_t mode, uint32_t kvCount,
                                   const char* const* kv, void** handle) = 0;
    virtual uint32_t FW_CreateConnectionAttr(void* handle, const uint8_t* spec, uint32_t kind,
                                             const uint8_t* tuple, uint64_t flags, FwConnAttr** attr) = 0;
    virtual uint32_t FW_AddAttrUserSID(FwConnAttr* attr, const char* userSid) = 0;
    virtual uint32_t FW_AddAttrProcessHash(FwConnAttr* attr, uint64_t processKey) = 0;
    virtual uint32_t FW_SetConnectionAttr(void* handle, const uint8_t* spec, uint64_t flags, FwConnAttr* attr,
                                          uint32_t* out) = 0;
    virtual uint32_t FW_AddAttrUid2MultiSid(void* handle, const uint8_t* spec, const char* userSid,
                                            const char* const* groups, uint16_t count, uint32_t userHash) = 0;
    virtual uint32_t FW_ReleaseConnectionAttr(FwConnAttr* attr) = 0;
    // A descriptor, negative on failure (logged, CTX1151).
    virtual int Open(const char* path) = 0;
    // A descriptor of -1 is refused (CTX1152); a failing close is logged (CTX1153).
    virtual void Close(int fd) = 0;
    // 0 on success; -1 for a negative descriptor (CTX1152) or a failing ioctl (CTX1154), which
    // leaves the descriptor open.
    virtual int Ioctl(int fd, uint32_t request, void* block) = 0;
};

class FwLibImpl : public IFwLib {
  public:
    uint32_t FW_Initialize(uint32_t version, uint32_t* out, uint32_t mode, uint32_t kvCount,
                           const char* const* kv, void** handle) override;
    uint32_t FW_CreateConnectionAttr(void* handle, const uint8_t* spec, uint32_t kind, const uint8_t* tuple,
                                     uint64_t flags, FwConnAttr** attr) override;
    uint32_t FW_AddAttrUserSID(FwConnAttr* attr, const char* userSid) override;
    uint32_t FW_AddAttrProcessHash(FwConnAttr* attr, uint64_t processKey) override;
    uint32_t FW_SetConnectionAttr(void* handle, const uint8_t* spec, uint64_t flags, FwConnAttr* attr,
                                  uint32_t* out) override;
    uint32_t FW_AddAttrUid2MultiSid(void* handle, const uint8_t* spec, const char* userSid,
                                    const char* const* groups, uint16_t count, uint32_t userHash) override;
    uint32_t FW_ReleaseConnectionAttr(FwConnAttr* attr) override;
    int Open(const char* path) override;
    void Close(int fd) override;
    int Ioctl(int fd, uint32_t request, void* block) override;
};

// The process's firewall facade; empty until the connector initialises.
extern boost::shared_ptr<IFwLib> fwLib;

}  // namespace Ctxt
