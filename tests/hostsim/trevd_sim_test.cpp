// zem-trevd-sim as a child process, driven through its control socket, with a TrevdHandler of
// the test's own as the agent on its opaque-network socket: orders go out as daemon requests and
// the agent's replies come back through "reply".
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>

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

// A stop while a "reply N" order waits for the agent's reply ends the wait and the program at
// once, not when the order's seconds have passed.
TEST(TrevdSimProgramTest, AStopEndsAWaitingReplyOrder) {
    test_support::TempDir dir("trevdsim-stop");
    const std::string control = dir.Path("trevd.ctl");
    test_support::ChildProcess sim;
    ASSERT_TRUE(sim.Start({std::string(ZEM_BINARY_DIR) + "/hostsim/trevd/zem-trevd-sim", "--socket",
                           dir.Path("trevd.sock"), "--control", control}));
    ASSERT_TRUE(Eventually([&] { return ::access(control.c_str(), F_OK) == 0; }));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", control.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const std::string order = "reply 60\n";
    ASSERT_EQ(::write(fd, order.data(), order.size()), static_cast<ssize_t>(order.size()));
    // The order has been read: the program waits in it.
    ASSERT_TRUE(Eventually([&] {
        int queued = -1;
        return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
    }));
    const auto stopped = std::chrono::steady_clock::now();
    sim.Stop(SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
    std::string answer;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
    ::close(fd);
    EXPECT_EQ(answer, "error stopped");
}

}  // namespace
}  // namespace zem::zema
