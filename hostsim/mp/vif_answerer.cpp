#include "hostsim/mp/vif_answerer.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "hostsim/mp/sim_log.h"
#include "hostsim/mp/unified_message.h"
#include "proto/switching.pb.h"

namespace zem::hostsim::mp {

namespace {

namespace sw = tarvex::zem::switching;

constexpr int kAttach = 0;
constexpr int kDetach = 1;
constexpr int kRequest = 0;
constexpr int kResponse = 1;

}  // namespace

Zira::Role VifAnswerer::Wrap(Zira::Role next) {
    return [this, next = std::move(next)](const ReceivedMessage& record) -> std::optional<Zira::RoleAnswer> {
        if (std::optional<std::string> payload = Answer(record)) return Zira::RoleAnswer{false, *payload};
        return next ? next(record) : std::nullopt;
    };
}

void VifAnswerer::SetTransportZone(const std::string& tz) {
    std::lock_guard<std::mutex> l(mu_);
    tz_ = tz;
}

std::string VifAnswerer::Run(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    if (w.size() != 2 || w[0] != "vif-answers") return "error: vif-answers TZ|off\n";
    SetTransportZone(w[1] == "off" ? std::string() : w[1]);
    return w[1] == "off" ? "ok: VifMsg requests are echoed\n"
                         : "ok: VifMsg requests answered on zone " + w[1] + "\n";
}

std::optional<std::string> VifAnswerer::Answer(const ReceivedMessage& record) {
    if (record.method != kRpcMsgHandler || record.type_name != kVifType) return std::nullopt;
    const UnifiedLayout layout = UnifiedLayout::Switching();
    UnifiedView view;
    if (!ReadUnified(record.envelope.payload(), &view, layout.type_name_field) || view.embedded.empty())
        return std::nullopt;
    sw::VifMsg request;
    if (!request.ParseFromString(view.embedded.front().bytes) || request.type() != kRequest ||
        !request.has_vif_attachment() || (request.operation() != kAttach && request.operation() != kDetach))
        return std::nullopt;
    const sw::VifMsg::VifAttachmentInfo& vif = request.vif_attachment();
    std::lock_guard<std::mutex> l(mu_);
    if (tz_.empty()) return std::nullopt;
    std::string lp = vif.lp_id();
    if (lp.empty()) {
        auto known = ports_.find(vif.vif_id());
        if (known != ports_.end()) {
            lp = known->second;
        } else {
            char text[37];
            std::snprintf(text, sizeof(text), "1f0c0000-0000-4000-8000-%012lx", next_port_++);
            lp = text;
        }
    }
    if (request.operation() == kAttach) {
        ports_[vif.vif_id()] = lp;
    } else {
        ports_.erase(vif.vif_id());
    }
    sw::VifMsg answer;
    answer.set_operation(request.operation());
    answer.set_type(kResponse);
    sw::VifMsg::LogicalPortAttachmentInfo* port = answer.mutable_lp_attachment();
    port->set_op_id(vif.op_id());
    port->set_vif_id(vif.vif_id());
    port->set_ls_id(vif.ls_id());
    port->set_lp_id(lp);
    port->set_tz_id(tz_);
    port->set_vm_config_path(vif.vm_config_path());
    MPSIM_LOG(LOG_LEVEL_INFO, "vif-answers: %s of VIF %s (op %s): port %s on zone %s",
              request.operation() == kAttach ? "attach" : "detach", vif.vif_id().c_str(), vif.op_id().c_str(),
              lp.c_str(), tz_.c_str());
    return WriteUnified(view.type_name_field, kVifType, view.embedded.front().number,
                        answer.SerializeAsString());
}

}  // namespace zem::hostsim::mp
