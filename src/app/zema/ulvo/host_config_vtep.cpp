// Tunnel-endpoint realisation of one host switch: the "applyVtep" command, the reply written back
// into the switch's VTEP list, the addresses still to come, and the list ordered by the kernel's
// endpoint ids.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/zema/common/util.h"
#include "app/zema/ulvo/host_config_lumo.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "app/zema/ulvo/vtep_reply.h"
#include "platform/tuml2/tuml2.h"

namespace zem::zema {

namespace {

namespace sw = tarvex::zem::switching;

constexpr int kStateRealised = 4;
constexpr int kStateRemovedByHelper = 5;

// The endpoint id of kernel NIC `device` of switch `switchName`; false when the module does not
// know it.
bool EndpointIdOf(const std::string& switchName, const std::string& device, uint16_t& id) {
    void* handle = nullptr;
    if (TUML2BRAK_GetBraknic(switchName.c_str(), device.c_str(), 0, 0, 0, &handle) != 0 || handle == nullptr)
        return false;
    memcpy(&id, static_cast<const char*>(handle) + 4, sizeof(id));
    TUML2BRAK_ReleaseBraknic(handle);
    return true;
}

}  // namespace

void HostConfigTaskUlvo::RemoveNonExistingVteps(sw::HostSwitchMsg& hostSwitch) {
    google::protobuf::RepeatedPtrField<sw::VtepMsg> kept;
    int dropped = 0;
    for (const sw::VtepMsg& vtep : hostSwitch.vteps()) {
        if (!vtep.has_device_name() || vtep.device_name().empty()) {
            ++dropped;
            continue;
        }
        sw::VtepMsg* copy = kept.Add();
        copy->set_device_name(vtep.device_name());
        if (vtep.has_ip_address()) copy->set_ip_address(vtep.ip_address());
        if (vtep.has_ipv6_address()) copy->set_ipv6_address(vtep.ipv6_address());
        if (vtep.has_mac()) copy->set_mac(vtep.mac());
        if (vtep.has_state()) copy->set_state(vtep.state());
    }
    if (dropped == 0) return;
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] removed [%d] VTEPs that were not created\n", "RemoveNonExistingVteps", dropped);
    hostSwitch.mutable_vteps()->Swap(&kept);
}

