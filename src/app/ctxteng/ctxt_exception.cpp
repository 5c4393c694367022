#include "app/ctxteng/ctxt_exception.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "app/ctxteng/ovsec_util.h"

namespace Ctxt {

uint32_t CurrentKernelTid() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

CtxtException::CtxtException(const std::string& kind, const std::string& detail) : tid_(CurrentKernelTid()) {
    message_ = kind + "@tid=" + std::to_string(tid_) + ": " + detail;
}

OVSecApiError::OVSecApiError(const std::string& operation, const std::string& statusName)
    : CtxtException("OVSecApiError", operation + " failed. Error: " + " (" + statusName + ")") {}

OVSecApiError::OVSecApiError(const std::string& operation, uint32_t status)
    : OVSecApiError(operation, std::string(OVSecUtil::GetStatusName(status))) {}

CtxtBoostThreadResourceError::CtxtBoostThreadResourceError(const std::string& threadError)
    : CtxtException("CtxtBoostThreadResourceError", "Error creating thread: " + threadError) {}

CtxtFwInitError::CtxtFwInitError(const std::string& firewallStatus)
    : CtxtException("CtxtFwInitError", "Failed to initialize firewall library, " + firewallStatus) {}

CtxtMemoryAllocationError::CtxtMemoryAllocationError(size_t size)
    : CtxtException("CtxtMemoryAllocationError", " size: " + std::to_string(size)) {}

CtxtMemoryAllocationError::CtxtMemoryAllocationError(const std::string& what, size_t size)
    : CtxtException("CtxtMemoryAllocationError", what + " size: " + std::to_string(size)) {}

}  // namespace Ctxt
