// Whole-agent tests of two host journeys under scripts/run, run with the commands of
// docs/running.md: the management plane's LLDP request answered with the host's neighbours, and a
// VM NIC's attach that succeeds on the first try, then its detach.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "proto/lldp.pb.h"
#include "tests/agent/agent_constants.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/control_socket.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/run_script.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using zem::test_support::AgentSandbox;
using zem::test_support::Eventually;
using zem::test_support::RunScript;
using zem::test_support::TempDir;
using namespace std::chrono_literals;
using namespace zem::agent_tests;

constexpr const char* kZira = "5a1d0e7c-6b2f-4c3a-9d8e-7f6a5b4c3d2e";
constexpr const char* kVif = "5b1e0c3a-6d2f-4c1b-9a0e-1f2d3c4b5a60";
constexpr const char* kLs = "7c2d1e4b-8a3f-4d2c-8b1f-2e3d4c5b6a71";
constexpr const char* kPendo = "/tmp/zem/vm-1/vm-1.pendo";

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

class RunHostJourneysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!AgentSandbox::Usable(kAgent, kSandbox, &why)) GTEST_SKIP() << why;
        for (const char* peer :
             {"/hostsim/mp/zem-mp-sim", "/hostsim/trevd/zem-trevd-sim", "/lib/lorx/liblorxPublic.so"}) {
            if (access((std::string(ZEM_BINARY_DIR) + peer).c_str(), R_OK) != 0)
                GTEST_SKIP() << peer << " not built";
        }
    }

    // The simulated host daemon's answer to `order` (docs/running.md uses hostsim/run/trevdctl).
    std::string Trevd(const RunScript& run, const std::string& order) {
        return zem::test_support::AskControlSocket(run.Root() + "/run/tarvex/zem-trevd-sim.ctl", order);
    }

    TempDir scratch_{"run-host-journeys"};
};

// The management plane's LLDP request (a request message without fields) is answered with the
// neighbour table of the host model, relayed as the helper gave it.
TEST_F(RunHostJourneysTest, TheLldpRequestIsAnsweredWithTheHostsNeighbours) {
    RunScript run(scratch_.Path("run-lldp.out"));
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.WaitFor(kBringUpDone, 60s)) << run.Output();
    const std::regex answered(
        std::string("call [0-9]+ LldpVertical tarvex.zem.lldp.LldpHostService status 0 "
                    "reply ([0-9a-f]+)"));
    std::smatch match;
    std::string out;
    // Asked again until the agent's LLDP service has its stub (the first calls may find none).
    for (int attempt = 0; attempt < 20 && !std::regex_search(out, match, answered); ++attempt) {
        run.WriteFifo("zem-mp-sim.ctl", std::string("call ") + kZira +
                                            " LldpVertical tarvex.zem.lldp.LldpHostService rpc "
                                            "com.tarvex.zem.lldp.LldpInterfacesRequestMsg");
        Eventually(
            [&] {
                run.WriteFifo("zem-mp-sim.ctl", std::string("calls ") + kZira);
                out = run.Output();
                return std::regex_search(out, match, answered);
            },
            5s);
    }
    ASSERT_TRUE(std::regex_search(out, match, answered)) << out;
    tarvex::zem::lldp::LldpMpUnifiedMsg unified;
    ASSERT_TRUE(unified.ParseFromString(FromHex(match[1])));
    ASSERT_TRUE(unified.has_lldp_interfaces_msg());
    const std::string table = unified.lldp_interfaces_msg().SerializeAsString();
    EXPECT_FALSE(table.empty());
    for (const char* text : {"pnic0", "02:5e:10:00:00:01", "tor-a.lab.example", "pnic1", "tor-b.lab.example"})
        EXPECT_NE(table.find(text), std::string::npos) << text;
    EXPECT_EQ(run.Output().find("Failed to communicate With lldp Lumo"), std::string::npos);
    EXPECT_EQ(run.Stop(), 0) << run.Output();
}

// A VM NIC's attach, ordered as docs/running.md orders it, succeeds on its first try: the port
// is created on the host's switch; the detach then succeeds too.
TEST_F(RunHostJourneysTest, AVmNicAttachSucceedsOnTheFirstTryAndItsDetachToo) {
    RunScript run(scratch_.Path("run-attach.out"));
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.WaitFor(kBringUpDone, 60s)) << run.Output();
    // The daemon is "not connected" until the agent has connected to it.
    const std::string attach = std::string("attach op-attach-1 ") + kVif + " " + kLs + " " + kPendo;
    ASSERT_TRUE(Eventually([&] { return Trevd(run, attach).rfind("ok", 0) == 0; }, 30s)) << run.Output();
    const std::string attached = Trevd(run, "reply 60");
    EXPECT_EQ(attached.rfind("ok result=0 ", 0), 0u) << attached << run.Output();
    EXPECT_NE(attached.find("opid=op-attach-1"), std::string::npos) << attached;
    // The manager and the agent log before the answer, but their lines reach the output through
    // the log sink and the run's line prefixer, which may write them after the answer was read.
    EXPECT_TRUE(run.WaitFor(std::string("vif-answers: attach of VIF ") + kVif, 10s)) << run.Output();
    EXPECT_TRUE(run.WaitFor("[CreateLocalDvPort] created dvport [1f0c0000-0000-4000-8000-000000000001]", 10s))
        << run.Output();

    ASSERT_EQ(Trevd(run, std::string("detach op-detach-1 ") + kVif + " " + kLs + " " + kPendo).rfind("ok", 0),
              0u);
    const std::string detached = Trevd(run, "reply 60");
    EXPECT_EQ(detached.rfind("ok result=0 ", 0), 0u) << detached << run.Output();
    EXPECT_NE(detached.find("opid=op-detach-1"), std::string::npos) << detached;
    EXPECT_EQ(run.Stop(), 0) << run.Output();
}

// Every command of README.md and docs/running.md runs as written (tests/docs/check_doc_commands.py
// says how: the runs they start, the others against one run).
TEST_F(RunHostJourneysTest, EveryCommandOfTheReadmeAndTheRunningDocRuns) {
    const std::string out = scratch_.Path("doc-commands.out");
    const std::string cmd = std::string("TMPDIR=") + scratch_.Path("") +
                            " python3 " ZEM_SOURCE_DIR
                            "/tests/docs/check_doc_commands.py --build " ZEM_BINARY_DIR " > " +
                            out + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << zem::test_support::RunFileText(out);
}

}  // namespace
