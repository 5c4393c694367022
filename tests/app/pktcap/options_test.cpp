// The capture option table and the two command lines, with the simulated port-id helper as a
// real child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/make_shared.hpp>

#include "app/pktcap/capture_options.h"
#include "app/pktcap/pktcap_lookups.h"
#include "platform/smartnic_demux/sn_demux_util.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

class PktcapOptions : public ::testing::Test {
  protected:
    void SetUp() override {
        state_ = dir_.path().string() + "/pktcap-sim.json";
        const std::string helper = dir_.path().string() + "/find_portid";
        std::filesystem::copy_file(std::string(ZEM_SOURCE_DIR) + "/hostsim/pktcap/find_portid", helper);
        std::ofstream(state_)
            << R"({"ports": {"switchport/00123": "123 50H1eIab", "vnic/web-01.eth0": "777 50H1eIab",
            "vnic/4242": "4242 50H1eIab", "brak/brak0": "11", "uplink/pnic0": "12", "dvsport/lp-1": "99 50H1eIab",
            "kavoport/kp": "31", "lonely/x": "5"}})";
        PktcapTools tools;
        tools.python = "/usr/bin/python3";
        tools.findPortId = helper;
        SetPktcapTools(tools);
        SetPktcapLookupsStopping(false);  // an application stopped earlier in this process cut them
    }
    void TearDown() override { SetPktcapTools(PktcapTools{}); }

    std::string Asked() const {
        std::ifstream in(state_ + ".log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test_support::TempDir dir_{"pktcap"};
    std::string state_;
};

TEST_F(PktcapOptions, FindSwitchPortIdForms) {
    std::string port, sw;
    EXPECT_EQ(FindSwitchPortId("switchport", "00123", &port, &sw), 0);
    EXPECT_EQ(port, "123");
    EXPECT_EQ(sw, "50 1e-ab");
    EXPECT_EQ(FindSwitchPortId("brak", "brak0", &port), 0);
    EXPECT_EQ(port, "11");
    EXPECT_EQ(FindSwitchPortId("lonely", "x", &port, &sw), -1);  // one word only
    EXPECT_NE(FindSwitchPortId("vnic", "missing", &port), 0);
    // A value that would read as an option of the helper never reaches it.
    EXPECT_EQ(FindSwitchPortId("vnic", "--help", &port), -1);
    EXPECT_EQ(Asked().find("--help"), std::string::npos);
}

// Only a process whose own name is the probe tool's counts, and the pid logged is that
// process's: a command line that merely names the tool (an editor on its file, a process of its
// folder) is not the tool.
TEST_F(PktcapOptions, TheProbeToolRunsWhenAProcessOfItsNameIsListed) {
    struct Case {
        const char* listing;
        int status;
        bool running;
        const char* pid;
    } cases[] = {
        {"WID CID WORLDNAME COMMAND\n2101 2101 tarvex-skerra /usr/lib/tarvex-skerra\n", 0, true, "2101"},
        {"WID CID WORLDNAME COMMAND\n1 1 init /sbin/init\n2102 2103 tarvex-skerra tarvex-skerra -d\n", 0,
         true, "2103"},
        {"tarvex-skerra at the very start\n", 0, false, ""},
        {"WID CID WORLDNAME COMMAND\n1 1 init /sbin/init\n", 0, false, ""},
        {"WID CID WORLDNAME COMMAND\n3001 3001 vi vi /opt/tarvex-skerra\n", 0, false, ""},
        {"WID CID WORLDNAME COMMAND\n3002 3002 tail tail -f /var/log/tarvex-skerra.log\n", 0, false, ""},
        {"WID CID WORLDNAME COMMAND\n3003 3003 tarvex-skerra-old /opt/tarvex-skerra-old\n", 0, false, ""},
        {"2101 2101 tarvex-skerra\n", 1, false, ""},  // the listing failed
    };
    const std::string ps = dir_.path().string() + "/ps";
    PktcapTools tools = GetPktcapTools();
    tools.ps = ps;
    SetPktcapTools(tools);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listing);
        test_support::SyslogCapture log;
        log.AtLevel(LOG_LEVEL_DEBUG);
        std::ofstream(dir_.path().string() + "/listing.txt") << c.listing;
        std::ofstream(ps) << "#!/bin/sh\n[ \"$1\" = -C ] || exit 2\ncat " << dir_.path().string()
                          << "/listing.txt\nexit " << c.status << "\n";
        std::filesystem::permissions(ps, std::filesystem::perms::owner_all);
        EXPECT_EQ(FindSkerraProcess(), c.running);
        EXPECT_EQ(log.Count("FindSkerraProcess: found Skerra pid="), c.running ? 1u : 0u) << log.All();
        if (c.running) {
            EXPECT_TRUE(log.Has({std::string("found Skerra pid=") + c.pid})) << log.All();
        }
    }
}

