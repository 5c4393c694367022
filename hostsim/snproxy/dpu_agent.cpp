#include "hostsim/snproxy/dpu_agent.h"

#include "hostsim/snproxy/sim_log.h"
#include "proto/switching_unified.pb.h"

namespace zem::hostsim::snproxy {

namespace {

namespace sw = ::tarvex::zem::switching;
namespace msg = ::tarvex::zem::messaging;

constexpr const char* kPrefix = "com.tarvex.zem.switching.";
constexpr int kRealised = 4;

template <typename Result>
void FillResult(Result& result, const std::string& msgId, int32_t code, const std::string& text) {
    result.set_msg_id(msgId);
    result.set_result_code(code);
    result.set_result_message(text);
}

}  // namespace

DpuAgent::DpuAgent(std::string uuid, int index) : uuid_(std::move(uuid)), index_(index & 0xff) {}

mp::Zira::Responder DpuAgent::Responder() {
    std::weak_ptr<DpuAgent> weak = weak_from_this();
    return [weak](const mp::ReceivedMessage& request) -> std::optional<std::string> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        bool held = false;
        std::string answer = self->Answer(request, held);
        if (held) return std::nullopt;
        return answer;
    };
}

void DpuAgent::SetMode(Mode mode, int32_t code, const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    mode_ = mode;
    code_ = code;
    text_ = text;
}

std::vector<sw::HostConfigMsg> DpuAgent::Configs() const {
    std::lock_guard<std::mutex> l(mu_);
    return configs_;
}

std::set<std::string> DpuAgent::Switches() const {
    std::lock_guard<std::mutex> l(mu_);
    return switches_;
}

sw::HostConfigMsg DpuAgent::Realise(const sw::HostConfigMsg& in) {
    sw::HostConfigMsg out = in;
    out.set_result_code(0);
    out.clear_error_message();
    const bool tnDelete = in.body() == "-1";
    for (sw::HostSwitchMsg& hs : *out.mutable_host_switches()) {
        if (tnDelete) {
            switches_.erase(hs.uuid());
            continue;
        }
        switches_.insert(hs.uuid());
        for (sw::VtepMsg& v : *hs.mutable_vteps()) {
            const int n = nextVtep_++ & 0xff;
            if (v.device_name().empty()) v.set_device_name("knic" + std::to_string(10 + n));
            if (v.ip_address().empty())
                v.set_ip_address("169.254." + std::to_string(index_) + "." + std::to_string(n));
            v.set_state(kRealised);
            v.set_mac(0x024b7ddd0000ULL | (static_cast<uint64_t>(index_) << 8) | static_cast<uint64_t>(n));
        }
    }
    return out;
}

std::optional<sw::HostConfigMsg> DpuAgent::HostConfig(const sw::HostConfigMsg& in) {
    std::lock_guard<std::mutex> l(mu_);
    if (mode_ == Mode::kSilent) return std::nullopt;
    configs_.push_back(in);
    const bool fail = mode_ == Mode::kFail;
    sw::HostConfigMsg reply = in;
    if (fail) {
        reply.set_result_code(code_);
        reply.set_error_message(text_);
    } else {
        reply = Realise(in);
    }
    SNPSIM_LOG(LOG_LEVEL_INFO, "dpu %s host config %s: %d switches, %s", uuid_.c_str(), in.msg_id().c_str(),
               in.host_switches_size(), fail ? "failed" : "realised");
    return reply;
}

std::optional<sw::VTEPRecoveryResultMsg> DpuAgent::Recover(const sw::VTEPRecoveryRequestMsg& in) {
    std::lock_guard<std::mutex> l(mu_);
    if (mode_ == Mode::kSilent) return std::nullopt;
    const bool fail = mode_ == Mode::kFail;
    sw::VTEPRecoveryResultMsg out;
    FillResult(out, in.msg_id(), fail ? code_ : 0,
               fail ? text_ : "DPU " + uuid_ + " recovered " + in.vtep_name());
    return out;
}

std::optional<sw::VTEPAdminStateMgmtResultMsg> DpuAgent::AdminState(
    const sw::VTEPAdminStateMgmtRequestMsg& in) {
    std::lock_guard<std::mutex> l(mu_);
    if (mode_ == Mode::kSilent) return std::nullopt;
    const bool fail = mode_ == Mode::kFail;
    sw::VTEPAdminStateMgmtResultMsg out;
    FillResult(
        out, in.msg_id(), fail ? code_ : 0,
        fail ? text_ : "DPU " + uuid_ + " set " + in.vtep_name() + " to " + std::to_string(in.admin_state()));
    return out;
}

std::string DpuAgent::Answer(const mp::ReceivedMessage& request, bool& held) {
    held = false;
    msg::SwitchingHostUnifiedMsg in;
    if (!in.ParseFromString(request.envelope.payload())) return std::string();
    msg::SwitchingMpUnifiedMsg out;
    auto carry = [&](auto&& answer, auto* field, const char* name, const std::string& msgId) {
        if (!answer) {
            // Logged once the silence is decided: from the zira (whose lock is held until it has
            // kept the call) a later mode change no longer answers this arrival.
            SNPSIM_LOG(LOG_LEVEL_INFO, "dpu %s silent on %s (#%llu %s)", uuid_.c_str(), msgId.c_str(),
                       static_cast<unsigned long long>(request.seq), request.type_name.c_str());
            held = true;
            return std::string();
        }
        *field = *answer;
        out.set_type_name(std::string(kPrefix) + name);
        return out.SerializeAsString();
    };
    if (in.has_host_config_msg())
        return carry(HostConfig(in.host_config_msg()), out.mutable_host_config_msg(), "HostConfigMsg",
                     in.host_config_msg().msg_id());
    if (in.has_vtep_recovery_request_msg())
        return carry(Recover(in.vtep_recovery_request_msg()), out.mutable_vtep_recovery_result_msg(),
                     "VTEPRecoveryResultMsg", in.vtep_recovery_request_msg().msg_id());
    if (in.has_vtep_admin_state_mgmt_request_msg())
        return carry(AdminState(in.vtep_admin_state_mgmt_request_msg()),
                     out.mutable_vtep_admin_state_mgmt_result_msg(), "VTEPAdminStateMgmtResultMsg",
                     in.vtep_admin_state_mgmt_request_msg().msg_id());
    return std::string();
}

}  // namespace zem::hostsim::snproxy
