// Whole-agent tests of the host journeys under scripts/run, run with the commands of
// docs/running.md: the management plane's LLDP request answered with the host's neighbours, a
// host configuration walked as the document walks it (its own commands, run as written), a
// VM NIC's attach that succeeds on the first try, then its detach, and the stop's sweep of the
// host's namespace.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/lldp.pb.h"
#include "proto/switching_unified.pb.h"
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

// The indented command block of docs/running.md that holds `text`, its lines dedented; empty
// when there is none.
std::string RunningDocBlock(const std::string& text) {
    std::ifstream in(ZEM_SOURCE_DIR "/docs/running.md");
    std::vector<std::string> block;
    bool previousBlank = true;
    auto holds = [&] {
        for (const std::string& line : block)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("    ", 0) == 0 && (!block.empty() || previousBlank)) {
            block.push_back(line.substr(4));
        } else {
            if (holds()) break;
            block.clear();
        }
        previousBlank = line.find_first_not_of(' ') == std::string::npos;
    }
    if (!holds()) return std::string();
    std::string out;
    for (const std::string& line : block) out += line + "\n";
    return out;
}

// The agent's records of `level` ("ERROR", "WARNING") in `out`, each as its text after the
// structured data.
std::vector<std::string> RecordsOfLevel(const std::string& out, const std::string& level) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.find("level=\"" + level + "\"") == std::string::npos) continue;
        const size_t end = line.find("] ");
        found.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return found;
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

// The host configuration of docs/running.md, sent with the document's own commands once the
// switching client is up: the answer is the configuration as realised (result 0, the tunnel
// endpoint on a kernel NIC), the host model holds the switch with its Ravlin interface, the local
// proxy's controller-information file the transport node's uuid, the apply logs no ERROR or
// WARNING record that the document does not name, and the document's VM NIC attach walked next
// finds the switch of its transport zone.
TEST_F(RunHostJourneysTest, TheHostConfigurationOfTheRunningDocIsRealisedAsItSays) {
    const std::string walk = RunningDocBlock("com.tarvex.zem.switching.HostConfigMsg");
    ASSERT_FALSE(walk.empty()) << "no host-configuration block in docs/running.md";
    RunScript run(scratch_.Path("run-host-config.out"));
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.WaitFor(kBringUpDone, 60s)) << run.Output();
    const std::string scratch = scratch_.Path("cli.out");
    ASSERT_TRUE(Eventually(
        [&] {
            return run.Cli("get/vekclient", scratch)
                       .find("{\"STATUS\":\"UP\",\"APP\":\"SwitchingVertical\"") != std::string::npos;
        },
        60s))
        << run.Cli("get/vekclient", scratch);

    // The block as the document gives it, ROOT being this run's root.
    const std::string script = scratch_.Path("walk.sh");
    std::ofstream(script) << std::regex_replace(walk, std::regex("\\bROOT\\b"), run.Root());
    const size_t sent = run.Output().size();
    const std::string cmd = std::string("cd " ZEM_SOURCE_DIR " && bash -e -o pipefail ") + script + " > " +
                            scratch_.Path("walk.out") + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << zem::test_support::RunFileText(scratch_.Path("walk.out"));
    const std::regex ended(
        "host call [0-9]+ to SwitchingVertical \\(tarvex.zem.messaging.L2HostService\\) "
        "ended with 0");
    ASSERT_TRUE(Eventually([&] { return std::regex_search(run.Output().substr(sent), ended); }, 60s))
        << run.Output().substr(sent);
    const std::regex answered(
        "call [0-9]+ SwitchingVertical tarvex.zem.messaging.L2HostService status 0 "
        "reply ([0-9a-f]+)");
    std::smatch match;
    std::string out;
    ASSERT_TRUE(Eventually(
        [&] {
            run.WriteFifo("zem-mp-sim.ctl", std::string("calls ") + kZira);
            out = run.Output().substr(sent);
            return std::regex_search(out, match, answered);
        },
        10s))
        << out;
    tarvex::zem::messaging::SwitchingMpUnifiedMsg unified;
    ASSERT_TRUE(unified.ParseFromString(FromHex(match[1])));
    const tarvex::zem::switching::HostConfigMsg& reply = unified.host_config_msg();
    EXPECT_EQ(reply.result_code(), 0) << reply.ShortDebugString();
    EXPECT_EQ(reply.result_message(), "");
    ASSERT_EQ(reply.host_switches_size(), 1) << reply.ShortDebugString();
    EXPECT_EQ(reply.host_switches(0).uuid(), "dvs-sim-1");
    ASSERT_EQ(reply.host_switches(0).vteps_size(), 1);
    EXPECT_EQ(reply.host_switches(0).vteps(0).ip_address(), "192.0.2.11");
    EXPECT_EQ(reply.host_switches(0).vteps(0).device_name(), "knic10");

    const std::string model =
        zem::test_support::RunFileText(run.Root() + "/etc/tarvex/hostsim/host-model.json");
    EXPECT_NE(model.find("\"dvs-sim-1\""), std::string::npos) << model;
    EXPECT_NE(model.find("\"ravlin\": true"), std::string::npos) << model;
    const std::string controllers =
        zem::test_support::RunFileText(run.Root() + "/etc/tarvex/zem/controller-info.xml");
    EXPECT_NE(controllers.find("0a0b0c0d-0000-4000-8000-000000000001"), std::string::npos) << controllers;

    // The records the document names, and no other. The CLI's record comes after every record of
    // the apply (the agent answered before it): once it is in the output, so are they.
    const size_t asked = run.Output().size();
    run.Cli("get/vekclient", scratch);
    ASSERT_TRUE(Eventually(
        [&] { return run.Output().find("CliServer: getting vek connection", asked) != std::string::npos; },
        10s));
    out = run.Output().substr(sent);
    const std::vector<std::string> errors = RecordsOfLevel(out, "ERROR");
    const std::vector<std::string> named = {
        "Failed to get [com.tarvex.zemData.fasc.prp.config] for dvs [dvs-sim-1]: bad0003",
        "Command : GetRavlinBrak(dvs-sim-1) | Expected reply : found | Reply : notFound"};
    EXPECT_EQ(errors.size(), named.size()) << ::testing::PrintToString(errors);
    for (const std::string& text : named)
        EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                [&](const std::string& e) { return e.find(text) != std::string::npos; }),
                  1)
            << text << "\n"
            << ::testing::PrintToString(errors);
    const std::vector<std::string> warnings = RecordsOfLevel(out, "WARNING");
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_NE(warnings[0].find("Lacp policy for dvs [dvs-sim-1] is not found."), std::string::npos)
        << warnings[0];
    // The agent takes the message's transport zones for its map of zones to switches: the VM NIC
    // attach of the document, walked after this one, still finds its switch.
    const std::string attach = std::string("attach op-attach-1 ") + kVif + " " + kLs + " " + kPendo;
    ASSERT_TRUE(Eventually([&] { return Trevd(run, attach).rfind("ok", 0) == 0; }, 30s)) << run.Output();
    const std::string attached = Trevd(run, "reply 60");
    EXPECT_EQ(attached.rfind("ok result=0 ", 0), 0u) << attached << run.Output();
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

