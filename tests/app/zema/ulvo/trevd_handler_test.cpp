// TrevdHandler against the simulated host daemon over a real Unix socket: the header checks as a
// table, the SmartNIC requests, the reply format, reconnects and the connection wait.
#include "app/zema/ulvo/trevd_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "tests/fixtures/recording_task.h"
#include "tests/fixtures/thread_state.h"
#include "tests/fixtures/ulvo_link.h"

namespace zem::zema {
namespace {

using hostsim::TrevdReply;
using hostsim::TrevdSim;
using test_support::Eventually;
using test_support::kBoundedWait;

struct HeaderCase {
    const char* name;
    uint32_t magic;
    uint32_t version;
    uint32_t opCode;
    uint32_t payloadSize;
    bool answered;
    uint32_t result;
};

class TrevdHeaderTest : public UlvoLinkTest {};

TEST_F(TrevdHeaderTest, EachHeaderGetsItsResultWithTheRequestHeaderEchoed) {
    StartLink();
    const HeaderCase cases[] = {
        {"magic 0", 0, 1, 1, 1010, false, 0},
        {"version 2", kOpaqueNetworkMagic, 2, 1, 0, true, kNetworkOpIpcVersionMismatched},
        {"op 14", kOpaqueNetworkMagic, 1, 14, 0, true, kNetworkOpNotSupported},
        {"op 0 no-op", kOpaqueNetworkMagic, 1, 0, 0, true, kNetworkOpSuccess},
        {"op 11 no-op", kOpaqueNetworkMagic, 1, 11, 4, true, kNetworkOpSuccess},
        {"op 12 short", kOpaqueNetworkMagic, 1, 12, 335, true, kNetworkOpFailure},
        {"op 12 no failover yet", kOpaqueNetworkMagic, 1, 12, 336, true, kNetworkOpNotSupported},
        {"op 13 short", kOpaqueNetworkMagic, 1, 13, 47, true, kNetworkOpFailure},
        {"op 13 no uplink update yet", kOpaqueNetworkMagic, 1, 13, 48, true, kNetworkOpNotSupported},
        {"detach without payload", kOpaqueNetworkMagic, 1, 2, 0, true, kNetworkOpFailure},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        OpaqueNetworkMsg header = TrevdSim::MakeHeader(c.name, c.opCode, c.payloadSize);
        header.magic = c.magic;
        header.version = c.version;
        const uint8_t reserved[8] = {1, 2, 3, 4, 5, 6, 7, 0xfe};
        std::memcpy(header.reserved, reserved, sizeof(reserved));
        header.result = 77;
        ASSERT_TRUE(sim_->Send(header, std::vector<uint8_t>(c.payloadSize, 0)));
        if (!c.answered) {
            // Nothing comes back: the next reply belongs to a probe sent after it.
            OpaqueNetworkMsg probe = TrevdSim::MakeHeader("probe", 14, 0);
            TrevdReply reply = Ask(probe, {});
            EXPECT_STREQ(reply.header.opId, "probe");
            continue;
        }
        TrevdReply reply;
        ASSERT_TRUE(sim_->NextReply(reply, kBoundedWait));
        EXPECT_STREQ(reply.header.opId, c.name);
        EXPECT_EQ(reply.header.result, c.result);
        EXPECT_EQ(reply.header.magic, c.magic);
        EXPECT_EQ(reply.header.version, c.version);
        EXPECT_EQ(reply.header.opCode, c.opCode);
        EXPECT_EQ(0, std::memcmp(reply.header.reserved, reserved, sizeof(reserved)));
        if (c.opCode == 2) {
            EXPECT_EQ(reply.Text(), "missing payload in a vif request");
            EXPECT_EQ(reply.header.payloadSize, reply.Text().size() + 1);
        } else {
            EXPECT_EQ(reply.header.payloadSize, 0u);
        }
    }
}

TEST_F(TrevdHeaderTest, FailoverAndUplinkUpdateReachHostConfigurationWithTheirTexts) {
    std::vector<std::string> seen;
    std::string uplink;
    bool uplinkOk = false;
    Slots().processFailOverEvent = [&](const std::string& dvs, const std::string& failed,
                                       const std::string& active, const std::string& extra,
                                       const std::string& opId, std::string& error) {
        seen = {dvs, failed, active, extra, opId};
        error = "no standby DPU";
        return false;
    };
    Slots().processUplinkUpdateEvent = [&](const std::string& text, const std::string&) {
        uplink = text;
        return uplinkOk;
    };
    StartLink();
    std::vector<uint8_t> payload(336, 0);
    auto put = [&payload](size_t at, const char* text) {
        std::memcpy(payload.data() + at, text, std::strlen(text));
    };
    put(0, "dvs-9");
    put(48, "dpu-a");
    put(176, "dpu-b");
    put(304, "x");
    TrevdReply reply = Ask(TrevdSim::MakeHeader("fo-1", 12, 336), payload);
    EXPECT_EQ(seen, (std::vector<std::string>{"dvs-9", "dpu-a", "dpu-b", "x", "fo-1"}));
    EXPECT_EQ(reply.header.result, kNetworkOpFailure);
    EXPECT_EQ(reply.Text(), "no standby DPU");

    std::vector<uint8_t> up(48, 0);
    std::memcpy(up.data(), "uplink1", 7);
    reply = Ask(TrevdSim::MakeHeader("up-1", 13, 48), up);
    EXPECT_EQ(uplink, "uplink1");
    EXPECT_EQ(reply.header.result, kNetworkOpFailure);
    uplinkOk = true;
    reply = Ask(TrevdSim::MakeHeader("up-2", 13, 48), up);
    EXPECT_EQ(reply.header.result, kNetworkOpSuccess);
    EXPECT_EQ(reply.header.payloadSize, 0u);
}

TEST_F(TrevdHeaderTest, OversizedPayloadDropsTheConnectionAndTheAgentComesBack) {
    StartLink();
    ASSERT_TRUE(sim_->Send(TrevdSim::MakeHeader("huge", 1, 0xffffffffu), {}));
    ASSERT_TRUE(sim_->WaitConnections(2, kBoundedWait));
    TrevdReply reply = Ask(TrevdSim::MakeHeader("after", 14, 0), {});
    EXPECT_STREQ(reply.header.opId, "after");
}

class TrevdConnectionTest : public UlvoLinkTest {};

TEST_F(TrevdConnectionTest, DaemonClosingMidFrameIsFollowedByAnImmediateReconnect) {
    StartLink();
    const OpaqueNetworkMsg header = TrevdSim::MakeHeader("half", 14, 0);
    ASSERT_TRUE(sim_->SendRaw(&header, 100));
    sim_->CloseConnection();
    ASSERT_TRUE(sim_->WaitConnections(2, kBoundedWait));
    EXPECT_EQ(clock_.CountSleeps(3000000), 0u);
    TrevdReply reply = Ask(TrevdSim::MakeHeader("whole", 14, 0), {});
    EXPECT_STREQ(reply.header.opId, "whole");
}

TEST_F(TrevdConnectionTest, AbsentDaemonIsRetriedEvery3sOr100msWhileACallerWaits) {
    StartLink();
    sim_->Vanish();
    ASSERT_TRUE(Eventually([&] { return clock_.CountSleeps(3000000) >= 2; }));
    EXPECT_EQ(clock_.CountSleeps(100000), 0u);
    auto waiter = std::async(std::launch::async, [&] { handler_->WaitForTrevdConnection(30); });
    ASSERT_TRUE(Eventually([&] { return clock_.CountSleeps(100000) >= 2; }));
    ASSERT_TRUE(sim_->Listen());
    ASSERT_TRUE(test_support::Ready(waiter));
    EXPECT_GE(handler_->SocketFd(), 0);
    ASSERT_TRUE(sim_->WaitConnections(2, kBoundedWait));
    TrevdReply reply = Ask(TrevdSim::MakeHeader("back", 14, 0), {});
    EXPECT_STREQ(reply.header.opId, "back");
}

// A daemon that sends part of a header and then neither sends nor closes: the connection is
// dropped once the rest is overdue and made again, and the link goes on.
TEST_F(TrevdConnectionTest, DaemonStalledMidFrameIsDroppedOnceTheRestIsOverdue) {
    TrevdHandlerOptions options = Options();
    options.frameRestSeconds = 1;
    StartLink(options);
    const OpaqueNetworkMsg header = TrevdSim::MakeHeader("half", 14, 0);
    ASSERT_TRUE(sim_->SendRaw(&header, sizeof(header) / 2));
    ASSERT_TRUE(sim_->WaitConnections(2, kBoundedWait));
    TrevdReply reply = Ask(TrevdSim::MakeHeader("whole", 14, 0), {});
    EXPECT_STREQ(reply.header.opId, "whole");
}

// While the daemon stalls mid-frame (its frame deadline far away), a handler's reply still goes
// out, and a stop request or the shutdown (`end`) ends the link within the bound.
class TrevdStallTest : public UlvoLinkTest {
  protected:
    void StallMidFrameThenEnd(const std::function<void()>& end) {
        test_support::Latch release;
        std::atomic<int> inside{0};
        FillWorkingPeers();
        HoldAttaches(release, inside);
        StartLink();
        ASSERT_TRUE(
            sim_->SendRequest("held", kOpAttachPort, TrevdSim::VifPayload("vif-1", "ls-1", "/vm/a.cfg")));
        ASSERT_TRUE(Eventually([&] { return inside.load() == 1; }));
        const OpaqueNetworkMsg header = TrevdSim::MakeHeader("half", 14, 0);
        ASSERT_TRUE(sim_->SendRaw(&header, sizeof(header) / 2));
        release.Open();
        TrevdReply reply;
        ASSERT_TRUE(sim_->NextReply(reply, kBoundedWait)) << "the reply waited for the stalled frame";
        EXPECT_STREQ(reply.header.opId, "held");
        end();
        auto joined = std::async(std::launch::async, [&] { handler_->Join(); });
        ASSERT_TRUE(test_support::Ready(joined)) << "the link did not end while the daemon stalled";
        EXPECT_EQ(handler_->PoolSize(), 0u);
        EXPECT_EQ(handler_->SocketFd(), -1);
    }
};

TEST_F(TrevdStallTest, StopRequestEndsTheLinkWhileTheDaemonStallsMidFrame) {
    StallMidFrameThenEnd([&] { handler_->Stop(); });
    EXPECT_FALSE(Util::IsShuttingDown());
}

TEST_F(TrevdStallTest, ShutdownEndsTheLinkWhileTheDaemonStallsMidFrame) {
    StallMidFrameThenEnd([] { Util::CloseShutdownPipe(); });
}

// The thread can be started again after a stop: a new connection, a new first handler, and the
// link answers.
TEST_F(TrevdConnectionTest, AStoppedLinkStartsAgain) {
    StartLink();
    EXPECT_THROW(handler_->Start(), Exception);
    handler_->Stop();
    handler_->Join();
    EXPECT_EQ(handler_->PoolSize(), 0u);
    handler_->Start();
    ASSERT_TRUE(sim_->WaitConnections(2, kBoundedWait));
    ASSERT_TRUE(Eventually([&] { return handler_->FreeCount() == 1; }));
    TrevdReply reply = Ask(TrevdSim::MakeHeader("again", 14, 0), {});
    EXPECT_STREQ(reply.header.opId, "again");
}

// A handler object destroyed while its thread runs (a process-wide one at exit) stops and joins
// it first.
TEST_F(TrevdConnectionTest, DestroyingARunningLinkStopsAndJoinsIt) {
    StartLink();
    auto destroyed = std::async(std::launch::async, [&] { handler_.reset(); });
    ASSERT_TRUE(test_support::Ready(destroyed));
    EXPECT_TRUE(Eventually([&] { return !sim_->Connected(); }));
}

TEST_F(TrevdConnectionTest, ShutdownStopsEveryHandlerAndClosesTheSocket) {
    StartLink();
    Util::CloseShutdownPipe();
    handler_->Join();
    EXPECT_EQ(handler_->PoolSize(), 0u);
    EXPECT_EQ(handler_->SocketFd(), -1);
    EXPECT_TRUE(Eventually([&] { return !sim_->Connected(); }));
    handler_.reset();
}

// Whether a VIF handler thread of this process is blocked writing (a reply the daemon does not
// take: the write waits for room in poll).
bool AHandlerWaitsInAWrite() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        if (name != "zema:Handler" && name != "zema:HdlrRdy") continue;
        if (test_support::BlockedIn(static_cast<pid_t>(std::stol(task.path().filename().string())),
                                    {SYS_write, SYS_sendto, SYS_sendmsg, SYS_poll, SYS_ppoll}))
            return true;
    }
    return false;
}

