// Switch-wide properties against the switch library stand-in: each record as golden bytes, the
// readers' bounds, the PRP and real-time steps with the helper's functions, and the ECMP cache.
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/zema/ulvo/config_ops_manager.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/kavo_port.h"
#include "tests/fixtures/lorx_switch.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::zema {
namespace {

namespace sw = ::tarvex::zem::switching;
using test_support::LorxBinding;
using test_support::ScriptedOpsHelper;
using test_support::SyslogCapture;

uint32_t U32(const std::string& b, size_t off) {
    uint32_t v = 0;
    memcpy(&v, b.data() + off, 4);
    return v;
}
uint16_t U16(const std::string& b, size_t off) {
    uint16_t v = 0;
    memcpy(&v, b.data() + off, 2);
    return v;
}
std::string Slot(const std::string& b, size_t off) {
    return std::string(b.c_str() + off);
}

class ConfigOpsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(lorx_.openResult(), 0);
        ASSERT_TRUE(control().AddSwitch(kDvs));
    }
    const lorx::Control& control() { return lorx_.control(); }
    ConfigOpsManager& ops() { return lorx_.config(); }

    static constexpr const char* kDvs = "dvs-a";
    SyslogCapture logs_;
    ScriptedOpsHelper helper_;
    LorxBinding lorx_;
};

TEST_F(ConfigOpsTest, TeamingRecordGoldenBytesAndReadBack) {
    struct Case {
        uint32_t type;
        bool rolling;
        uint32_t loadBalance;
        uint32_t flags;
    };
    for (const Case& c :
         {Case{1, true, 3, 60}, Case{7, false, 0, 52}, Case{0, false, 4, 52}, Case{2, false, 2, 52}}) {
        SCOPED_TRACE(c.type);
        std::string error;
        ASSERT_EQ(ops().SetTeamingPolicy(kDvs, c.type, {"uplink1", "uplink2"}, {"uplink3"}, error, c.rolling),
                  0);
        auto rec = control().GlobalProp(kDvs, kPropTeaming);
        ASSERT_TRUE(rec.has_value());
        ASSERT_EQ(rec->size(), 2616u);
        EXPECT_EQ(U32(*rec, 0), c.loadBalance);
        EXPECT_EQ(U32(*rec, 4), 640u);
        EXPECT_EQ((*rec)[8], 0);
        EXPECT_EQ((*rec)[9], 1);
        EXPECT_EQ(U16(*rec, 10), 10);
        EXPECT_EQ(U32(*rec, 12), c.flags);
        EXPECT_EQ(U32(*rec, 16), 2u);
        EXPECT_EQ(U32(*rec, 20), 1u);
        EXPECT_EQ(Slot(*rec, 24), "uplink1");
        EXPECT_EQ(Slot(*rec, 24 + 81), "uplink2");
        EXPECT_EQ(Slot(*rec, 24 + 162), "uplink3");
        EXPECT_EQ(rec->find_first_not_of('\0', 24 + 162 + 7), std::string::npos);

        std::vector<std::string> active, standby;
        uint32_t type = 99;
        ASSERT_EQ(ops().GetTeamingPolicy(kDvs, active, standby, type), 0u);
        EXPECT_EQ(type, c.loadBalance);  // stored as it is, not translated back
        EXPECT_EQ(active, (std::vector<std::string>{"uplink1", "uplink2"}));
        EXPECT_EQ(standby, std::vector<std::string>{"uplink3"});
    }
    EXPECT_TRUE(
        logs_.Has({"Teaming policy to be configured on the Switch [dvs-a]: Teaming=size: 2616 loadBalance: 0",
                   " uplinks: uplink1, uplink2, uplink3,  percentError: 0 fullDuplex: 1 speed: 10"}))
        << logs_.All();
}