// The stop's last sweep kills what is left in the host's mount namespace as the descriptor the
// run script holds names it, never as the file inside the sandbox says: that file rewritten to
// name another namespace (a process of the test's own sits in one) gets nothing there killed.
// The host script's stop reports its peers' ends without a job line of its own timers.
TEST_F(RunHostJourneysTest, TheStopSweepsOnlyTheHostsNamespaceAndReportsNoTimerJob) {
    char unshare[] = "unshare", mount[] = "--mount", sleep[] = "sleep", seconds[] = "300";
    char* argv[] = {unshare, mount, sleep, seconds, nullptr};
    pid_t other = -1;
    ASSERT_EQ(posix_spawnp(&other, "unshare", nullptr, nullptr, argv, environ), 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{other};
    std::string ns;
    const auto link = [](pid_t pid) {
        char text[64] = {};
        const std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
        const ssize_t n = readlink(path.c_str(), text, sizeof(text) - 1);
        return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
    };
    char self[64] = {};
    ASSERT_GT(readlink("/proc/self/ns/mnt", self, sizeof(self) - 1), 0);
    ASSERT_TRUE(Eventually([&] {
        ns = link(other);
        return !ns.empty() && ns != self;
    })) << "no namespace of its own";

    RunScript run(scratch_.Path("run-sweep.out"));
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.WaitFor(kBringUpDone, 60s)) << run.Output();
    { std::ofstream(run.Root() + "/run/tarvex/host-mnt-ns") << ns << "\n"; }
    EXPECT_EQ(run.Stop(), 0) << run.Output();
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "a process outside the host was killed";
    EXPECT_EQ(run.Output().find("Killed"), std::string::npos) << run.Output();
}

}  // namespace