// The daemon takes no more replies: the handlers' replies fill the connection, one waits in its
// write and the others wait for socketLock behind it, each for its own send time-out (10 s). The
// stop shuts the connection down before it joins the handlers, so those replies fail at once:
// the stop ends well within one send time-out, which even a single reply would wait out.
TEST_F(TrevdConnectionTest, TheStopEndsRepliesThatTheDaemonDoesNotTake) {
    constexpr auto kOneSendTimeOut = std::chrono::seconds(10);
    StartLink();
    sim_->HoldReplies(true);
    const bool waiting = Eventually(
        [&] {
            for (int i = 0; i < 50; ++i) sim_->Send(TrevdSim::MakeHeader("unread", kOpDetachPort, 0), {});
            return Eventually(AHandlerWaitsInAWrite, std::chrono::milliseconds(200));
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(waiting) << "no reply waited for the daemon";
    handler_->Stop();
    auto joined = std::async(std::launch::async, [&] { handler_->Join(); });
    EXPECT_TRUE(test_support::Ready(joined, kOneSendTimeOut / 4))
        << "the stop waited for replies the daemon does not take";
    sim_->HoldReplies(false);
    ASSERT_TRUE(test_support::Ready(joined, kOneSendTimeOut * 4)) << "the stop did not end";
    EXPECT_EQ(handler_->PoolSize(), 0u);
    EXPECT_EQ(handler_->SocketFd(), -1);
}

}  // namespace
}  // namespace zem::zema
