// zem::hostsim::snproxy::DpuAgent: the switching agent of one simulated SmartNIC (DPU), as the
// host's relays meet it. A host configuration relayed to it is realised: every VTEP of every
// host switch gets a device name (kept when given), an address (kept when given), state 4 and a
// MAC of this DPU; the answer is the configuration with its msg_id. A configuration marked as a
// transport-node delete ("-1") drops its switches. VTEP recovery and admin-state requests are
// answered with result 0 and their msg_id. By script the agent fails (the code and text go into
// the answer), or stays silent (the call is held; the zira's release asks again, so a silent
// agent switched back to realising answers late). Each silence is logged ("dpu UUID silent on
// MSG_ID ..."); the zira logs a request's arrival before it asks the agent, so only this line
// shows that a later mode change can no longer answer that arrival.
//
// Thread-safe: the responder runs on the zira's threads with its lock held; the control
// operations may be called from any thread and never call the zira.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hostsim/mp/zira.h"
#include "proto/switching.pb.h"

namespace zem::hostsim::snproxy {

class DpuAgent : public std::enable_shared_from_this<DpuAgent> {
  public:
    enum class Mode { kRealise, kFail, kSilent };
    static constexpr const char* kService = "tarvex.zem.messaging.L2HostService";

    // `index` (1-255) sets this DPU's MACs (02:4b:7d:dd:<index>:<n>) and addresses
    // (169.254.<index>.<n>) for VTEPs that come without one.
    DpuAgent(std::string uuid, int index);

    // What the zira calls for each request to kService (install with Zira::SetResponder).
    mp::Zira::Responder Responder();

    void SetMode(Mode mode, int32_t code = 0, const std::string& text = std::string());
    // The host configurations received, in order, as received.
    std::vector<tarvex::zem::switching::HostConfigMsg> Configs() const;
    // The switches this DPU carries now (realised, not deleted since).
    std::set<std::string> Switches() const;
    const std::string& Uuid() const { return uuid_; }

    // The answer payload (a switching unified message) to one request; empty for a request that
    // is not a host configuration or a VTEP request; `held` when silent (nothing answered).
    std::string Answer(const mp::ReceivedMessage& request, bool& held);

    // The three requests one by one (what Answer does inside the message): the answer, or
    // nullopt while silent.
    std::optional<tarvex::zem::switching::HostConfigMsg> HostConfig(
        const tarvex::zem::switching::HostConfigMsg& in);
    std::optional<tarvex::zem::switching::VTEPRecoveryResultMsg> Recover(
        const tarvex::zem::switching::VTEPRecoveryRequestMsg& in);
    std::optional<tarvex::zem::switching::VTEPAdminStateMgmtResultMsg> AdminState(
        const tarvex::zem::switching::VTEPAdminStateMgmtRequestMsg& in);

  private:
    tarvex::zem::switching::HostConfigMsg Realise(
        const tarvex::zem::switching::HostConfigMsg& in);  // mu_ held

    const std::string uuid_;
    const int index_;
    mutable std::mutex mu_;
    Mode mode_ = Mode::kRealise;
    int32_t code_ = 0;
    std::string text_;
    std::vector<tarvex::zem::switching::HostConfigMsg> configs_;
    std::set<std::string> switches_;
    int nextVtep_ = 1;
};

}  // namespace zem::hostsim::snproxy
