// zem-trevd-sim as a child process, driven through its control socket, with a TrevdHandler of
// the test's own as the agent on its opaque-network socket: orders go out as daemon requests and
// the agent's replies come back through "reply".
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/zema/ulvo/trevd_handler.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "framework/util/shutdown_pipe.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/ulvo_test_clock.h"
#include "tests/fixtures/zemda_support.h"

namespace zem::zema {
namespace {

using test_support::Eventually;
using test_support::HelperControl;

TEST(TrevdSimProgramTest, ControlOrdersReachTheAgentAndItsRepliesComeBack) {
    test_support::TempDir dir("trevdsim");
    const std::string socket = dir.Path("trevd.sock");
    const std::string control = dir.Path("trevd.ctl");
    test_support::ChildProcess sim;
    ASSERT_TRUE(sim.Start({std::string(ZEM_BINARY_DIR) + "/hostsim/trevd/zem-trevd-sim", "--socket", socket,
                           "--control", control, "--log", dir.Path("trevd.log")}));
    ASSERT_TRUE(Eventually([&] { return ::access(control.c_str(), F_OK) == 0; }));

    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
    Slots() = UlvoSlots();
    Slots().isZemaLumoReady = [] { return true; };
    test_support::UlvoTestClock clock;
    TrevdHandlerOptions options;
    options.socketPath = socket;
    options.startResync = false;
    options.startVifDvport = false;
    options.clock = &clock;
    TrevdHandler handler(options);
    handler.Start();
    ASSERT_TRUE(Eventually([&] { return HelperControl(control, "connections") == "ok 1"; }));

    EXPECT_EQ(HelperControl(control, "send op-1 3 0"), "ok");
    EXPECT_EQ(HelperControl(control, "reply"), "ok result=0 size=0 opcode=3 opid=op-1 text=");
    EXPECT_EQ(HelperControl(control, "send op-2 1 0 13742 2"), "ok");
    EXPECT_EQ(HelperControl(control, "reply"), "ok result=3 size=0 opcode=1 opid=op-2 text=");
    EXPECT_EQ(HelperControl(control, "attach op-3 vif-1 ls-1 /vm/a.cfg"), "ok");
    const std::string reply = HelperControl(control, "reply");
    EXPECT_EQ(reply.rfind("ok result=1 size=", 0), 0u) << reply;
    EXPECT_NE(reply.find("opcode=1 opid=op-3 text=Failed to send VIF RPC request."), std::string::npos)
        << reply;
    EXPECT_EQ(HelperControl(control, "bogus"), "error unknown command");

    Util::CloseShutdownPipe();
    handler.Join();
    Slots() = UlvoSlots();
}

}  // namespace
}  // namespace zem::zema
