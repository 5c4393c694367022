// What the port and switch-wide operations need of the management-API helper link (LumoHandler)
// and of the host-daemon link's VIF request pool, as a small interface: LumoHandler and the
// pool implement it, the agent's start-up installs it, tests give their own peer.
//
// Threads: the operations call it from any thread; an implementation serialises its own calls.
// Until one is installed, every call fails (result -1, empty reply) and says so once in the log.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

namespace zem::zema {

class VifRequest;

class IOpsHelper {
  public:
    virtual ~IOpsHelper() = default;

    // Sends a helper command ("GetTzToDvsMapping()") and gives its reply text; 0 when the
    // helper answered (LumoHandler::InvokeCommand).
    virtual int InvokeCommand(const std::string& command, const std::string& expected,
                              std::string& reply) = 0;
    // Calls helper function `functionId` with `data`; 0 on success, the reply text in `reply`
    // (LumoHandler::InvokeRPC).
    virtual int InvokeRPC(uint32_t functionId, const char* data, uint32_t length, std::string& reply) = 0;

    // A new site-configuration fetch request for a VIF (the VifRequest constructor of that kind).
    virtual std::shared_ptr<VifRequest> MakeSiteConfigFetchRequest(const std::string& logicalPortId,
                                                                   const std::string& tzId,
                                                                   const std::string& logicalSwitchId,
                                                                   const std::string& vifId,
                                                                   const std::string& dvsId) = 0;
    // Queues a request on the VIF handler pool (TrevdHandler::AddVifRequest).
    virtual void AddVifRequest(const std::shared_ptr<VifRequest>& request) = 0;
};

// Installs the process-wide helper (not owned; null removes it). Set before the managers' start
// fills run; the object must outlive every operation that may use it.
void SetOpsHelper(IOpsHelper* helper);

// The installed helper's calls, or the failure described above.
int OpsHelperInvokeCommand(const std::string& command, const std::string& expected, std::string& reply);
int OpsHelperInvokeRPC(uint32_t functionId, const std::string& data, std::string& reply);
std::shared_ptr<VifRequest> OpsHelperMakeSiteConfigFetchRequest(const std::string& logicalPortId,
                                                                const std::string& tzId,
                                                                const std::string& logicalSwitchId,
                                                                const std::string& vifId,
                                                                const std::string& dvsId);
void OpsHelperAddVifRequest(const std::shared_ptr<VifRequest>& request);

}  // namespace zem::zema