// A helper that never answers fails its lookup at the time-out (even one that ignores SIGTERM),
// or at once when the application stops.
TEST_F(PktcapOptions, StalledHelpersAreBoundedAndStoppable) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    std::ofstream(state_) << R"({"ports": {"vnic/4242": "4242 50H1eIab"}, "stall": "ignore-term"})";
    std::string port;
    auto begin = steady_clock::now();
    EXPECT_EQ(FindSwitchPortId("vnic", "4242", &port), -1);
    EXPECT_GE(steady_clock::now() - begin, kPktcapLookupTimeout);
    EXPECT_LT(steady_clock::now() - begin, kPktcapLookupTimeout + milliseconds(3000));

    const std::string ps = dir_.path().string() + "/ps";
    std::filesystem::copy_file(std::string(ZEM_SOURCE_DIR) + "/hostsim/pktcap/ps", ps);
    std::ofstream(dir_.path().string() + "/ps-sim.json") << R"({"stall": true})";
    PktcapTools tools = GetPktcapTools();
    tools.ps = ps;
    SetPktcapTools(tools);
    std::ofstream(state_) << R"({"ports": {"vnic/4242": "4242 50H1eIab"}, "stall": true})";
    for (const char* lookup : {"find_portid", "ps"}) {
        SCOPED_TRACE(lookup);
        std::thread stopper([] {
            std::this_thread::sleep_for(milliseconds(300));
            SetPktcapLookupsStopping(true);
        });
        begin = steady_clock::now();
        if (std::string(lookup) == "ps") {
            EXPECT_FALSE(FindSkerraProcess());
        } else {
            EXPECT_EQ(FindSwitchPortId("vnic", "4242", &port), -1);
        }
        stopper.join();
        EXPECT_LT(steady_clock::now() - begin, milliseconds(2500));
        SetPktcapLookupsStopping(false);
    }
}

TEST_F(PktcapOptions, KeysKnownByNodeType) {
    const CaptureOptionTable host(1), edge(4);
    for (const char* key : {"vnic", "braknic", "kavoport", "pravnic", "sorfilter", "stage", "fcport"}) {
        EXPECT_NE(host.CapturePoint(key), nullptr) << key;
        EXPECT_EQ(edge.CapturePoint(key), nullptr) << key;
    }
    EXPECT_EQ(edge.Filter("vni"), nullptr);
    EXPECT_NE(host.Filter("vni"), nullptr);
    for (const char* key : {"pnic", "ifname", "core"}) {
        EXPECT_EQ(host.CapturePoint(key), nullptr) << key;
        EXPECT_NE(edge.CapturePoint(key), nullptr) << key;
    }
}