TEST_F(ConfigOpsTest, MoreThanThirtyTwoUplinksAreRefused) {
    std::vector<std::string> active(30, "a"), standby(3, "s");
    std::string error;
    EXPECT_EQ(ops().SetTeamingPolicy(kDvs, 1, active, standby, error, false), -1);
    EXPECT_FALSE(control().GlobalProp(kDvs, kPropTeaming).has_value());
    sw::UplinkProfileMsg profile;
    auto* named = profile.add_named_teamings();
    named->set_name("t");
    for (int i = 0; i < 33; ++i) named->mutable_teaming()->add_active_uplinks("u");
    EXPECT_EQ(ops().SetNamedTeamingPolicy(profile, kDvs, 0, {}, error), -1);
    EXPECT_FALSE(control().GlobalProp(kDvs, kPropNamedTeaming).has_value());
}

TEST_F(ConfigOpsTest, TeamingReaderIsBoundedByThirtyTwoSlotsAndTheLength) {
    // A crafted value that claims 1000 uplinks in 24 + 2 x 81 bytes.
    std::string rec(24 + 2 * 81, '\0');
    const uint32_t many = 1000;
    memcpy(rec.data() + 16, &many, 4);
    memcpy(rec.data() + 24, "first", 5);
    memcpy(rec.data() + 24 + 81, std::string(81, 'x').data(), 81);  // no NUL in its slot
    ASSERT_TRUE(control().SetGlobalProp(kDvs, kPropTeaming, rec));
    std::vector<std::string> active, standby;
    uint32_t type = 0;
    EXPECT_EQ(ops().GetTeamingPolicy(kDvs, active, standby, type), 0u);
    EXPECT_EQ(active, (std::vector<std::string>{"first", std::string(81, 'x')}));
    ASSERT_TRUE(control().SetGlobalProp(kDvs, kPropTeaming, std::string(10, '\0')));
    EXPECT_EQ(ops().GetTeamingPolicy(kDvs, active, standby, type), 22u);
    ASSERT_TRUE(control().Ok(std::string("remove-switch ") + kDvs));
    EXPECT_EQ(ops().GetTeamingPolicy(kDvs, active, standby, type), 0xbad0003u);
    EXPECT_TRUE(logs_.Has({"VEK44301", "Failed to get teaming for dvs [dvs-a]: bad0003"})) << logs_.All();
}

TEST_F(ConfigOpsTest, NamedTeamingTableGoldenBytesAndEmptyListClears) {
    sw::UplinkProfileMsg profile;
    auto* t = profile.add_named_teamings();
    t->set_name("ls-team");
    t->mutable_teaming()->set_policy(1);
    t->mutable_teaming()->add_active_uplinks("up-a");
    t->mutable_teaming()->add_standby_uplinks("up-missing");
    t->mutable_teaming()->set_rolling_order(true);
    std::string error;
    ASSERT_EQ(ops().SetNamedTeamingPolicy(profile, kDvs, 2, {{"up-a", "pnic0"}}, error), 0);
    auto rec = control().GlobalProp(kDvs, kPropNamedTeaming);
    ASSERT_TRUE(rec.has_value());
    ASSERT_EQ(rec->size(), 4u + 2748u);
    EXPECT_EQ(U32(*rec, 0), 1u);
    EXPECT_EQ(Slot(*rec, 4), "ls-team");
    EXPECT_EQ(U32(*rec, 4 + 136), 3u);
    EXPECT_EQ(U32(*rec, 4 + 140), 640u);
    EXPECT_EQ(U32(*rec, 4 + 144), 60u);
    EXPECT_EQ(U32(*rec, 4 + 148), 1u);
    EXPECT_EQ(U32(*rec, 4 + 152), 1u);
    EXPECT_EQ(Slot(*rec, 4 + 156), "pnic0");
    EXPECT_EQ(Slot(*rec, 4 + 156 + 81), "");  // absent from the map: an empty name

    // No named teamings: cleared, 0 even when the clear fails.
    ASSERT_TRUE(control().Fail("DVSBRAK_GlobalPropClear", 1, 0xbad0009));
    EXPECT_EQ(ops().SetNamedTeamingPolicy(sw::UplinkProfileMsg(), kDvs, 2, {}, error), 0);
    EXPECT_TRUE(control().GlobalProp(kDvs, kPropNamedTeaming).has_value());
    EXPECT_EQ(ops().SetNamedTeamingPolicy(sw::UplinkProfileMsg(), kDvs, 2, {}, error), 0);
    EXPECT_FALSE(control().GlobalProp(kDvs, kPropNamedTeaming).has_value());
}

