/*
 * Passes the attribute calls to the platform's global functions and puts logging around the device
 * calls. A device failure is logged here with its errno text and returned as a negative value, or
 * just logged for a close, so callers needn't read errno. A failed `Open` result may go straight
 * into `Ioctl`, which refuses it.
 */
#include "app/ctxteng/fw_lib_impl.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "framework/logger.h"

namespace Ctxt {
namespace {
constexpr const char* kComp = "ctxteng";
}

boost::shared_ptr<IFwLib> fwLib;

// The leading `::` here and in the forwarders below selects the platform's function; without it
// the name would find this member and call itself.
uint32_t FwLibImpl::FW_Initialize(uint32_t version, uint32_t* out, uint32_t mode, uint32_t kvCount,
                                  const char* const* kv, void** handle) {
    return ::FW_Initialize(version, out, mode, kvCount, kv, handle);
}

uint32_t FwLibImpl::FW_CreateConnectionAttr(void* handle, const uint8_t* spec, uint32_t kind,
                                            const uint8_t* tuple, uint64_t flags, FwConnAttr** attr) {
    return ::FW_CreateConnectionAttr(handle, spec, kind, tuple, flags, attr);
}

uint32_t FwLibImpl::FW_AddAttrUserSID(FwConnAttr* attr, const char* userSid) {
    return ::FW_AddAttrUserSID(attr, userSid);
}

uint32_t FwLibImpl::FW_AddAttrProcessHash(FwConnAttr* attr, uint64_t processKey) {
    return ::FW_AddAttrProcessHash(attr, processKey);
}

uint32_t FwLibImpl::FW_SetConnectionAttr(void* handle, const uint8_t* spec, uint64_t flags, FwConnAttr* attr,
                                         uint32_t* out) {
    return ::FW_SetConnectionAttr(handle, spec, flags, attr, out);
}

uint32_t FwLibImpl::FW_AddAttrUid2MultiSid(void* handle, const uint8_t* spec, const char* userSid,
                                           const char* const* groups, uint16_t count, uint32_t userHash) {
    return ::FW_AddAttrUid2MultiSid(handle, spec, userSid, groups, count, userHash);
}

uint32_t FwLibImpl::FW_ReleaseConnectionAttr(FwConnAttr* attr) {
    return ::FW_ReleaseConnectionAttr(attr);
}

int FwLibImpl::Open(const char* path) {
    const int fd = FwDeviceOpen(path, O_RDWR);
    if (fd < 0) {
        // Saved first, because the logging calls may change errno before the text is made.
        const int e = errno;
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1151")
            .put("FwLibImpl: Failed to open device %s: %s", path, strerror(e));
    }
    return fd;
}

// The connector calls this even when the open failed, so -1 is caught here and doesn't reach the
// device layer.
void FwLibImpl::Close(int fd) {
    if (fd == -1) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX1152").put("FwLibImpl: Invalid devId %d", fd);
        return;
    }
    if (FwDeviceClose(fd) != 0) {
        const int e = errno;
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1153")
            .put("FwLibImpl: Failed to close device descriptor %d: %s", fd, strerror(e));
    }
}

// A negative descriptor and a failed request both give -1. The block may also carry a status of
// its own, which isn't looked at here: the caller must check it after a 0.
int FwLibImpl::Ioctl(int fd, uint32_t request, void* block) {
    if (fd < 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX1152").put("FwLibImpl: Invalid devId %d", fd);
        return -1;
    }
    if (FwDeviceIoctl(fd, request, block) == 0) return 0;
    const int e = errno;
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:CTX1154")
        .put("FwLibImpl: Ioctl cmd %d failed on device %d: %s", static_cast<int>(request), fd, strerror(e));
    return -1;
}

}  // namespace Ctxt
