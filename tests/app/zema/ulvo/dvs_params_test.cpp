// The parameter string of "applyDvses" and the uplink lists it is built from: golden strings for
// the shapes the helper must tell apart (missing uplinks, no standby, odd LAG values, no extra
// configuration).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/zema/ulvo/dvs_params.h"
#include "app/zema/ulvo/uplink_map.h"

namespace zem::zema {
namespace {

namespace sw = ::tarvex::zem::switching;
using Strings = std::vector<std::string>;

void AddPnic(sw::HostSwitchMsg& hs, const std::string& device, const std::string& uplink) {
    auto* p = hs.add_pnics();
    p->set_device_name(device);
    p->set_uplink_name(uplink);
}

void AddUplink(google::protobuf::RepeatedPtrField<sw::UplinkMsg>* list, const std::string& name,
               const std::string& lan = "") {
    auto* u = list->Add();
    u->set_uplink_name(name);
    if (!lan.empty()) u->set_prp_lan_name(lan);
}

sw::HostSwitchMsg TwoUplinkSwitch() {
    sw::HostSwitchMsg hs;
    hs.set_uuid("50 1a-2b");
    hs.set_name("hs-one");
    hs.set_host_switch_type(2);
    hs.add_transport_zone_ids("tz-a");
    hs.add_transport_zone_ids("tz-b");
    AddPnic(hs, "pravnic0", "up1");
    AddPnic(hs, "pravnic1", "up2");
    auto* profile = hs.mutable_profiles()->mutable_uplink_profile();
    AddUplink(profile->mutable_active_uplinks(), "up1");
    AddUplink(profile->mutable_active_uplinks(), "up2");
    return hs;
}

TEST(DvsParamsTest, GoldenStrings) {
    sw::HostSwitchMsg plain = TwoUplinkSwitch();

    sw::HostSwitchMsg full = TwoUplinkSwitch();
    full.set_transport_kind(3);
    full.add_uplink_switch_ids("u-1");
    full.add_uplink_switch_ids("u-2");
    full.set_router_mac_check(true);
    full.set_datapath_mode(1);
    full.set_offloaded_to_dpu(true);
    auto* profile = full.mutable_profiles()->mutable_uplink_profile();
    AddUplink(profile->mutable_standby_uplinks(), "up3");  // no NIC serves it
    AddUplink(profile->mutable_standby_uplinks(), "up2");
    auto* lag = profile->add_lags();
    lag->set_name("lag1");
    lag->set_id("l-1");
    lag->set_lacp_mode(1);
    lag->set_load_balance_algorithm(3);
    lag->set_lacp_timeout_type(1);
    lag->set_number_of_uplinks(2);
    auto* odd = profile->add_lags();
    odd->set_name("lag2");
    odd->set_id("l-2");
    odd->set_lacp_mode(7);
    odd->set_load_balance_algorithm(4);
    odd->set_lacp_timeout_type(-1);
    auto* extra = full.mutable_profiles()->mutable_extra_configs_profile();
    auto* kv = extra->add_extra_configs();
    kv->set_key("k1");
    kv->set_value("v1");
    kv = extra->add_extra_configs();
    kv->set_key("k2");
    kv->set_value("");

    sw::HostSwitchMsg emptyExtra = TwoUplinkSwitch();
    emptyExtra.mutable_profiles()->mutable_extra_configs_profile();
    emptyExtra.set_datapath_mode(2);

    sw::HostSwitchMsg noUplinks;
    noUplinks.set_uuid("s");
    noUplinks.set_host_switch_type(3);

    struct Case {
        const char* name;
        const sw::HostSwitchMsg& hs;
        const char* kind;
        std::string params;
    };
    const std::vector<Case> cases = {
        {"no standby ends in a comma", plain, "LORX",
         "50 1a-2b|hs-one|0|tz-a,tz-b||pravnic0~up1,pravnic1~up2|pravnic0,pravnic1,|0||none|0|0"},
        {"every field", full, "LORX",
         "50 1a-2b|hs-one|3|tz-a,tz-b|u-1,u-2|pravnic0~up1,pravnic1~up2|pravnic0,pravnic1,pravnic1|1|"
         "lag1,l-1,passive,srcDestIpVlan,fast,2=lag2,l-2,,,,0|k1=v1,k2=|1|1"},
        {"empty extra profile is none", emptyExtra, "LORX",
         "50 1a-2b|hs-one|0|tz-a,tz-b||pravnic0~up1,pravnic1~up2|pravnic0,pravnic1,|0||none|0|0"},
        {"nothing at all", noUplinks, "ZVS", "s||0||||,|0||none|0|0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildDvsParamString(c.hs), c.params);
        EXPECT_EQ(DvsKindLabel(c.hs), c.kind);
    }
}

TEST(DvsParamsTest, EcmpTable) {
    sw::HostSwitchMsg hs;
    EXPECT_EQ(EcmpModeFor(hs), 1);
    for (auto [given, written] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}}) {
        hs.set_ecmp_mode(given);
        EXPECT_EQ(EcmpModeFor(hs), written) << given;
    }
}

TEST(UplinkMapTest, LaterNicWinsAndMissingUplinksAreLeftOut) {
    sw::HostSwitchMsg hs = TwoUplinkSwitch();
    AddPnic(hs, "pravnic9", "up1");
    UplinkPnicMap map;
    BuildUplinkToPnicMap(hs, map);
    EXPECT_EQ(DumpUplinkMap(map), "up1:pravnic9,up2:pravnic1,");
    sw::UplinkProfileMsg profile;
    AddUplink(profile.mutable_active_uplinks(), "up2", kPrpLanA);
    AddUplink(profile.mutable_active_uplinks(), "gone", kPrpLanA);
    AddUplink(profile.mutable_standby_uplinks(), "up1", kPrpLanB);
    AddUplink(profile.mutable_standby_uplinks(), "up1");
    Strings active, standby;
    GetUplinksFromUplinkProfileMsg(profile, map, active, standby);
    EXPECT_EQ(active, (Strings{"pravnic1"}));
    EXPECT_EQ(standby, (Strings{"pravnic9", "pravnic9"}));

    Strings aActive, aStandby, bActive, bStandby;
    GetPrpUplinks(profile, kPrpLanA, map, aActive, aStandby);
    GetPrpUplinks(profile, kPrpLanB, map, bActive, bStandby);
    EXPECT_EQ(aActive, (Strings{"pravnic1"}));  // "gone" has no device: no empty name
    EXPECT_TRUE(aStandby.empty());
    EXPECT_TRUE(bActive.empty());
    EXPECT_EQ(bStandby, (Strings{"pravnic9"}));
    EXPECT_EQ(map.size(), 2u);  // the PRP lists never add to the map
}

}  // namespace
}  // namespace zem::zema
