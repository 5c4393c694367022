#include "app/zema/core/vtep_ip_sync.h"

#include <set>

#include "app/zema/core/slot_call.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_util.h"
#include "framework/logger.h"
#include "platform/snutil/sn_util.h"

namespace zem::Korvel {

namespace sw = tarvex::zem::switching;

namespace {

constexpr const char* kComp = "zema";

// The names of `entry` that may reach a helper command, in order; the others are logged.
std::vector<std::string> PlainNames(const sw::HostSwitchVtepMsg& entry) {
    std::vector<std::string> names;
    for (const std::string& name : entry.interface_names()) {
        if (IsPlainDeviceName(name)) {
            names.push_back(name);
        } else {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:VEK42067")
                .put("[%s] interface name [%s] of host switch [%s] is not a device name; left out",
                     "HandleVtepIPSyncMsg", name.c_str(), entry.host_switch_id().c_str());
        }
    }
    return names;
}

class RelayTask : public zema::Runnable {
  public:
    explicit RelayTask(const sw::VtepIPSyncMsg& msg) : msg_(msg) {}
    void Run() override {
        for (const sw::HostSwitchVtepMsg& entry : msg_.host_switch_vteps()) {
            sw::VtepIPSyncMsg one;
            if (msg_.has_report_id()) one.set_report_id(msg_.report_id());
            if (msg_.has_report_text()) one.set_report_text(msg_.report_text());
            sw::HostSwitchVtepMsg* copy = one.add_host_switch_vteps();
            if (entry.has_address_type()) copy->set_address_type(entry.address_type());
            for (const std::string& name : PlainNames(entry)) copy->add_interface_names(name);
            if (!entry.has_host_switch_id()) {
                ZEM_LOG(LOG_LEVEL_ERROR, kComp).put("Switch Id is not present in vtepIPSyncMsg.");
                continue;
            }
            copy->set_host_switch_id(entry.host_switch_id());
            std::string smartNic;
            if (CallSlot(AppSlots().getHostSwitchSmartNic, "SmartNICManager::GetHostSwitchSmartNICInfo",
                         false, entry.host_switch_id(), smartNic)) {
                CallSlot(AppSlots().relayVtepIpSyncMsg, "ZemManager::SN_RelayVtepIpSyncMsg", one, smartNic);
            } else {
                ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                    .put("GetHostSwitchSmartNICInfo: Not Found for DVS [%s] failed ",
                         entry.host_switch_id().c_str());
            }
        }
    }

  private:
    sw::VtepIPSyncMsg msg_;
};

}  // namespace

bool IsPlainDeviceName(const std::string& name) {
    if (name.empty() || name.size() > 15 || name == "." || name == ".." || name[0] == '-') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.' || c == ':';
        if (!ok) return false;
    }
    return true;
}

void HandleVtepIPSyncMsg(const sw::VtepIPSyncMsg& msg, zema::VekMessageSender* sender,
                         const std::string& correlationId, const std::string& replyTo) {
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("VtepIPSync started..");
    const int32_t persona = SNUtil::GetNodePersona();
    if (persona == SNUtil::kPersonaHostWithSmartNICs) {
        // Each relay waits for its SmartNIC: not on the delivering thread.
        zema::AddVtepRecoveryTask(new RelayTask(msg));
        return;
    }
    if (persona != SNUtil::kPersonaSmartNIC)
        ZEM_LOG(LOG_LEVEL_INFO, kComp).put("Persona neither SN nor SN host");
    StartVtepIPSyncFetchingTask(msg, sender, correlationId, replyTo);
}

void StartVtepIPSyncFetchingTask(const sw::VtepIPSyncMsg& msg, zema::VekMessageSender* sender,
                                 const std::string& correlationId, const std::string& replyTo) {
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("StartVtepIPSyncFetchingTask  started..");
    for (const sw::HostSwitchVtepMsg& entry : msg.host_switch_vteps()) {
        const std::string& type = entry.address_type();
        if (!entry.has_address_type() || (type != "DHCP" && type != "DHCPv6" && type != "AUTO_CONF"))
            continue;
        VtepFetchRequest request;
        request.sender = sender;
        request.correlationId = correlationId;
        request.replyTo = replyTo;
        request.report1 = msg.report_id();
        request.report2 = msg.report_id();
        request.report3 = msg.report_text();
        request.retryBudget = 0;
        request.sync = true;
        const std::vector<std::string> names = PlainNames(entry);
        if (type == "DHCP") {
            const std::set<std::string> ordered(names.begin(), names.end());
            request.endpoints.assign(ordered.begin(), ordered.end());
            zema::Runnable* task = CallSlot(AppSlots().makeVtepIpFetchingTask, "VtepIpFetchingTask",
                                            static_cast<zema::Runnable*>(nullptr), request);
            if (task != nullptr) zema::AddVtepIpFetchingTask(task);
        } else {
            const char* how = type == "DHCPv6" ? "dhcp" : "linklayer";
            for (const std::string& name : names) request.ipv6Endpoints.emplace(name, how);
            zema::Runnable* task = CallSlot(AppSlots().makeVtepIpv6FetchingTask, "VtepIpv6FetchingTask",
                                            static_cast<zema::Runnable*>(nullptr), request);
            if (task != nullptr) zema::AddVtepIpv6FetchingTask(task);
        }
    }
}

}  // namespace zem::Korvel
