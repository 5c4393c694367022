// What a server keeps of the memory its peers make it allocate: the large buffers every
// connection of the process keeps stay within one budget, go back once a connection is idle
// (on the manual clock) and when it closes; a peer that reads no answers stops being read, and
// another user's connections hold no more than the process's memory budget. Over real loopback
// TCP connections, each dialled on its own as separate peers would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/impl/core.h"
#include "platform/rpc/impl/memory_budget.h"
#include "platform/rpc/timer_factory_scheduler.h"
#include "platform/rpc/wire/out_frame.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/runtime/platform_log.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/manual_clock.h"
#include "tests/platform/rpc/rpc_test_support.h"

namespace zem::rpc::testing {
namespace {

using impl::ConnImpl;
using impl::MemoryBudget;
using test_support::Eventually;
using test_support::Ready;
using wire::FrameType;
using wire::KeptMemory;
constexpr size_t kMiB = 1u << 20;

// A peer over loopback TCP with small socket buffers that sends without blocking, so that
// what it gets sent stops soon after the server stops reading. Plain system calls only: a
// child process forked from the test uses it too.
class TightPeer {
  public:
    explicit TightPeer(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        const int small = 64 << 10;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::fcntl(fd_, F_SETFL, O_NONBLOCK) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TightPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    TightPeer(const TightPeer&) = delete;
    TightPeer& operator=(const TightPeer&) = delete;
    bool ok() const { return fd_ >= 0; }

    // Sends what the socket takes now of bytes past *sent; true once all of it has gone.
    bool Push(const std::string& bytes, size_t* sent) {
        while (*sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + *sent, bytes.size() - *sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            *sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Pushes for up to `for_ms` while the server takes it; true when all went.
    bool PushFor(const std::string& bytes, size_t* sent, int for_ms) {
        for (int waited = 0; !Push(bytes, sent); waited += 10) {
            if (waited >= for_ms) return false;
            ::poll(nullptr, 0, 10);
        }
        return true;
    }
    // Reads what has come and counts the FINAL frames in it; false at the end of the stream.
    bool Pull() {
        char chunk[64 << 10];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            in_.append(chunk, static_cast<size_t>(n));
            while (in_.size() >= wire::kHeaderSize) {
                const size_t length = (size_t{uint8_t(in_[0])} << 24) | (size_t{uint8_t(in_[1])} << 16) |
                                      (size_t{uint8_t(in_[2])} << 8) | uint8_t(in_[3]);
                if (in_.size() < 4 + length) break;
                if (static_cast<FrameType>(in_[4]) == FrameType::kFinal) ++finals_;
                in_.erase(0, 4 + length);
            }
        }
    }
    size_t finals() const { return finals_; }
    // HELLO and the opening of channel 1 to "test.Echo".
    static std::string Greeting() {
        wire::Open open;
        open.service = "test.Echo";
        return wire::EncodeFrame(FrameType::kHello, 0, 0, wire::EncodeHello({})) +
               wire::EncodeFrame(FrameType::kOpen, 1, 0, wire::EncodeOpen(open));
    }
    // `count` Echo calls of `bytes` bytes each on channel 1 from call id 1.
    static std::string EchoCalls(int count, size_t bytes) {
        std::string calls;
        const std::string request(bytes, 'e');
        for (uint32_t id = 1; id <= static_cast<uint32_t>(count); ++id)
            calls += wire::EncodeFrame(FrameType::kCallStart, 1, id, "Echo") +
                     wire::EncodeFrame(FrameType::kRequest, 1, id, request) +
                     wire::EncodeFrame(FrameType::kRequestEnd, 1, id, wire::EncodeStatus(0, ""));
        return calls;
    }

  private:
    int fd_ = -1;
    std::string in_;
    size_t finals_ = 0;
};

// The size of the one response of a call and its final status.
class SizeConsumer : public MessageConsumer {
  public:
    Status Prepare(const BaseContext&) override { return Status::Ok(); }
    Status Next(const array_view& payload) override {
        bytes_ = payload.size();
        return Status::Ok();
    }
    Status RemoteStatus(const Status&) override { return Status::Ok(); }
    Status CallStatus(const Status& s) override {
        done_.set_value(s.code());
        return Status::Ok();
    }
    // The final status code once it came (-2 after 10 s), and the response's size.
    int Wait() {
        auto f = done_.get_future();
        return Ready(f) ? f.get() : -2;
    }
    size_t bytes() const { return bytes_; }

  private:
    std::promise<int> done_;
    size_t bytes_ = 0;
};

// A server and a client transport of this process, both on the manual clock.
class KeptMemoryTest : public ::testing::Test {
  protected:
    void TearDown() override {
        handles_.clear();
        client_.Shutdown();
        server_.Shutdown();
        io_.Stop();
    }

    // Serves "test.Echo" on a loopback port of its own with these options.
    net::Endpoint Serve(const RpcConnectionOptions& options = {}) {
        auto builder = server_.NewServerBuilder();
        builder->AddListeningEndpoint(net::Endpoint("tcp://127.0.0.1:0"), {}, options)
            .RegisterService(&service_);
        handles_.push_back(builder->BuildStarted());
        if (!handles_.back()) return net::Endpoint("");
        return handles_.back()->listening_endpoints().at(0);
    }

    struct Peer {
        std::shared_ptr<Connection> conn;
        std::shared_ptr<RpcChannel> channel;
    };
    // A connection of its own to ep and an open channel on it; an empty channel when the
    // connection or the channel failed (within 10 s).
    Peer Connect(const net::Endpoint& ep) {
        std::promise<Peer> done;
        client_.transport().Dial(
            ep, {}, {}, [&](const boost::system::error_code& ec, const std::shared_ptr<Connection>& c) {
                if (ec) return done.set_value(Peer{});
                client_.channel_factory()
                    .CreateChannel(ep, "test.Echo", c)
                    ->Open([&, c](const boost::system::error_code&, const std::shared_ptr<RpcChannel>& ch) {
                        done.set_value(Peer{c, ch});
                    });
            });
        auto f = done.get_future();
        return Ready(f) ? f.get() : Peer{};
    }

    // Sends `calls` (Echo calls, more than the kernel's buffers take: the server's receive
    // buffer grows to 32 MiB) for 2 s, reading nothing: false when they all went, the server
    // having read every one.
    static bool HeldBack(TightPeer& peer, const std::string& calls, size_t* sent) {
        return peer.ok() && !peer.PushFor(calls, sent, 2000);
    }

    // One Echo call of `bytes` bytes, waited for: true when its answer came back whole.
    bool Echo(const Peer& peer, size_t bytes) {
        auto consumer = std::make_shared<SizeConsumer>();
        auto call = peer.channel->NewCall(service_.method("Echo"));
        call->Start(TestContext(), consumer);
        call->SendLast(array_view(std::string(bytes, 'e')), AppStatus());
        return consumer->Wait() == 0 && consumer->bytes() == bytes;
    }

    ManualTimerFactory clock_;
    TimerFactoryScheduler scheduler_{clock_};
    IoThreads io_;
    RpcProvider server_{io_.io(), &scheduler_};
    RpcProvider client_{io_.io(), &scheduler_};
    TestService service_;
    std::vector<std::unique_ptr<Server>> handles_;
};

TEST_F(KeptMemoryTest, TwentyConnectionsOfOneLargeCallKeepWithinTheBudgetAndGiveItBackIdle) {
    // 15 MiB frames are kept in the pools only; 1 MiB ones also as receive room.
    struct Case {
        const char* name;
        size_t bytes;
    } cases[] = {{"15 MiB calls", 15u << 20}, {"1 MiB calls", 1u << 20}};
    const net::Endpoint ep = Serve();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Peer> peers;
        for (int i = 0; i < 20; ++i) {
            peers.push_back(Connect(ep));
            ASSERT_TRUE(peers.back().channel);
        }
        for (const auto& p : peers) {
            ASSERT_TRUE(Echo(p, c.bytes));
            EXPECT_LE(KeptMemory::bytes(), size_t{32} << 20);
        }
        EXPECT_GT(KeptMemory::bytes(), 0u);  // the first connections keep theirs for their next call
        // Idle: every connection that has had a large buffer looks again after the idle time
        // and gives back what it keeps, both the server's and the client's.
        EXPECT_TRUE(test_support::StepEachArmedUntil(clock_, impl::ConnImpl::kIdleGiveBack,
                                                     [] { return KeptMemory::bytes() == 0; }))
            << KeptMemory::bytes() << " bytes kept";
        // Each connection reads and writes on after that, a large call too.
        for (const auto& p : peers) EXPECT_TRUE(Echo(p, 100));
        EXPECT_TRUE(Echo(peers.front(), c.bytes));
        for (auto& p : peers) p.conn->Close(CLOSE_REASON_LOCAL_CLOSE);
        // Closed, they keep nothing, though this test still holds them.
        EXPECT_TRUE(Eventually([] { return KeptMemory::bytes() == 0; }))
            << KeptMemory::bytes() << " bytes kept";
    }
}

TEST_F(KeptMemoryTest, AClosedConnectionGivesBackWhatItKeptWhileItIsStillHeld) {
    const net::Endpoint ep = Serve();
    Peer peer = Connect(ep);
    ASSERT_TRUE(peer.channel);
    ASSERT_TRUE(Echo(peer, 1u << 20));
    ASSERT_GT(KeptMemory::bytes(), 0u);
    // The client's side is held here, as a connection manager holds its connection.
    peer.conn->Close(CLOSE_REASON_LOCAL_CLOSE);
    EXPECT_TRUE(Eventually([] { return KeptMemory::bytes() == 0; })) << KeptMemory::bytes() << " bytes kept";
    EXPECT_FALSE(peer.conn->IsOpen());
}

// The most the server counts for one user over a while of real time (the calls it has read
// are answered meanwhile), sampled every 10 ms for 300 ms.
size_t MostHeldFor(long user) {
    size_t most = 0;
    for (int i = 0; i < 30; ++i) {
        most = std::max(most, MemoryBudget::Process().used(user));
        ::poll(nullptr, 0, 10);
    }
    return most;
}

// A peer that sends calls and never reads their answers is no longer read once the answers
// queued for it pass the bound: what the server holds for it stays there, the peer's own
// calls wait and everyone else's go on; once it reads, every call is answered.
TEST_F(KeptMemoryTest, APeerThatReadsNoAnswersStopsBeingReadUntilItReadsThem) {
    const net::Endpoint ep = Serve();
    const long user = static_cast<long>(::geteuid());
    // 64 calls of 1 MiB: the server stops reading them, so they cannot all be sent, and what
    // it holds for the peer stays at its bound.
    TightPeer peer(ep.port());
    const std::string calls = TightPeer::Greeting() + TightPeer::EchoCalls(64, kMiB);
    size_t sent = 0;
    ASSERT_TRUE(HeldBack(peer, calls, &sent)) << "the server read every call";
    EXPECT_GT(MemoryBudget::Process().used(user), ConnImpl::kMaxQueuedBytes);
    EXPECT_LE(MostHeldFor(user), ConnImpl::kMaxQueuedBytes + 3 * kMiB);
    // Another caller, the same user with a large call too, is answered meanwhile.
    Peer other = Connect(ep);
    ASSERT_TRUE(other.channel);
    EXPECT_TRUE(Echo(other, 100));
    EXPECT_TRUE(Echo(other, 15 * kMiB));
    // The peer reads: every call of it is answered, and the server holds nothing for it.
    EXPECT_TRUE(Eventually([&] {
        peer.Push(calls, &sent);
        return peer.Pull() && peer.finals() == 64;
    })) << peer.finals()
        << " of 64 calls answered";
    EXPECT_TRUE(Eventually([&] { return MemoryBudget::Process().used(user) == 0; }))
        << MemoryBudget::Process().used(user) << " bytes held";
    other.conn->Close(CLOSE_REASON_LOCAL_CLOSE);
}

// One that reads none of them for ConnImpl::kDrainDeadline (the manual clock) is closed, with
// a line; until then it stays.
TEST_F(KeptMemoryTest, APeerThatReadsNothingForTheDrainDeadlineIsClosed) {
    LogLines log("bytes queued for it within");
    const net::Endpoint ep = Serve();
    const long user = static_cast<long>(::geteuid());
    TightPeer peer(ep.port());
    size_t sent = 0;
    ASSERT_TRUE(HeldBack(peer, TightPeer::Greeting() + TightPeer::EchoCalls(64, kMiB), &sent))
        << "the server read every call";
    // The clock goes on to each timer due in turn (to the end once none is).
    const auto start = clock_.Now();
    const auto stepTo = [&](std::chrono::seconds at) {
        return Eventually([&] {
            const auto left = at - (clock_.Now() - start);
            if (left <= decltype(left)::zero()) return true;
            auto next = clock_.NextDue();
            clock_.Advance(next ? std::min<std::chrono::nanoseconds>(*next - clock_.Now(), left) : left);
            return clock_.Now() - start >= at;
        });
    };
    ASSERT_TRUE(stepTo(ConnImpl::kDrainDeadline - std::chrono::seconds(5)));
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    EXPECT_GT(MemoryBudget::Process().used(user), ConnImpl::kMaxQueuedBytes) << "closed before the deadline";
    ASSERT_TRUE(stepTo(ConnImpl::kDrainDeadline + 2 * ConnImpl::kDrainCheck));
    // Each drain check arms the next when it runs on the connection's strand: on a loaded machine
    // it may run after the steps above went past it, so the clock goes on to each timer due (up to
    // three deadlines in all) until the close has come.
    ASSERT_TRUE(Eventually([&] {
        if (!log.lines().empty()) return true;
        const auto next = clock_.NextDue();
        if (next && clock_.Now() - start < 3 * ConnImpl::kDrainDeadline)
            clock_.Advance(
                std::max<std::chrono::nanoseconds>(*next - clock_.Now(), std::chrono::nanoseconds(0)));
        return !log.lines().empty();
    })) << "the connection was never closed";
    EXPECT_NE(log.lines().front().find("its peer read none of the"), std::string::npos)
        << log.lines().front();
    EXPECT_NE(log.lines().front().find("within 60 s"), std::string::npos) << log.lines().front();
    EXPECT_TRUE(Eventually([&] { return !peer.Pull(); })) << "the stream did not end";
    EXPECT_TRUE(Eventually([&] { return MemoryBudget::Process().used(user) == 0; }));
}

// Connections of another user (uid 65534, a child process) hold what they may, each on a large
// frame of its own in part or on unread answers: the server counts no more for that user than
// the process's budget, and what passes it waits (their peer cannot send it all),
// and root's 15 MiB Echo, its client an outbound connection of this process reading the
// answer, is answered meanwhile. Once the user's connections go, nothing is counted for it.
TEST_F(KeptMemoryTest, AnotherUsersConnectionsStayWithinTheBudgetWhileRootsLargeEchoIsAnswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the other user's peer";
    constexpr long kNobody = 65534;
    constexpr int kConnections = 8;
    std::string half = TightPeer::Greeting() + wire::EncodeFrame(FrameType::kCallStart, 1, 1, "Echo") +
                       wire::EncodeFrame(FrameType::kRequest, 1, 1, std::string(15 * kMiB, 'h'));
    half.pop_back();
    struct Case {
        const char* name;
        std::string bytes;  // what each connection sends
    } cases[] = {{"15 MiB frames in part", half},
                 {"unread answers", TightPeer::Greeting() + TightPeer::EchoCalls(12, 4 * kMiB)}};
    const net::Endpoint ep = Serve();
    Peer root = Connect(ep);
    ASSERT_TRUE(root.channel);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int report[2], hold[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The other user: its connections push for up to 3 s, then say how many went whole
            // and stay until the test lets them go.
            ::close(report[0]);
            ::close(hold[1]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0)
                ::_exit(2);
            std::vector<std::unique_ptr<TightPeer>> peers;
            std::vector<size_t> sent(kConnections, 0);
            for (int i = 0; i < kConnections; ++i) peers.push_back(std::make_unique<TightPeer>(ep.port()));
            int whole = 0;
            for (int waited = 0; waited < 3000 && whole < kConnections; waited += 10) {
                whole = 0;
                for (int i = 0; i < kConnections; ++i) whole += peers[i]->Push(c.bytes, &sent[i]) ? 1 : 0;
                ::poll(nullptr, 0, 10);
            }
            (void)!::write(report[1], &whole, sizeof whole);
            char byte;
            (void)!::read(hold[0], &byte, 1);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        int whole = -1;
        pollfd p{report[0], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30000), 1);
        ASSERT_EQ(::read(report[0], &whole, sizeof whole), static_cast<ssize_t>(sizeof whole));
        ::close(report[0]);
        EXPECT_LT(whole, kConnections) << "the server read all the user sent";
        EXPECT_GT(MemoryBudget::Process().used(kNobody), 0u);
        // Past the budget at most what one read of each connection let in.
        EXPECT_LE(MostHeldFor(kNobody),
                  MemoryBudget::kTotal + kConnections * wire::FrameReader::kDefaultCapacity);
        EXPECT_TRUE(Echo(root, 15 * kMiB));
        EXPECT_TRUE(Echo(root, 15 * kMiB));
        ::close(hold[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(Eventually([] { return MemoryBudget::Process().used(kNobody) == 0; }))
            << MemoryBudget::Process().used(kNobody) << " bytes held";
    }
    root.conn->Close(CLOSE_REASON_LOCAL_CLOSE);
}

}  // namespace
}  // namespace zem::rpc::testing
