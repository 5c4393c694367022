// The switch library values the VLAN/MTU check reads: lengths that must match their counts,
// ids that must end inside their field, and the fallback switch id of an alias.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/healthcheck/vlan_mtu_parse.h"

namespace zem::Korvel {
namespace {

std::string U32(uint32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

std::string Id(const std::string& text) {
    std::string id(kUplinkPortIdBytes, '\0');
    std::memcpy(id.data(), text.data(), text.size());
    return id;
}

TEST(VlanMtuParseTest, UplinkListLengthMustMatchItsCountIn64Bits) {
    std::vector<std::string> ids;
    const std::string two = U32(2) + Id("up-1") + Id("up-2");
    ASSERT_TRUE(ParseUplinkPorts(two.data(), static_cast<uint32_t>(two.size()), &ids));
    EXPECT_EQ(ids, (std::vector<std::string>{"up-1", "up-2"}));

    struct Case {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"one byte more", two + std::string(1, '\0')},
        {"shorter than the count", U32(3) + Id("a") + Id("b")},
        // 0x05555556 x 48 + 4 is 36 in 32 bits: a crafted count must not pass.
        {"count that wraps in 32 bits", U32(0x05555556) + std::string(32, 'x')},
        {"id without its NUL", U32(1) + std::string(kUplinkPortIdBytes, 'x')},
        {"no count", std::string("\1\0", 2)},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(ParseUplinkPorts(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &ids)) << c.name;
        EXPECT_TRUE(ids.empty()) << c.name;
    }
}

TEST(VlanMtuParseTest, ResultHoldsTwoListsAndAnExactLength) {
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    const std::string value = u16(1) + u16(2) + u16(10) + u16(12) + u16(20) + u16(30) + u16(40) + u16(40);
    std::vector<VlanRange> first, second;
    ASSERT_TRUE(ParseCheckResult(value.data(), static_cast<uint32_t>(value.size()), &first, &second));
    EXPECT_EQ(first, (std::vector<VlanRange>{{10, 12}}));
    EXPECT_EQ(second, (std::vector<VlanRange>{{20, 30}, {40, 40}}));
    for (size_t cut : {size_t(0), size_t(3), value.size() - 1}) {
        EXPECT_FALSE(ParseCheckResult(value.data(), static_cast<uint32_t>(cut), &first, &second)) << cut;
    }
    const std::string longer = value + "xxxx";
    EXPECT_FALSE(ParseCheckResult(longer.data(), static_cast<uint32_t>(longer.size()), &first, &second));
}

TEST(VlanMtuParseTest, UnknownAliasGivesTheHexOfItsFirst15Bytes) {
    EXPECT_EQ(AliasSwitchId("dvs-a"), "64 76 73 2d 61 00 00 00-00 00 00 00 00 00 00 00");
    EXPECT_EQ(AliasSwitchId("0123456789abcdefXYZ"), "30 31 32 33 34 35 36 37-38 39 61 62 63 64 65 00");
    EXPECT_EQ(ParsePortAlias("pnic0\0junk", 10), "pnic0");
    EXPECT_EQ(ParsePortAlias(std::string(100, 'a').data(), 100), std::string(80, 'a'));
}

}  // namespace
}  // namespace zem::Korvel