TEST_F(ConfigOpsTest, PrpTeamingTableHasTwoLanEntries) {
    std::string error;
    ASSERT_EQ(ops().SetPrpTeamingPolicy(kDvs, {"a1"}, {"a2"}, {"b1"}, {}, error), 0);
    auto rec = control().HostProp(kDvs, kPropPrpTeaming);
    ASSERT_TRUE(rec.has_value());
    ASSERT_EQ(rec->size(), 5500u);
    EXPECT_EQ(U32(*rec, 0), 2u);
    for (size_t e = 0; e < 2; ++e) {
        const size_t off = 4 + e * 2748;
        EXPECT_EQ(Slot(*rec, off), e == 0 ? "LAN1" : "LAN2");
        EXPECT_EQ(U32(*rec, off + 136), 3u);
        EXPECT_EQ(U32(*rec, off + 144), 52u);
        EXPECT_EQ(Slot(*rec, off + 156), e == 0 ? "a1" : "b1");
    }
    EXPECT_EQ(Slot(*rec, 4 + 156 + 81), "a2");
}

std::string LacpValue(uint32_t count, const std::vector<std::pair<std::string, uint32_t>>& records,
                      size_t len) {
    std::string v(len, '\0');
    memcpy(v.data(), &count, 4);
    for (size_t i = 0; i < records.size() && 4 + 93 * (i + 1) <= len; ++i) {
        memcpy(v.data() + 4 + 93 * i, records[i].first.data(), records[i].first.size());
        memcpy(v.data() + 4 + 93 * i + 89, &records[i].second, 4);
    }
    return v;
}

TEST_F(ConfigOpsTest, LacpNamesNeedTheWholeListLength) {
    std::vector<std::string> names;
    EXPECT_EQ(ops().GetLacpPolicy(kDvs, names), 0xbad0003u);
    const std::vector<std::pair<std::string, uint32_t>> recs = {{"lag-1", 1}, {"lag-off", 0}};
    ASSERT_TRUE(control().SetGlobalProp(kDvs, kPropLacp, LacpValue(2, recs, 189)));
    EXPECT_EQ(ops().GetLacpPolicy(kDvs, names), 22u);
    EXPECT_TRUE(names.empty());
    ASSERT_TRUE(control().SetGlobalProp(kDvs, kPropLacp, LacpValue(2, recs, 190)));
    EXPECT_EQ(ops().GetLacpPolicy(kDvs, names), 0u);
    EXPECT_EQ(names, std::vector<std::string>{"lag-1"});
    // A count whose length would overflow 32 bits is refused too.
    names.clear();
    ASSERT_TRUE(control().SetGlobalProp(kDvs, kPropLacp, LacpValue(0xffffffff, {}, 8)));
    EXPECT_EQ(ops().GetLacpPolicy(kDvs, names), 22u);
}

