// zem::Korvel::VlanMtuChecker: runs the VLAN/MTU check of a distributed switch through the host's
// switch library ("liblorxPublic.so", opened with dlopen): writes the check's VLAN bitmap and
// deploy properties, waits the round's duration, reads each uplink's MTU and VLAN results,
// publishes them and removes the check's properties again. One round per switch alias; a newer
// request replaces the running one.
//
// Threads: HandleRequest on the health check's dispatch pass (its request-table mutex held),
// PollRounds on a provider timer thread (1 s), GetSwitchIdByAlias on any thread. Locks: the
// round-map mutex is held for a whole poll pass, library calls and publish included; the
// process-wide switch-state lock only around loading the switch configuration and reading a
// switch id from it (innermost).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/alarmsprovider/callback_gate.h"
#include "app/healthcheck/health_checker.h"
#include "platform/lorx/lorx_public.h"
#include "platform/runtime/timer.h"
#include "proto/common.pb.h"

namespace zem {
class AsioZemProvider;
class VekClient;
}  // namespace zem

namespace zem::Korvel {

// One running check.
struct VlanMtuCheckRound {
    int64_t startTimeUs = 0;  // after the deploy, on the provider's timer clock
    tarvex::zem::UuidMsg roundId;
    uint32_t duration = 0;  // seconds
    std::string switchId;
};

class VlanMtuChecker : public RefCounted<VlanMtuChecker, HealthChecker> {
  public:
    static constexpr const char* kParamProp = "com.tarvex.vswitch.vlanmtucheck.param";
    static constexpr const char* kDeployProp = "com.tarvex.vswitch.vlanmtucheck.deploy";
    static constexpr const char* kUplinkPortsProp = "com.tarvex.common.host.uplinkPorts";
    static constexpr const char* kAliasProp = "com.tarvex.common.port.alias";
    static constexpr const char* kMtuResultProp = "com.tarvex.vswitch.port.volatile.mtuchkresult";
    static constexpr const char* kVlanResultProp = "com.tarvex.vswitch.port.volatile.vlanchkresult";
    static constexpr int64_t kPollPeriodNs = 1000000000LL;
    static constexpr int kEntryRead = 2;
    static constexpr int kEntryUnreadable = 3;

    // No work until Init. `library` is the file name to open.
    VlanMtuChecker(AsioZemProvider* provider, boost::shared_ptr<VekClient> client,
                   std::string library = kLorxLibraryName);
    ~VlanMtuChecker() override;

    // A request with a VLAN/MTU part and a duration of 0 to 1800 s.
    bool IsRequestSupported(const tarvex::zem::healthcheck::HealthCheckRequestMsg* request) override;
    bool IsReadyForRequest(const tarvex::zem::healthcheck::HealthCheckRequestMsg* request) override;
    void HandleRequest(std::unique_ptr<HealthCheckResponse> record) override;
    // Opens the library and starts the 1 s poll; false (logged OPS04008) when it cannot be opened
    // or lacks one of its functions.
    bool Init() override;
    // The client the statuses and results go out on; before the first HandleRequest.
    void SetClient(boost::shared_ptr<VekClient> client) { client_ = std::move(client); }
    // Cancels the poll and waits for a running pass; drops the client.
    void Stop() override;
    std::string GetSwitchIdByAlias(const std::string& alias) override;

    // The poll pass: completes every round older than its duration.
    void PollRounds();
    size_t RunningRounds() const;

  private:
    struct Entry {
        std::string name;
        int status = kEntryUnreadable;
        std::vector<std::pair<uint16_t, uint16_t>> mtu;
        std::vector<std::pair<uint16_t, uint16_t>> vlan;
    };

    std::string GetSwitchId(const std::string& alias);
    // 0xbad0003 when either property was not found, 0 when either was cleared, else 0xbad0001.
    uint32_t ClearCheckProperties(const std::string& switchId);
    void CollectResults(const std::string& alias, const VlanMtuCheckRound& round);
    void SendResults(const std::string& alias, const VlanMtuCheckRound& round,
                     const std::vector<Entry>& entries);
    // A result property of an uplink, parsed; false (logged) when it cannot be read.
    bool ReadResult(const std::string& switchId, const std::string& port, const std::string& name,
                    const char* prop, const char* what, std::vector<std::pair<uint16_t, uint16_t>>* ranges,
                    bool firstList);
    int64_t NowUs() const;

    boost::shared_ptr<VekClient> client_;
    AsioZemProvider* provider_;
    std::string library_;
    void* handle_ = nullptr;
    DVSBRAK_GlobalPropClear_t globalPropClear_ = nullptr;
    DVSBRAK_GlobalPropSet_t globalPropSet_ = nullptr;
    DVSBRAK_HostPropGet_t hostPropGet_ = nullptr;
    DVSBRAK_PortDataGet_t portDataGet_ = nullptr;
    DVSBRAK_StateGet_t stateGet_ = nullptr;
    DVSState_ConfigReset_t configReset_ = nullptr;
    DVSState_ConfigDeserialize_t configDeserialize_ = nullptr;
    DVSState_SwitchFindByAlias_t switchFindByAlias_ = nullptr;
    DVS_SwitchId_t switchIdOf_ = nullptr;
    mutable std::mutex roundMutex_;
    std::unordered_map<std::string, VlanMtuCheckRound> rounds_;
    boost::shared_ptr<Timer> pollTimer_;
    CallbackGate pollGate_;
    int nodePersona_ = 0;
    std::string snHostUuid_;
};

}  // namespace zem::Korvel
