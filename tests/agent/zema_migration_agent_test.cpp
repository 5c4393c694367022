// "zema/migration" through ovs-appctl on the whole agent: the command's answers, and a braknic
// request in the sandbox's "/tmp/zem" that the task on the host-sync thread reads, records in
// the result file and, asked again after a success, recognises as done.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/property_tree/json_parser.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/agent/agent_constants.h"
#include "tests/agent/host_switch_sandbox.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace zem::agent_tests;
namespace pt = boost::property_tree;

class ZemaMigrationAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        sandbox = zem::test_support::MakeHostSwitchSandbox(&why);
        if (!sandbox) GTEST_SKIP() << why;
        if (zem::test_support::AppctlPath().empty()) GTEST_SKIP() << "no ovs-appctl";
        ASSERT_TRUE(sandbox->StartHost(ZEM_BINARY_DIR));
        ASSERT_GT(sandbox->AgentPid(10s), 0) << sandbox->Stdout();
        ASSERT_TRUE(sandbox->WaitForText("Finished setting up zemaApp", 60s)) << sandbox->Stdout();
    }
    void TearDown() override {
        if (!sandbox) return;
        sandbox->Signal(SIGTERM);
        sandbox->WaitExit(30s);
    }
    zem::test_support::AppctlResult Cli(const std::vector<std::string>& args) {
        return zem::test_support::RunAppctl(sandbox->Outside(kCliSocket), args, scratch.Path(""));
    }
    std::string Read(const std::string& path) const {
        std::ifstream in(sandbox->Outside(path));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::unique_ptr<zem::test_support::AgentSandbox> sandbox;
    zem::test_support::TempDir scratch{"migration-cli"};
};

TEST_F(ZemaMigrationAgent, CommandAnswersAndARequestIsRecordedThenRecognised) {
    using zem::test_support::StripReplyNewline;
    auto none = Cli({"zema/migration"});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(StripReplyNewline(none.out), "");
    auto bad = Cli({"zema/migration", "foo"});
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_NE(bad.err.find("Invalid command: zema/migration foo"), std::string::npos) << bad.err;

    // A request with its own id: the task on the host-sync thread reads it and records the run.
    const std::string request = "/tmp/zem/k2p_vnics_migration.json";
    const std::string result = "/tmp/zem/k2p_vnics_migration_result.txt";
    std::ofstream(sandbox->Outside(request))
        << R"({"request_id": "r-agent-1", "migrate_to_mirox": true, "host_switches": []})";
    auto run = Cli({"zema/migration", "brak_pnic", "vm_ports"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(StripReplyNewline(run.out), "scheduled task to prepare vms ports and migrate braks/pnics");
    ASSERT_TRUE(sandbox->WaitForText("VnicMigrationTask ended", 30s)) << sandbox->Stdout();
    pt::ptree tree;
    std::istringstream in(Read(result));
    pt::read_json(in, tree);
    EXPECT_EQ(tree.get<std::string>("request_id"), "r-agent-1");
    EXPECT_EQ(tree.get<std::string>("vms_request_id"), "");
    // No persisted configuration on this host: the run's failure is recorded.
    EXPECT_EQ(tree.get<std::string>("result").rfind("Failed; error messages:\n", 0), 0u)
        << tree.get<std::string>("result");

    // Recorded as a success, the same request is recognised and the result file left alone.
    pt::ptree done;
    done.put("request_id", "r-agent-1");
    done.put("vms_request_id", "");
    done.put("result", "Success");
    std::ostringstream out;
    pt::write_json(out, done);
    std::ofstream(sandbox->Outside(result)) << out.str();
    auto again = Cli({"zema/migration", "brak_pnic"});
    EXPECT_EQ(StripReplyNewline(again.out), "scheduled task to migrate braks/pnics");
    ASSERT_TRUE(
        sandbox->WaitForText("migration of request-id r-agent-1 has already finished successfully.", 30s));
    EXPECT_EQ(Read(result), out.str());
}

}  // namespace
