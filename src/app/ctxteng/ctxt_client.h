// A context client: a consumer of guest context that the client handler initialises, hands the
// library's events to and shuts down. The handlers run on the library's worker threads, in
// parallel for different VMs; a client guards its own state.
#pragma once

#include <boost/shared_ptr.hpp>
#include <memory>

#include "app/ctxteng/ctxt_client_param.h"
#include "app/ctxteng/ctxt_records.h"
#include "app/ctxteng/vm_data.h"

namespace zem {
namespace tarndb {
class TarnDbClient;
}
namespace olk {
class OLKService;
}
}  // namespace zem

namespace Ctxt {

class ICtxtClient {
  public:
    virtual ~ICtxtClient() = default;
    virtual void Initialize(CtxtClientParamBlock& params,
                            boost::shared_ptr<zem::tarndb::TarnDbClient>& db) = 0;
    virtual void RegisterOlkMonitor(boost::shared_ptr<zem::olk::OLKService>& profiles);
    virtual void VmPowerOnEventHandler(VmData* vm) = 0;
    virtual void VmPowerOffEventHandler(VmData* vm) = 0;
    virtual void GiEventHandler(VmData* vm);
    virtual void TimerEventHandler(VmData* vm);
    // True when the connection's user context is to be programmed into the firewall.
    virtual bool NetworkEventHandler(std::shared_ptr<ConnInfo>& conn, VmData* vm) = 0;
    virtual void SystemEventHandler(std::shared_ptr<UserSessionInfo>& session, VmData* vm);
    virtual void Shutdown() = 0;
};

// The demonstration client: logs what it receives.
class SampleClient : public ICtxtClient {
  public:
    static SampleClient& GetInstance();
    ~SampleClient() override;
    void Initialize(CtxtClientParamBlock& params, boost::shared_ptr<zem::tarndb::TarnDbClient>& db) override;
    void VmPowerOnEventHandler(VmData* vm) override;
    void VmPowerOffEventHandler(VmData* vm) override;
    void TimerEventHandler(VmData* vm) override;
    bool NetworkEventHandler(std::shared_ptr<ConnInfo>& conn, VmData* vm) override;
    void Shutdown() override;

  private:
    SampleClient();
};

}  // namespace Ctxt
