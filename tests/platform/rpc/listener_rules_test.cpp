// The rules of a listener against what another local user can hold: connections that read no
// frame or hold a frame's rest back are closed at their deadlines, at the bound the connection
// idle longest of the user holding the most makes room, and an accept that fails for want of
// descriptors pauses instead of spinning. The rules' own table on handed-in time, then over
// real loopback TCP connections on the manual clock, with the holder a child process of
// another user.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fcntl.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/impl/core.h"
#include "platform/rpc/impl/listener_rules.h"
#include "platform/rpc/timer_factory_scheduler.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/runtime/platform_log.h"
#include "tests/fixtures/connection_holder.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/sanitizer.h"
#include "tests/platform/rpc/rpc_test_support.h"

namespace zem::rpc::testing {
namespace {

using impl::AcceptBackoff;
using impl::ListenerRules;
using std::chrono::seconds;
using test_support::Eventually;
using test_support::Ready;
using Verdict = ListenerRules::Verdict;

constexpr long kRoot = 0;
constexpr long kOther = 65534;

TEST(ListenerRulesTable, AdmissionsAtTheBoundAndTheUsersShare) {
    struct Step {
        const char* what;
        long user;
        Verdict verdict;
        uint64_t evict;  // the connection closed to make room
    };
    // Bound 4: another user holds 2 at most; the own user (root) passes the bound by 4 when no
    // other user has a connection to give.
    ListenerRules rules(4, kRoot);
    const Step steps[] = {
        {"another user's first", kOther, Verdict::kTaken, 0},
        {"its second", kOther, Verdict::kTaken, 0},
        {"its third: its own idlest makes room", kOther, Verdict::kTakenEvict, 1},
        {"root's first", kRoot, Verdict::kTaken, 0},
        {"root's second, at the bound", kRoot, Verdict::kTaken, 0},
        {"root's third: the other user's idlest makes room", kRoot, Verdict::kTakenEvict, 2},
        {"a third user: the other holds too few to give, root's are not given", 1000, Verdict::kFull, 0},
    };
    uint64_t id = 1;
    auto now = seconds(0);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        now += seconds(1);
        const auto a = rules.Admit(id, s.user, now);
        EXPECT_EQ(a.verdict, s.verdict);
        EXPECT_EQ(a.evict, s.evict);
        // Every connection reads its first frame, so that only idleness tells them apart.
        rules.Read(id, now, 1, false, 0);
        ++id;
    }
    // A call open on the other user's one: it does not make room; root takes its headroom.
    rules.Read(3, now, 2, false, 1);
    EXPECT_EQ(rules.Admit(100, kRoot, now).verdict, Verdict::kTaken);
    EXPECT_EQ(rules.size(), 5u);
    // A user at its share with a call open on each is refused, though there is room.
    ListenerRules fresh(4, kRoot);
    fresh.Admit(1, kOther, now);
    fresh.Admit(2, kOther, now);
    fresh.Read(1, now, 1, false, 1);
    fresh.Read(2, now, 1, false, 1);
    EXPECT_EQ(fresh.Admit(3, kOther, now).verdict, Verdict::kUserShare);
    EXPECT_EQ(fresh.Admit(4, kRoot, now).verdict, Verdict::kTaken);
}

TEST(ListenerRulesTable, DeadlinesOfTheFirstFrameAndOfAFramesRest) {
    ListenerRules rules(8, kRoot);
    const auto t0 = seconds(100);
    rules.Admit(1, kOther, t0);  // silent
    rules.Admit(2, kOther, t0);  // a frame's header alone, then nothing
    rules.Admit(3, kOther, t0);  // frames go on whole
    rules.Admit(4, kOther, t0);  // frames whose rest keeps coming, each completed in time
    rules.Read(2, t0 + seconds(1), 0, true, 0);
    rules.Read(3, t0 + seconds(1), 1, false, 0);
    rules.Read(4, t0 + seconds(1), 1, true, 0);
    EXPECT_TRUE(rules.TakeExpired(t0 + seconds(4)).empty());
    auto expired = rules.TakeExpired(t0 + ListenerRules::kFirstFrameDeadline);
    ASSERT_EQ(expired.size(), 2u);
    EXPECT_EQ(expired[0].id, 1u);
    EXPECT_EQ(expired[1].id, 2u);
    EXPECT_EQ(expired[0].why, ListenerRules::Expiry::kNoFirstFrame);
    // Connection 4 completes a frame every 20 s and starts the next at once: each frame's
    // deadline runs from its own first byte, and one that takes longer is cut.
    rules.Read(4, t0 + seconds(21), 2, true, 0);
    rules.Read(4, t0 + seconds(41), 3, true, 0);
    EXPECT_TRUE(rules.TakeExpired(t0 + seconds(70)).empty());
    rules.Read(4, t0 + seconds(71), 3, true, 0);  // more of the same frame: no new deadline
    expired = rules.TakeExpired(t0 + seconds(71));
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].id, 4u);
    EXPECT_EQ(expired[0].why, ListenerRules::Expiry::kFrameRest);
    EXPECT_EQ(rules.size(), 1u);
}

