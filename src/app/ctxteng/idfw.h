// The identity-firewall context client: decides which guest connections carry user identity
// worth programming into the firewall, turns guest logons and logoffs into login/logoff records
// for the management plane (delivered in batches by the router, login_logoff_router.h), and sets
// the identity firewall's event mask on the VMs. One per process (`GetInstance`).
//
// Threads: the handlers on the library's worker threads; `Initialize` on the client-
// initialisation thread; the toggle on the database client's thread. The enabled flag and the
// event mask are atomic; `maskLock_` orders a toggle's mask update of every VM and a power-on's
// read and set of its own (it is taken before the core's VM-map lock, never inside it); the
// ignored-user list is written by `Initialize` before events are enabled and only read
// afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "app/ctxteng/ctxt_client.h"

namespace tarvex::zem::tarndb {
class MonitorUpdateMsg;
}

namespace Ctxt {

class LoginLogoffInfoRouter;

// The mask of pre-connect network events.
constexpr uint64_t kIdfwEventMask = 0x48;

class Idfw : public ICtxtClient {
  public:
    static Idfw& GetInstance();
    ~Idfw() override;

    static bool IsSupportedOnNode();
    bool IsEnabled() const { return enabled_.load(); }
    void UpdateEventMask(bool enabled);
    bool IsUserIgnored(const std::string& sid) const;
    // The security-feature toggle of the identity firewall: one update of the database monitor
    // on object type 195. Decides the new state from the toggle and its operation (7 added or
    // changed, 8 deleted; the simulated database's "put" and "delete" count as 7 and 8), keeps
    // the toggle's id and applies the state. A wrong type or operation is logged and dropped.
    void HandleSecurityFeatureToggle(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    // Applies a decided state: when it differs from the current one, stores it, logs it and
    // sets the identity firewall's event mask on every VM.
    void HandleSecurityFeatureToggle(bool enabled, const std::string& uuid);
    // The id of the toggle object that last set the state; empty at start and after its deletion.
    std::string ToggleUuid();

    void Initialize(CtxtClientParamBlock& params, boost::shared_ptr<zem::tarndb::TarnDbClient>& db) override;
    void VmPowerOnEventHandler(VmData* vm) override;
    void VmPowerOffEventHandler(VmData* vm) override;
    bool NetworkEventHandler(std::shared_ptr<ConnInfo>& conn, VmData* vm) override;
    void SystemEventHandler(std::shared_ptr<UserSessionInfo>& session, VmData* vm) override;
    void Shutdown() override;

    // The router; empty before the first `Initialize` (and on a SmartNIC node).
    std::shared_ptr<LoginLogoffInfoRouter> Router() const;
    // Stops and releases the router (the process's end; tests).
    void ReleaseRouter();

  private:
    Idfw();

    mutable std::mutex routerLock_;
    std::shared_ptr<LoginLogoffInfoRouter> router_;
    std::atomic<bool> enabled_{false};
    std::atomic<uint64_t> eventMask_{0};
    std::mutex maskLock_;
    boost::shared_ptr<zem::tarndb::TarnDbClient> db_;
    std::list<std::string> ignoredUsers_;
    std::mutex uuidLock_;
    std::string featureUuid_;
};

}  // namespace Ctxt