void HostConfigTaskUlvo::ApplyVTEP(sw::HostSwitchMsg& hs, bool upgrade, const std::string& vtepsMigrated) {
    const char* fn = "ApplyVTEP";
    const bool staticIp = hs.static_ip_assignment();
    const bool ipv6Dhcp = hs.ipv6_dhcp();
    const bool ipv6AutoConf = hs.ipv6_auto_conf();

    bool usesIpv6 = false;
    const std::string vtepList = BuildVtepListText(hs, usesIpv6);
    std::string reply;
    if (usesIpv6 || ipv6Dhcp || ipv6AutoConf) {
        if (InvokeLumoCommand("IsUlvonVersionGreaterThanEqual801()", "ok", reply) == -1) {
            ULVO_ERROR("42078").put(
                "[%s] Ulvon version is less than 8u1 and does not support IPv6 VTEPs. Failing...", fn);
            RecordError(hostcfg::kGeneralFailure,
                        "Ulvon version is less than '8.0 Update 1' and does not support IPv6 assignment type "
                        "for host "
                        "switch '" +
                            hs.name() + "'. Please upgrade Ulvon or provide IPv4 assignment type.");
            RemoveNonExistingVteps(hs);
            return;
        }
    }

    InvokeLumoCommand(BuildApplyVtepCommand(hs, vtepList, upgrade, vtepsMigrated), "", reply);
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] apply VTEP Operation on DVS(%s) reply: [%s]\n", fn, hs.uuid().c_str(), reply.c_str());

    const size_t requested = static_cast<size_t>(hs.vteps_size());
    const ApplyVtepReply parsed = ParseApplyVtepReply(reply, requested);
    if (parsed.outcome == ApplyVtepReply::Outcome::kTooShort) {
        RecordError(hostcfg::kGeneralFailure, "VTEP apply operation failed: [" + reply + "]");
        RemoveNonExistingVteps(hs);
        return;
    }
    // The switch-wide values, as far as they parsed.
    for (size_t i = 0; i < parsed.header.size(); ++i) {
        const VtepReplyValue& v = parsed.header[i];
        if (i == 0 || i == 2) {
            const bool v6 = i == 2;
            const std::string& requestedValue = v6 ? hs.ipv6_default_gateway() : hs.default_gateway();
            if (v.status != "ok") {
                ULVO_ERROR("42013").put(
                    v6 ? "[%s] failed to update ipv6 default gateway from [%s] to [%s]:\n %s"
                       : "[%s] failed to update default gateway from [%s] to [%s]:\n %s",
                    fn, v.value.c_str(), requestedValue.c_str(), v.status.c_str());
                RecordError(hostcfg::kGeneralFailure,
                            std::string(v6 ? "Ipv6DefaultGateway [" : "DefaultGateway [") + requestedValue +
                                "] failed to be applied: " + v.status);
            } else if (!v.value.empty()) {
                v6 ? hs.set_ipv6_default_gateway(v.value) : hs.set_default_gateway(v.value);
            }
        } else if (!v.value.empty()) {
            i == 1 ? hs.set_subnet_mask(v.value) : hs.set_ipv6_prefix_length(v.value);
        }
    }
    if (parsed.outcome == ApplyVtepReply::Outcome::kBadHeader) {
        RecordError(hostcfg::kGeneralFailure,
                    "VTEP apply operation failed, unexpected data: [" + parsed.badToken + "]");
        RemoveNonExistingVteps(hs);
        return;
    }
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put(
            "[%s] got result defaultGateway [%s], subnetMask [%s], ipv6DefaultGateway [%s] and "
            "ipv6PrefixLength "
            "[%s] for DVS(%s)\n",
            fn, parsed.header[0].value.c_str(), parsed.header[1].value.c_str(),
            parsed.header[2].value.c_str(), parsed.header[3].value.c_str(), hs.uuid().c_str());

    bool allRealised = true;
    for (size_t j = 0; j < parsed.answers.size(); ++j) {
        const VtepReplyEntry& e = parsed.answers[j];
        if (!e.valid) {
            ULVO_LOG(LOG_LEVEL_INFO).put("[%s] VTEP operation invalid reply: [%s]\n", fn, e.token.c_str());
            RecordError(hostcfg::kGeneralFailure, "VTEP operation invalid reply: [" + e.token + "]");
            allRealised = false;
            continue;
        }
        sw::VtepMsg* vtep = hs.mutable_vteps(static_cast<int>(j));
        if (e.status == "ok") {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] VTEP [%s:%s:%s] apply: ok\n", fn, e.name.c_str(), e.ipv4.c_str(), e.ipv6.c_str());
            vtep->set_device_name(e.name);
            vtep->set_state(kStateRealised);
            if (!e.mac.empty()) {
                std::string mac = e.mac;
                vtep->set_mac(HexStringToInt(mac));
            }
            if (!staticIp && IsUnassignedIpv4(e.ipv4)) {
                PendingVtepIpv4().push_back(e.name);
                vtep->set_ip_address("");
            } else {
                vtep->set_ip_address(e.ipv4);
            }
            if (e.ipv6.empty() || e.ipv6 == "::") {
                if (ipv6Dhcp) {
                    PendingVtepIpv6().emplace(e.name, "dhcp");
                } else if (ipv6AutoConf) {
                    PendingVtepIpv6().emplace(e.name, "linklayer");
                }
                vtep->set_ipv6_address("");
            } else {
                vtep->set_ipv6_address(e.ipv6);
            }
        } else if (e.status == "skipped") {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] VTEP [%s:%s:%s] is skipped.\n", fn, e.name.c_str(), e.ipv4.c_str(),
                     e.ipv6.c_str());
            vtep->set_ip_address(e.ipv4);
            vtep->set_ipv6_address(e.ipv6);
        } else {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] VTEP [%s:%s:%s] failed to apply: %s\n", fn, e.name.c_str(), e.ipv4.c_str(),
                     e.ipv6.c_str(), e.status.c_str());
            RecordError(hostcfg::kGeneralFailure, "VTEP [" + e.name + "," + e.ipv4 + "," + e.ipv6 +
                                                      "] failed to be applied: " + e.status);
            allRealised = false;
        }
    }
    for (const VtepReplyEntry& e : parsed.removals) {
        if (!e.valid) {
            ULVO_LOG(LOG_LEVEL_INFO).put("[%s] VTEP operation invalid reply: [%s]\n", fn, e.token.c_str());
            RecordError(hostcfg::kGeneralFailure, "VTEP operation invalid reply: [" + e.token + "]");
            allRealised = false;
            continue;
        }
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] VTEP [%s:%s:%s] deletion: %s\n", fn, e.name.c_str(), e.ipv4.c_str(), e.ipv6.c_str(),
                 e.status.c_str());
        if (e.status == "removed") {
            sw::VtepMsg* removed = hs.add_vteps();
            removed->set_device_name(e.name);
            removed->set_ip_address(e.ipv4);
            removed->set_ipv6_address(e.ipv6);
            removed->set_state(kStateRemovedByHelper);
        } else {
            RecordError(hostcfg::kGeneralFailure, "VTEP [" + e.name + "," + e.ipv4 + "," + e.ipv6 +
                                                      "] failed to be deleted: " + e.status);
        }
    }
    if (!allRealised) {
        RemoveNonExistingVteps(hs);
        return;
    }

    // Order the list by the kernel's endpoint ids; a VTEP the module does not know keeps the
    // reply order. Equal ids keep both VTEPs, in list order.
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Number of VTEPs before correcting the order are: [%d]\n", fn, hs.vteps_size());
    std::multimap<uint16_t, sw::VtepMsg> ordered;
    for (const sw::VtepMsg& vtep : hs.vteps()) {
        uint16_t id = 0;
        if (vtep.device_name().empty() || !EndpointIdOf(hs.name(), vtep.device_name(), id)) return;
        ordered.emplace(id, vtep);
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] endpointid fetched for device name [%s] and switch name [%s] is [%d]\n", fn,
                 vtep.device_name().c_str(), hs.name().c_str(), id);
    }
    hs.clear_vteps();
    for (auto& [id, vtep] : ordered) *hs.add_vteps() = std::move(vtep);
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Number of VTEPs after correcting the order are: [%d]\n", fn, hs.vteps_size());
}

}  // namespace zem::zema