// The router port's team type from the switch's LACP groups and teaming: only a teaming whose
// first active uplink is a LACP group takes 2 (that group alone), 4 (policy 3 or 4) or 3
// (policy 2); every other switch takes 5. The uplinks are the active then the standby ones.
TEST_F(ConfigOpsTest, TheRouterPortsTeamTypeFollowsTheLacpGroupsAndTheTeaming) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        bool lacp;      // the switch has the group "lag-1" (and a group without LACP)
        bool teaming;   // the switch has a teaming record
        uint32_t type;  // the teaming type written (its policy: 1 -> 3, 0 -> 4, 2 -> 2, 7 -> 0)
        Names active, standby;
        unsigned want;
        const char* uplinks;
    };
    const Case cases[] = {
        {"the group alone", true, true, 2, {"lag-1"}, {}, 2, "lag-1"},
        {"the group with a standby", true, true, 2, {"lag-1"}, {"up3"}, 3, "lag-1,up3"},
        {"policy 3", true, true, 1, {"lag-1", "up2"}, {}, 4, "lag-1,up2"},
        {"policy 4", true, true, 0, {"lag-1", "up2"}, {}, 4, "lag-1,up2"},
        {"policy 2", true, true, 2, {"lag-1", "up2"}, {}, 3, "lag-1,up2"},
        {"policy 0", true, true, 7, {"lag-1", "up2"}, {}, 5, "lag-1,up2"},
        {"first uplink no group", true, true, 2, {"up1", "lag-1"}, {}, 5, "up1,lag-1"},
        {"a group without LACP", true, true, 2, {"lag-off"}, {}, 5, "lag-off"},
        {"no LACP groups", false, true, 2, {"up1"}, {"up2", "up3"}, 5, "up1,up2,up3"},
        {"no teaming", true, false, 0, {}, {}, 5, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "dvs-team-" + std::to_string(++n);
        ASSERT_TRUE(control().AddSwitch(id));
        if (c.lacp) {
            ASSERT_TRUE(
                control().SetGlobalProp(id, kPropLacp, LacpValue(2, {{"lag-1", 1}, {"lag-off", 0}}, 190)));
        }
        std::string error;
        if (c.teaming) {
            ASSERT_EQ(ops().SetTeamingPolicy(id, c.type, c.active, c.standby, error, false), 0);
        }
        HostConfigTaskUlvo task;
        KavoPortMap switches;
        EXPECT_EQ(task.GetDvsConfigInfo(switches, {id}), "");
        ASSERT_EQ(switches.count(id), 1u);
        EXPECT_EQ(static_cast<unsigned>(switches[id].teamType), c.want);
        EXPECT_EQ(switches[id].uplinks, c.uplinks);
    }
}

TEST_F(ConfigOpsTest, ClearTeamingOnASwitchWithoutOneFailsNamedTeamingClearSucceeds) {
    std::string error;
    EXPECT_EQ(ops().ClearTeamingPolicy(kDvs, error), 0xbad0003u);
    EXPECT_EQ(error, "bad0003");
    EXPECT_EQ(ops().ClearNamedTeamingPolicy(kDvs, error), 0xbad0003u);
    EXPECT_TRUE(logs_.Has({"Successfully cleared LS teaming on switch [dvs-a]"}));
    EXPECT_TRUE(helper_.rpcs().empty());
}

TEST_F(ConfigOpsTest, ClearTeamingOnAPrpSwitchCallsHelperFunctions26And24) {
    std::string error;
    ASSERT_EQ(ops().SetTeamingPolicy(kDvs, 1, {"u"}, {}, error, false), 0);
    ASSERT_TRUE(control().SetGlobalProp(kDvs, kPropPrpConfig, std::string("true\0", 5)));
    ASSERT_TRUE(control().SetHostProp(kDvs, kPropPrpTeaming, "x"));
    EXPECT_EQ(ops().ClearTeamingPolicy(kDvs, error), 0xbad0003u);  // the named teaming was never set
    EXPECT_EQ(helper_.rpcIds(), (std::vector<uint32_t>{26, 24}));
    EXPECT_EQ(helper_.rpcs()[0].data, kDvs);
    EXPECT_FALSE(control().HostProp(kDvs, kPropPrpTeaming).has_value());
    EXPECT_FALSE(control().GlobalProp(kDvs, kPropTeaming).has_value());
}

