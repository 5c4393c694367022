// What the packet-capture tests share: the simulated host tools (capture and filter tools,
// port-id helper, kernel-control proxy helper) copied into a temporary folder of their own with
// their state files, and the agent's tool paths pointed at them while the folder lives.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/pktcap/pktcap_lookups.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel::testing {

class PktcapToolDir {
  public:
    explicit PktcapToolDir(const std::string& prefix = "pktcap") : dir_(prefix) {
        const std::string d = dir_.path().string();
        const std::string src = std::string(ZEM_SOURCE_DIR) + "/hostsim/";
        for (const char* tool : {"pktcap/find_portid", "pktcap/pktcap-yq", "pktcap/tcpdump-yq", "pktcap/ps",
                                 "pktcap/tarvex-skerra", "brakctl/brakctlProxy"}) {
            const std::filesystem::path from = src + tool;
            std::filesystem::copy_file(from, d + "/" + from.filename().string());
        }
        PktcapTools tools;
        tools.python = "/usr/bin/python3";
        tools.findPortId = d + "/find_portid";
        tools.pktcap = d + "/pktcap-yq";
        tools.tcpdump = d + "/tcpdump-yq";
        tools.brakctlProxy = d + "/brakctlProxy";
        tools.ps = d + "/ps";
        tools.tempDir = d;  // capture files and pipes stay in the test's folder
        tools.uploadScript = std::string(ZEM_BINARY_DIR) + "/hostsim/sbundle/sbundle-upload.py";
        SetPktcapTools(tools);
        // An application stopped earlier in this process leaves every lookup cut until the next
        // application starts; the tests of the lookups alone start none.
        SetPktcapLookupsStopping(false);
        SetWorlds("[]");
        // The listing names only this folder's processes: other tests may run a probe tool too.
        std::ofstream(Path("ps-sim.json")) << R"({"only_under": ")" << d << R"("})";
    }
    ~PktcapToolDir() { SetPktcapTools(PktcapTools{}); }
    PktcapToolDir(const PktcapToolDir&) = delete;
    PktcapToolDir& operator=(const PktcapToolDir&) = delete;

    std::string Path(const std::string& name) const { return dir_.Path(name); }

    // The capture tools' state: the port map and what the capture tool does.
    void SetCapture(const std::string& captureJson, const std::string& portsJson = DefaultPorts()) {
        std::ofstream(Path("pktcap-sim.json"))
            << R"({"ports": )" << portsJson << R"(, "capture": )" << captureJson << "}";
    }
    // True once a capture tool in the "stall" state has started its stall (it notes its pid then).
    bool CaptureStalled() const {
        std::error_code ec;
        return std::filesystem::file_size(Path("pktcap-sim.json.stalled"), ec) > 0 && !ec;
    }
    static std::string DefaultPorts() { return R"({"switchport/1234": "1234 50H1eIab"})"; }

    // The proxy helper's state: its world list (a JSON array of {"name", "pid"}, or null for
    // the processes of /proc) and an optional fault for the next `faultCount` exchanges.
    void SetWorlds(const std::string& worldsJson, const std::string& fault = "", int faultCount = 1000) {
        std::filesystem::remove(Path("brakctl-sim.json.count"));
        std::ofstream(Path("brakctl-sim.json")) << R"({"worlds": )" << worldsJson << R"(, "fault": ")"
                                                << fault << R"(", "fault_count": )" << faultCount << "}";
    }
    // The urls the proxy helper was asked for, one a line.
    std::string BrakctlLog() const {
        std::ifstream in(Path("brakctl-sim.json.log"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    test_support::TempDir dir_;
};

}  // namespace zem::Korvel::testing