TEST_F(PktcapOptions, SetResults) {
    const CaptureOptionTable host(1), edge(4);
    struct Case {
        const CaptureOptionTable* table;
        const char* key;
        const char* value;
        int want;
    };
    const std::vector<Case> cases = {
        {&host, "vnic", "web-01.eth0", 0},
        {&host, "vnic", "00123", 0},
        {&host, "vnic", "nosuch", 3},
        {&host, "braknic", "brak0", 0},
        {&host, "braknic", "x", 4},
        {&host, "pravnic", "pnic0", 0},
        {&host, "pravnic", "x", 5},
        {&host, "kavoport", "x", 6},
        {&host, "lport", "lp-1", 0},
        {&host, "lport", "x", 8},
        {&host, "fcport", "x", 9},
        {&host, "dir", "input", 0},
        {&host, "dir", "dual", 0},
        {&host, "dir", "in", 25},
        {&host, "stage", "middle", 0},
        {&host, "nosuchkey", "1", 1},
        {&host, "pnic", "eth0", 1},
        {&edge, "pnic", "lo", 10},
        {&edge, "ifname", "lo", 0},
        {&edge, "ifname", "nosuchif0", 11},
        {&edge, "ifname", "abcdefghijklmnop", 11},
        {&edge, "core", "3", 0},
        {&host, "sorfilter", "-x", 1},
        {&host, "ip", "10.0.0.1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        CaptureOptions options(*c.table);
        EXPECT_EQ(options.Set(c.key, c.value), c.want);
        EXPECT_EQ(options.options.count(c.key), c.want == 0 ? 1u : 0u);
    }
}

// On a host with SmartNICs a vnic or logical port whose switch a SmartNIC owns, and an uplink a
// SmartNIC owns, cannot be captured here (22, one error line). Other personas, and ports of switches no
// SmartNIC owns, pass.
TEST_F(PktcapOptions, SmartNicOwnedCapturePointsAreRefusedOnAHostWithSmartNics) {
    using zem::smartnic::demux::SNDemuxUtil;
    std::ofstream(state_)
        << R"({"ports": {"vnic/web-01.eth0": "777 50H1eIab", "vnic/db-01.eth0": "778 60H2eIcd", "dvsport/lp-1": "99 50H1eIab", "dvsport/lp-2": "98 60H2eIcd",
        "uplink/pnic0": "12", "uplink/pnic1": "13"}})";
    std::string port, served;
    ASSERT_EQ(FindSwitchPortId("vnic", "web-01.eth0", &port, &served), 0);
    auto demux = boost::make_shared<SNDemuxUtil>();
    demux->SetOwnerSmartNICs(zem::smartnic::demux::SN_ENTITY_SWITCH, served, {"sn-a"});
    demux->SetOwnerSmartNICs(zem::smartnic::demux::SN_ENTITY_UPLINK, "pnic1", {"sn-b"});

    struct Case {
        int persona;
        const char* key;
        const char* value;
        int want;
        const char* line;  // the error line a refusal logs, or nullptr
    };
    const int withSn = SNUtil::kPersonaHostWithSmartNICs, plain = SNUtil::kPersonaRegularHost;
    const Case cases[] = {
        {withSn, "vnic", "web-01.eth0", 22, "Dispatching to smartnic not supported for vnic/web-01.eth0 now"},
        {withSn, "vnic", "db-01.eth0", 0, nullptr},
        {withSn, "lport", "lp-1", 22, "Dispatching to smartnic not supported for lport/lp-1 now"},
        {withSn, "lport", "lp-2", 0, nullptr},
        {withSn, "pravnic", "pnic1", 22, "Dispatching to smartnic not supported for pravnic/pnic1 now"},
        {withSn, "pravnic", "pnic0", 0, nullptr},
        {plain, "vnic", "web-01.eth0", 0, nullptr},
        {plain, "lport", "lp-1", 0, nullptr},
        {plain, "pravnic", "pnic1", 0, nullptr},
        {SNUtil::kPersonaSmartNIC, "vnic", "web-01.eth0", 0, nullptr},
    };
    const CaptureOptionTable host(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value + " persona " + std::to_string(c.persona));
        SNUtilControl::SetNodePersona(c.persona);
        test_support::SyslogCapture log;
        CaptureOptions options(host);
        options.demux = demux;
        EXPECT_EQ(options.Set(c.key, c.value), c.want);
        EXPECT_EQ(options.options.count(c.key), c.want == 0 ? 1u : 0u);
        EXPECT_EQ(log.Count("Dispatching to smartnic not supported"), c.line ? 1u : 0u);
        if (c.line) {
            EXPECT_EQ(log.Count(c.line), 1u);
        }
    }
    SNUtilControl::Reset();
}

TEST_F(PktcapOptions, CommandLines) {
    const CaptureOptionTable host(1);
    CaptureOptions options(host);
    options.outputPath = "/tmp/pipe";
    ASSERT_EQ(options.Set("vnic", "4242"), 0);
    ASSERT_EQ(options.Set("dir", "input"), 0);
    ASSERT_EQ(options.Set("ip", "10.0.0.1"), 0);
    ASSERT_EQ(options.Set("port", "80"), 0);
    ASSERT_EQ(options.Set("vlan", "10"), 0);
    auto pktcap = BuildPktcapCommand(options);
    ASSERT_GE(pktcap.size(), 8u);
    EXPECT_EQ(pktcap[0], "/bin/pktcap-yq");
    EXPECT_EQ(pktcap[1], "-e");
    const std::vector<std::string> port = {"--switchport", "4242"}, dir = {"--dir", "0"};
    EXPECT_NE(std::search(pktcap.begin(), pktcap.end(), port.begin(), port.end()), pktcap.end());
    EXPECT_NE(std::search(pktcap.begin(), pktcap.end(), dir.begin(), dir.end()), pktcap.end());
    EXPECT_EQ(std::vector<std::string>(pktcap.end() - 2, pktcap.end()),
              (std::vector<std::string>{"-o", "/tmp/pipe"}));
    EXPECT_EQ(std::count(pktcap.begin(), pktcap.end(), "host"), 0);  // no filter words

    auto tcpdump = BuildTcpdumpCommand(options, "-");
    const std::vector<std::string> head = {
        "/bin/tcpdump-yq", "-r", "/tmp/pipe", "-s", "65535", "-U", "-w", "-", "--"};
    ASSERT_GT(tcpdump.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(tcpdump.begin(), tcpdump.begin() + 9), head);
    EXPECT_EQ(std::count(tcpdump.begin(), tcpdump.end(), "and"), 2);
    EXPECT_EQ(std::count(tcpdump.begin(), tcpdump.end(), "--switchport"), 0);
    EXPECT_EQ(tcpdump.size(), head.size() + 3 + 3 + 2 + 2);

    CaptureOptions stage(host);
    stage.outputPath = "p";
    ASSERT_EQ(stage.Set("stage", "middle"), 0);
    EXPECT_EQ(BuildPktcapCommand(stage),
              (std::vector<std::string>{"/bin/pktcap-yq", "-e", "--stage", "-o", "p"}));
}

}  // namespace
}  // namespace zem::Korvel