TEST(ListenerRulesTable, AcceptBackoffGrowsToASecondAndLogsOncePerInterval) {
    AcceptBackoff backoff;
    std::chrono::nanoseconds now{0};
    std::vector<long long> pauses;
    int lines = 0;
    uint64_t counted = 0;
    for (int i = 0; i < 100; ++i) {
        const auto step = backoff.Failed(now);
        pauses.push_back(step.pause.count());
        if (step.log) ++lines, counted += step.failed;
        now += step.pause;
    }
    EXPECT_EQ(pauses[0], 10);
    EXPECT_EQ(pauses[1], 20);
    EXPECT_EQ(pauses.back(), 1000);
    EXPECT_LE(lines, 1 + static_cast<int>(now / AcceptBackoff::kLogInterval));
    EXPECT_LE(counted, 100u);
    backoff.Succeeded();
    EXPECT_EQ(backoff.Failed(now).pause.count(), 10);
}

// A server and a root client of this process on the manual clock.
class ListenerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        handles_.clear();
        client_.Shutdown();
        server_.Shutdown();
        io_.Stop();
    }
    net::Endpoint Serve(uint32_t bound) {
        RpcConnectionOptions options;
        options.max_connections = bound;
        auto builder = server_.NewServerBuilder();
        builder->AddListeningEndpoint(net::Endpoint("tcp://127.0.0.1:0"), {}, options)
            .RegisterService(&service_);
        handles_.push_back(builder->BuildStarted());
        return handles_.back() ? handles_.back()->listening_endpoints().at(0) : net::Endpoint("");
    }
    // A new connection of the root client and one Echo call on it: whether it was answered.
    bool CallOnce(const net::Endpoint& ep) {
        auto done = std::make_shared<
            std::promise<std::pair<std::shared_ptr<Connection>, std::shared_ptr<RpcChannel>>>>();
        client_.transport().Dial(
            ep, {}, {},
            [this, ep, done](const boost::system::error_code& ec, const std::shared_ptr<Connection>& c) {
                if (ec) return done->set_value({});
                client_.channel_factory()
                    .CreateChannel(ep, "test.Echo", c)
                    ->Open(
                        [done, c](const boost::system::error_code& e, const std::shared_ptr<RpcChannel>& ch) {
                            done->set_value({c, e ? nullptr : ch});
                        });
            });
        auto f = done->get_future();
        if (!Ready(f)) return false;
        auto [conn, channel] = f.get();
        if (!channel) return false;
        auto consumer = std::make_shared<RecordingConsumer>();
        auto call = channel->NewCall(service_.method("Echo"));
        call->Start(TestContext(), consumer);
        call->SendLast(array_view(std::string("ping")), AppStatus());
        const bool ok = consumer->WaitFinal() == std::vector<std::string>{"prepare", "next:ping", "final:0"};
        conn->Close(CLOSE_REASON_LOCAL_CLOSE);
        return ok;
    }

    ManualTimerFactory clock_;
    TimerFactoryScheduler scheduler_{clock_};
    IoThreads io_;
    RpcProvider server_{io_.io(), &scheduler_};
    RpcProvider client_{io_.io(), &scheduler_};
    TestService service_;
    std::vector<std::unique_ptr<Server>> handles_;
};

