// The "applyVtep" exchange as text: golden command strings and a table of helper replies.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/zema/ulvo/vtep_reply.h"

namespace zem::zema {
namespace {

namespace sw = ::tarvex::zem::switching;
using Outcome = ApplyVtepReply::Outcome;

TEST(VtepCommandTest, GoldenCommandOfTwoVteps) {
    sw::HostSwitchMsg hs;
    hs.set_uuid("sw-1");
    hs.set_default_gateway("10.0.0.1");
    hs.set_subnet_mask("255.255.255.0");
    hs.set_vlan(12);
    hs.set_mtu(1600);
    hs.set_static_ip_assignment(true);
    hs.set_tep_on_shared_braknic(true);
    auto* a = hs.add_vteps();
    a->set_device_name("knic10");
    a->set_ip_address("10.0.0.5");
    a->set_mac(0x024b7d6b0001ULL);
    auto* b = hs.add_vteps();
    b->set_ip_address("10.0.0.6");
    b->set_state(1);
    bool v6 = true;
    std::string list = BuildVtepListText(hs, v6);
    EXPECT_EQ(list, "knic10~10.0.0.5~~02:4b:7d:6b:00:01~,~10.0.0.6~~~skip_migrating");
    EXPECT_FALSE(v6);
    EXPECT_EQ(
        BuildApplyVtepCommand(hs, list, true, "knic3"),
        "applyVtep(uuid=sw-1|defaultGateway=10.0.0.1|subnetMask=255.255.255.0|ipv6DefaultGateway=|"
        "ipv6PrefixLength=|vlan=12|mtu=1600|dhcp=0|ipv6Dhcp=0|ipv6AutoConf=0|vtep=knic10~10.0.0.5~~02:4b:7d:"
        "6b:00:01~,~10.0.0.6~~~skip_migrating|vtepsMigrated=knic3|upgrade=true|tepOnSharedBraknic=1)");
}

TEST(VtepCommandTest, NoVtepsAndIpv6Flags) {
    sw::HostSwitchMsg hs;
    hs.set_uuid("s");
    hs.set_ipv6_auto_conf(true);
    bool v6 = true;
    std::string list = BuildVtepListText(hs, v6);
    EXPECT_EQ(list, "");
    EXPECT_FALSE(v6);  // the flags gate IPv6 on their own; no address is carried
    EXPECT_EQ(
        BuildApplyVtepCommand(hs, list, false, ""),
        "applyVtep(uuid=s|defaultGateway=|subnetMask=|ipv6DefaultGateway=|ipv6PrefixLength=|vlan=0|mtu=0|"
        "dhcp=1|ipv6Dhcp=0|ipv6AutoConf=1|vtep=|vtepsMigrated=|upgrade=false|tepOnSharedBraknic=0)");
    hs.add_vteps()->set_ipv6_address("fd00::5");
    BuildVtepListText(hs, v6);
    EXPECT_TRUE(v6);
}

struct ReplyCase {
    const char* name;
    std::string reply;
    size_t requested;
    Outcome outcome;
    size_t header;
    size_t answers;
    size_t removals;
};

TEST(VtepReplyTest, Table) {
    const std::vector<ReplyCase> cases = {
        {"empty list", "gw~ok|m~x|~ok|~x", 0, Outcome::kOk, 4, 0, 0},
        {"transport text", "socket read failed", 0, Outcome::kTooShort, 0, 0, 0},
        {"one token short", "gw~ok|m~x|~ok|~x", 1, Outcome::kTooShort, 0, 0, 0},
        {"empty value is valid", "~ok|~x|~ok|~x|knic1~1.1.1.1~~ok", 1, Outcome::kOk, 4, 1, 0},
        {"trailing tilde header", "gw~|m~x|~ok|~x", 0, Outcome::kBadHeader, 0, 0, 0},
        {"three-piece header", "gw~ok~z|m~x|~ok|~x", 0, Outcome::kBadHeader, 0, 0, 0},
        {"bad third header keeps two", "gw~ok|m~x|v6|~x", 0, Outcome::kBadHeader, 2, 0, 0},
        {"removal after answers", "g~ok|m~x|~ok|~x|knic1~a~~ok~00:11|knic2~b~~removed", 1, Outcome::kOk, 4, 1,
         1},
        {"trailing bar adds nothing", "g~ok|m~x|~ok|~x|", 0, Outcome::kOk, 4, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplyVtepReply r = ParseApplyVtepReply(c.reply, c.requested);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.header.size(), c.header);
        EXPECT_EQ(r.answers.size(), c.answers);
        EXPECT_EQ(r.removals.size(), c.removals);
    }
}

TEST(VtepReplyTest, EntryPieces) {
    ApplyVtepReply r = ParseApplyVtepReply(
        "10.0.0.1~bad gw|255.0.0.0~x|fe80::1~ok|64~x|knic1~1.2.3.4~fd::1~ok~02:4b:7d:00:00:01~more|"
        "knic2~1.2.3.5~~skipped|knic3~1.2.3.6~fd::3|knic4~~~|knic9~9.9.9.9~~removed|knic8~8~~busy",
        4);
    ASSERT_EQ(r.outcome, Outcome::kOk);
    EXPECT_EQ(r.header[0].value, "10.0.0.1");
    EXPECT_EQ(r.header[0].status, "bad gw");
    EXPECT_EQ(r.header[2].value, "fe80::1");
    ASSERT_EQ(r.answers.size(), 4u);
    EXPECT_TRUE(r.answers[0].valid);
    EXPECT_EQ(r.answers[0].mac, "02:4b:7d:00:00:01");  // pieces after the fifth are ignored
    EXPECT_EQ(r.answers[1].status, "skipped");
    EXPECT_EQ(r.answers[1].mac, "");
    EXPECT_FALSE(r.answers[2].valid);  // no status piece
    EXPECT_FALSE(r.answers[3].valid);  // "knic4~~~": a trailing "~" adds no empty status
    EXPECT_EQ(r.answers[3].token, "knic4~~~");
    ASSERT_EQ(r.removals.size(), 2u);
    EXPECT_EQ(r.removals[0].status, "removed");
    EXPECT_EQ(r.removals[1].status, "busy");
}

TEST(VtepReplyTest, UnassignedIpv4) {
    for (const char* a : {"", "0.0.0.0", "169.254.0.1", "169.254.255.255"})
        EXPECT_TRUE(IsUnassignedIpv4(a)) << a;
    for (const char* a : {"10.0.0.1", "169.25.0.1", "1.169.254.0"}) EXPECT_FALSE(IsUnassignedIpv4(a)) << a;
}

}  // namespace
}  // namespace zem::zema
