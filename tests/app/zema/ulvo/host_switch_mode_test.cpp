// The datapath mode decision of one host switch: a table over the message's mode, the option,
// the host OS answer and the DPU offload.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/zema/ulvo/host_switch_mode.h"

namespace zem::zema {
namespace {

struct ModeCase {
    bool hasMode;
    int mode;
    const char* option;
    bool osAtLeast80;
    bool offload;
    const char* text;
    bool asked;
};

TEST(HostSwitchModeTest, DecisionTable) {
    const std::vector<ModeCase> cases = {
        {false, 0, "auto", true, false, "false", false},  // no mode: standard, OS not asked
        {false, 0, "auto", true, true, "false", false},   // no mode even when offloaded
        {true, 0, "auto", true, false, "intr", true},     // automatic on 8.0 or later
        {true, 0, "auto", false, false, "false", true},   // older host OS
        {true, 0, "auto", false, true, "intr", true},     // offloaded standard becomes interrupt
        {true, 0, "pktHandle", true, false, "false", false},
        {true, 0, "pktHandle", true, true, "intr", false},
        {true, 0, "fasc-intr", false, false, "intr", false},
        {true, 1, "pktHandle", false, false, "true", false},
        {true, 2, "auto", false, false, "intr", false},
        {true, 3, "fasc-intr", true, true, "false", false},  // mode 3 is never overridden
        {true, 7, "auto", true, false, "intr", true},        // outside 0 to 3: automatic
        {true, 7, "auto", false, true, "false", true},       // not 0: offload does not override
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hasMode) + " mode " + std::to_string(c.mode) + " " + c.option + " os " +
                     std::to_string(c.osAtLeast80) + " offload " + std::to_string(c.offload));
        HostSwitchModeInput in{"sw", c.hasMode, c.mode, c.offload, c.option};
        bool asked = false;
        std::string text = ChooseHostSwitchModeText(in, [&] {
            asked = true;
            return c.osAtLeast80;
        });
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(HostSwitchModeTest, CpuEntries) {
    ::tarvex::zem::switching::HostSwitchMsg hs;
    EXPECT_EQ(BuildCpuConfigEntries(hs), "");
    auto* a = hs.add_cpu_config();
    a->set_numa_node(0);
    a->set_lcore_count(4);
    auto* b = hs.add_cpu_config();
    b->set_numa_node(1);
    b->set_lcore_count(2);
    EXPECT_EQ(BuildCpuConfigEntries(hs), "0~4,1~2");
}

}  // namespace
}  // namespace zem::zema