// Another user holds ten more connections than the bound, in every state a connection can be
// left in, and opens a new one for each that is closed; over ten minutes a root caller that
// connects every 5 s is served every time.
TEST_F(ListenerTest, AnotherUserHoldingPastTheBoundInEveryStateNeverShutsRootOut) {
    ASSERT_EQ(::geteuid(), 0u) << "the holder is another user";
    constexpr uint32_t kBound = 8;
    const net::Endpoint ep = Serve(kBound);
    ASSERT_TRUE(ep.valid());
    const std::string hello = wire::EncodeFrame(wire::FrameType::kHello, 0, 0, wire::EncodeHello({}));
    wire::Open open;
    open.service = "test.Echo";
    const std::string opened =
        hello + wire::EncodeFrame(wire::FrameType::kOpen, 1, 0, wire::EncodeOpen(open));
    const std::string request = wire::EncodeFrame(wire::FrameType::kRequest, 1, 1, std::string(4096, 'r'));
    test_support::ConnectionHolder holder(
        ep.port(), 65534, kBound + 10,
        {"", hello, opened, opened + request.substr(0, 100), request.substr(0, 16)});
    ASSERT_TRUE(holder.started());
    // The holder, a real process, fills what it may before the first call.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int served = 0, calls = 0;
    for (int s = 0; s < 600; s += 5) {
        for (int i = 0; i < 5; ++i) clock_.Advance(seconds(1));
        ++calls;
        if (CallOnce(ep))
            ++served;
        else
            ADD_FAILURE() << "the call at " << s << " s was not served";
    }
    EXPECT_EQ(served, calls);
}

// A peer that sends a frame's header alone (after its HELLO) and holds the rest back is closed
// 30 s after that header came, whatever frames it completed before; until then it stays.
TEST_F(ListenerTest, AFrameWhoseHeaderCameAloneIsClosedAtItsDeadline) {
    const net::Endpoint ep = Serve(64);
    LogLines lines("1 whose frame's rest did not come within 30 s");
    RawWirePeer peer(ep.port());
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.Send(wire::FrameType::kHello, 0, 0, wire::EncodeHello({})));
    wire::Header header;
    std::string payload;
    ASSERT_TRUE(peer.Read(&header, &payload));  // the server's HELLO
    const std::string frame = wire::EncodeFrame(wire::FrameType::kRequest, 1, 1, std::string(100, 'r'));
    ASSERT_TRUE(peer.SendBytes(frame.substr(0, wire::kHeaderSize)));
    // The header has been read once a sweep has seen it: step a second at a time.
    for (int i = 0; i < 25; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        clock_.Advance(seconds(1));
    }
    EXPECT_TRUE(lines.lines().empty()) << lines.lines().front();
    ASSERT_TRUE(Eventually([&] {
        clock_.Advance(seconds(1));
        return !lines.lines().empty();
    })) << "the connection was never closed";
    EXPECT_FALSE(peer.Read(&header, &payload)) << "the stream did not end";
}

// Descriptors run out: the accept pauses, growing to a second, with a line at most every 10 s,
// and the listener serves again once descriptors come back.
TEST_F(ListenerTest, AnAcceptOutOfDescriptorsPausesWithBoundedLinesAndServesAgain) {
#if defined(ZEM_UNDER_SANITIZER)
    // The sanitizers' runtime needs descriptors of its own (UBSan reads a vtable's memory through
    // a pipe): at the limit it reports a valid object as broken.
    GTEST_SKIP() << "an open-file limit does not work under the sanitizers";
#endif
    const net::Endpoint ep = Serve(64);
    ASSERT_TRUE(ep.valid());
    LogLines lines("accept on " + ep.text());
    // Served first, so that every thread of the loop has started while there are descriptors.
    ASSERT_TRUE(CallOnce(ep));
    // The peers' sockets first, while there are descriptors; they connect once none are left.
    std::vector<int> peers;
    for (int i = 0; i < 4; ++i) peers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ep.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : peers) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // A minute of the clock, a pause at a time.
    for (int i = 0; i < 600; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock_.Advance(std::chrono::milliseconds(100));
    }
    const size_t seen = lines.lines().size();
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_GE(seen, 1u);
    EXPECT_LE(seen, 7u) << lines.lines().back();
    // Descriptors back: after the pause the waiting peers are taken, and a new caller is served.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock_.Advance(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(CallOnce(ep));
    const std::string hello = wire::EncodeFrame(wire::FrameType::kHello, 0, 0, wire::EncodeHello({}));
    for (int fd : peers) {
        EXPECT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 1) << "no answer to a peer that waited";
        ::close(fd);
    }
}

}  // namespace
}  // namespace zem::rpc::testing
