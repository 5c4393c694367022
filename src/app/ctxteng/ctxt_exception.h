// The context engine's exception family. Every component of the engine raises these and catches
// them at its boundaries; `what` gives the whole message. A `Ctxt::CtxtException` carries the
// kernel thread id of the thread that built it, so a log line shows where the error arose.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

// Base of every context-engine exception (also of `Locks::LockException`).
class CtxtBaseException : public std::exception {
  public:
    ~CtxtBaseException() override = default;
    const char* what() const noexcept override = 0;
};

namespace Ctxt {

// Message: `kind` + "@tid=" + the calling thread's kernel id + ": " + what the subclass appends.
class CtxtException : public CtxtBaseException {
  public:
    explicit CtxtException(const std::string& kind, const std::string& detail = std::string());
    ~CtxtException() override = default;
    const char* what() const noexcept override { return message_.c_str(); }
    uint32_t ThreadId() const { return tid_; }

  protected:
    std::string message_;
    uint32_t tid_;
};

// A failing guest-introspection library call: "<operation> failed. Error:  (<status name>)".
class OVSecApiError : public CtxtException {
  public:
    OVSecApiError(const std::string& operation, const std::string& statusName);
    // The status's name from OVSecUtil::GetStatusName.
    OVSecApiError(const std::string& operation, uint32_t status);
};

class CtxtBoostThreadResourceError : public CtxtException {
  public:
    explicit CtxtBoostThreadResourceError(const std::string& threadError);
};

class CtxtFwInitError : public CtxtException {
  public:
    explicit CtxtFwInitError(const std::string& firewallStatus);
};

class CtxtMemoryAllocationError : public CtxtException {
  public:
    explicit CtxtMemoryAllocationError(size_t size);
    // "<what> size: <size>".
    CtxtMemoryAllocationError(const std::string& what, size_t size);
};

class CtxtChannelError : public CtxtException {
  public:
    explicit CtxtChannelError(const std::string& detail) : CtxtException("CtxtChannelError", detail) {}
};

class CtxtInvalidParameterError : public CtxtException {
  public:
    explicit CtxtInvalidParameterError(const std::string& detail)
        : CtxtException("CtxtInvalidParameterError", detail) {}
};

class CtxtProtobufError : public CtxtException {
  public:
    explicit CtxtProtobufError(const std::string& detail) : CtxtException("CtxtProtobufError", detail) {}
};

class CtxtTarnDbMonitorError : public CtxtException {
  public:
    explicit CtxtTarnDbMonitorError(const std::string& detail)
        : CtxtException("CtxtTarnDbMonitorError", detail) {}
};

// The calling thread's kernel thread id.
uint32_t CurrentKernelTid();

}  // namespace Ctxt