sw::FascRTConfigMsg AllEnabled() {
    sw::FascRTConfigMsg m;
    m.mutable_user_mcast()->set_enable(true);
    m.mutable_rt_vswitch()->set_enable(true);
    m.mutable_latency_measurement()->set_enable(true);
    m.mutable_latency_measurement()->set_interval(0x0102);
    m.mutable_latency_measurement()->set_threshold(0x0304);
    auto* prp = m.mutable_prp();
    prp->set_enable(true);
    prp->mutable_supervision_mac()->set_mac(0x010203040506ULL);
    prp->set_life_check_interval(2000);
    prp->set_node_forget_time(60000);
    prp->set_entry_forget_time(400);
    prp->set_node_reboot_interval(500);
    return m;
}

TEST_F(ConfigOpsTest, RealTimeRecordsGoldenBytes) {
    ASSERT_TRUE(control().SetHostProp(kDvs, kPropVelquistEnabled, "1"));
    std::string error;
    ASSERT_EQ(ops().ApplyPrpAndRtVswitchConfig(kDvs, AllEnabled(), error), 0);
    EXPECT_EQ(control().GlobalProp(kDvs, kPropPrpConfig), std::string("true\0", 5));
    std::string tunables("\x01\x02\x03\x04\x05\x06", 6);
    for (uint16_t v : {2000, 60000, 400, 500}) tunables.append(reinterpret_cast<const char*>(&v), 2);
    EXPECT_EQ(control().HostProp(kDvs, kPropPrpTunables), tunables);
    EXPECT_EQ(control().HostProp(kDvs, kPropUserMcast),
              std::string("\x02\x01\x0e\xcf\x00\x00\x00\x01\x0e\xcf\x00\x00\x01", 13));
    EXPECT_EQ(control().HostProp(kDvs, kPropRTvswitch), std::string("\x00\x00\x00\x00\x01", 5));
    EXPECT_EQ(control().HostProp(kDvs, kPropLatency), std::string("\x04\x03\x02\x01", 4));
    EXPECT_FALSE(control().HostProp(kDvs, kPropVelquistEnabled).has_value());
    EXPECT_EQ(helper_.rpcIds(), (std::vector<uint32_t>{27, 25}));
}

TEST_F(ConfigOpsTest, PrpAlreadyConfiguredIsNotWrittenAgainButHelperAndTunablesAre) {
    ASSERT_TRUE(control().SetGlobalProp(kDvs, kPropPrpConfig, std::string("true\0", 5)));
    control().ClearCalls();
    sw::FascRTConfigMsg m;
    *m.mutable_prp() = AllEnabled().prp();
    std::string error;
    ASSERT_EQ(ops().ApplyPrpAndRtVswitchConfig(kDvs, m, error), 0);
    EXPECT_TRUE(control().CallsOf("DVSBRAK_GlobalPropSet").empty());
    EXPECT_EQ(helper_.rpcIds(), (std::vector<uint32_t>{27, 25}));
    EXPECT_TRUE(control().HostProp(kDvs, kPropPrpTunables).has_value());
    EXPECT_TRUE(logs_.Has({"PRP already configured on the Switch [dvs-a]. Updating..."}));
}

TEST_F(ConfigOpsTest, HelperFailuresStopTheApply) {
    helper_.SetRpcResult(27, 1, "teaming refused");
    std::string error;
    EXPECT_EQ(ops().ApplyPrpAndRtVswitchConfig(kDvs, AllEnabled(), error), -1);
    EXPECT_EQ(error, "teaming refused");
    EXPECT_TRUE(logs_.Has({"VEK44444", "Result: teaming refused"})) << logs_.All();
    EXPECT_FALSE(control().HostProp(kDvs, kPropPrpTunables).has_value());
    EXPECT_FALSE(control().HostProp(kDvs, kPropUserMcast).has_value());
}

