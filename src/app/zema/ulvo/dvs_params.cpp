#include "app/zema/ulvo/dvs_params.h"

#include <vector>

#include "app/zema/common/util.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "app/zema/ulvo/uplink_map.h"

namespace zem::zema {

namespace {

namespace sw = ::tarvex::zem::switching;

const char* Pick(int32_t value, std::initializer_list<const char*> names) {
    if (value < 0 || static_cast<size_t>(value) >= names.size()) return "";
    return names.begin()[value];
}

std::string JoinRepeated(const google::protobuf::RepeatedPtrField<std::string>& items) {
    return JoinStrings(std::vector<std::string>(items.begin(), items.end()));
}

}  // namespace

std::string DvsKindLabel(const sw::HostSwitchMsg& hostSwitch) {
    return hostSwitch.has_host_switch_type() && hostSwitch.host_switch_type() == 2 ? "LORX" : "ZVS";
}

std::string AppendPnicUplinkPairs(const sw::HostSwitchMsg& hostSwitch) {
    std::vector<std::string> pairs;
    for (const auto& pnic : hostSwitch.pnics())
        pairs.push_back(pnic.device_name() + "~" + pnic.uplink_name());
    return JoinStrings(pairs);
}

std::string AppendUplinksInUse(const sw::HostSwitchMsg& hostSwitch) {
    UplinkPnicMap map;
    BuildUplinkToPnicMap(hostSwitch, map);
    std::vector<std::string> active, standby;
    GetUplinksFromUplinkProfileMsg(hostSwitch.profiles().uplink_profile(), map, active, standby);
    std::string field = JoinStrings(active) + "," + JoinStrings(standby);
    ULVO_LOG(LOG_LEVEL_INFO).put("uplinks in use by ZEM: %s", field.c_str());
    return field;
}

std::string AppendLagConfig(const sw::UplinkProfileMsg& profile) {
    std::string field;
    for (int i = 0; i < profile.lags_size(); ++i) {
        const sw::LagConfigMsg& lag = profile.lags(i);
        if (i > 0) field += "=";
        field += lag.name() + "," + lag.id() + "," + Pick(lag.lacp_mode(), {"active", "passive"}) + "," +
                 Pick(lag.load_balance_algorithm(), {"srcMac", "destMac", "srcDestMac", "srcDestIpVlan"}) +
                 "," + Pick(lag.lacp_timeout_type(), {"slow", "fast"}) + "," +
                 std::to_string(lag.number_of_uplinks());
    }
    return field;
}

std::string AppendExtraConfigs(const sw::HostSwitchProfilesMsg& profiles) {
    std::vector<std::string> pairs;
    for (const auto& kv : profiles.extra_configs_profile().extra_configs())
        pairs.push_back(kv.key() + "=" + kv.value());
    return pairs.empty() ? "none" : JoinStrings(pairs);
}

std::string BuildDvsParamString(const sw::HostSwitchMsg& hs) {
    std::string p = hs.uuid() + "|" + hs.name() + "|" + std::to_string(hs.transport_kind()) + "|";
    p += JoinRepeated(hs.transport_zone_ids()) + "|";
    p += JoinRepeated(hs.uplink_switch_ids()) + "|";
    p += AppendPnicUplinkPairs(hs) + "|";
    p += AppendUplinksInUse(hs) + "|";
    p += std::string(hs.has_router_mac_check() && hs.router_mac_check() ? "1" : "0") + "|";
    p += AppendLagConfig(hs.profiles().uplink_profile()) + "|";
    p += AppendExtraConfigs(hs.profiles()) + "|";
    p += std::string(hs.datapath_mode() != 0 && hs.datapath_mode() != 2 ? "1" : "0") + "|";
    p += hs.offloaded_to_dpu() ? "1" : "0";
    return p;
}

int32_t EcmpModeFor(const sw::HostSwitchMsg& hostSwitch) {
    if (!hostSwitch.has_ecmp_mode()) return 1;
    int32_t mode = hostSwitch.ecmp_mode();
    return mode == 1 || mode == 2 ? mode : 0;
}

}  // namespace zem::zema
