// Ctxt::VmConfig: the guest-introspection service profiles of VMs, from the profile service, as
// VM entries of a MuxConfigMsg: which partner solutions serve each VM. Each callback of the
// profile service is pushed as it comes; after a multiplexer reconnection the effective profiles
// of all VMs go as one full configuration. Results go to the health reporter (codes 100-103).
//
// Threads: the callback on the profile service's thread; HandleMuxReconnect on the library's
// callback thread inside the multiplexer-event lock. No state changes after Register.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/olk/profile_update.h"
#include "proto/pelgi.pb.h"

namespace zem::olk {
class OLKService;
}

namespace Ctxt {

class VmConfig {
  public:
    VmConfig();
    ~VmConfig();

    // Keeps the service and registers the callback (VMs, GI_SERVICE profiles, full sync).
    void Register(boost::shared_ptr<zem::olk::OLKService> profiles);
    void OlkMonitorCallback(const std::vector<zem::olk::ProfileUpdate>& updates, bool fullSync);
    void HandleMuxReconnect();

    // The message of these updates, held in an arena of its own that the pointer owns.
    static std::shared_ptr<tarvex::zem::pelgi::MuxConfigMsg> BuildVmConfigMessage(
        const std::vector<zem::olk::ProfileUpdate>& updates);
    static void AddVmConfig(tarvex::zem::pelgi::MuxConfigMsg& msg,
                            const std::vector<zem::olk::ProfilePtr>& profiles, const std::string& vmId,
                            int operation, int& counter);
    static void DumpVmConfigMessage(const tarvex::zem::pelgi::MuxConfigMsg& msg);

  private:
    boost::shared_ptr<zem::olk::OLKService> profiles_;
    int registration_ = 0;
};

}  // namespace Ctxt