TEST_F(ConfigOpsTest, OnlyLatencyClearsVelquistAllAbsentLeavesIt) {
    for (const char* prop : {kPropUserMcast, kPropRTvswitch, kPropLatency, kPropVelquistEnabled}) {
        ASSERT_TRUE(control().SetHostProp(kDvs, prop, "v"));
    }
    std::string error;
    ASSERT_EQ(ops().ApplyPrpAndRtVswitchConfig(kDvs, sw::FascRTConfigMsg(), error), 0);
    for (const char* prop : {kPropUserMcast, kPropRTvswitch, kPropLatency}) {
        EXPECT_FALSE(control().HostProp(kDvs, prop).has_value()) << prop;
    }
    EXPECT_TRUE(control().HostProp(kDvs, kPropVelquistEnabled).has_value());
    EXPECT_EQ(helper_.rpcIds(), (std::vector<uint32_t>{26, 24}));

    sw::FascRTConfigMsg latencyOnly;
    latencyOnly.mutable_latency_measurement()->set_enable(true);
    ASSERT_EQ(ops().ApplyPrpAndRtVswitchConfig(kDvs, latencyOnly, error), 0);
    EXPECT_FALSE(control().HostProp(kDvs, kPropVelquistEnabled).has_value());
}

TEST_F(ConfigOpsTest, FailedWriteStopsWithItsCode) {
    ASSERT_TRUE(control().Fail("DVSBRAK_HostPropSet", 1, 0xbad0007, 0));
    sw::FascRTConfigMsg m;
    m.mutable_rt_vswitch()->set_enable(true);
    std::string error;
    EXPECT_EQ(ops().ApplyPrpAndRtVswitchConfig(kDvs, m, error), -1);
    EXPECT_EQ(error, "bad0007");
    EXPECT_TRUE(logs_.Has({"VEK44205", "Failed to set strict latency on dvs [dvs-a], error code [bad0007]"}));
}

TEST_F(ConfigOpsTest, EcmpCacheUnknownSwitchIsOneAndConcurrentUsersAgree) {
    EXPECT_EQ(ops().GetEcmpMode("unknown"), 1);
    EXPECT_TRUE(ops().SetHostSwitchAttribute(kDvs, 4));
    EXPECT_TRUE(ops().SetHostSwitchAttribute(kDvs, 5));
    EXPECT_TRUE(logs_.Has({"[ConfigOp] Successfully updated dvs:[dvs-a] hostswitch attribute"}));
    EXPECT_EQ(ops().GetEcmpMode(kDvs), 5);
    EXPECT_TRUE(ops().DeleteHostSwitchAttribute(kDvs));
    EXPECT_FALSE(ops().DeleteHostSwitchAttribute(kDvs));

    // The host-configuration task and the router-port reconnection may overlap.
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
        users.emplace_back([this, t] {
            const std::string dvs = "dvs-" + std::to_string(t % 2);
            for (int i = 0; i < 200; ++i) {
                ops().SetHostSwitchAttribute(dvs, i);
                ops().GetEcmpMode(dvs);
                if (i % 50 == 0) ops().DeleteHostSwitchAttribute(dvs);
            }
        });
    }
    for (auto& u : users) u.join();
    EXPECT_GE(ops().GetEcmpMode("dvs-0"), 0);
}

TEST(ConfigOpsUnboundTest, MissingEntryPointsFailWithoutACall) {
    SyslogCapture logs;
    ConfigOpsManager::ResetMethods();
    ConfigOpsManager ops;
    std::string error;
    EXPECT_EQ(ConfigOpsManager::SetGlobalProperty("d", "p", "x", 1, error), -1);
    std::vector<std::string> a, s;
    uint32_t type = 0;
    EXPECT_EQ(ops.GetTeamingPolicy("d", a, s, type), kConfigOpsNotBound);
    EXPECT_EQ(ops.ClearHostProperty("d", "p"), -1);
    EXPECT_TRUE(logs.Has({"VEK44300", "Config ops manager methods are not initialized."}));
}

}  // namespace
}  // namespace zem::zema
