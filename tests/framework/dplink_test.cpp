// The data-path link against a peer that listens on a temporary Unix socket:
// framing in both directions, bad headers, reconnection on the manual clock,
// the bounded send queue and writes to a peer that went away.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/lcp/blocking_queue.h"
#include "framework/lcp/dp_frame_reader.h"
#include "framework/lcp/dp_link.h"
#include "framework/logger.h"
#include "platform/metrics/metric_registry.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

constexpr auto kWait = std::chrono::seconds(10);
constexpr auto kCheck = std::chrono::nanoseconds(DpLink::kCheckPeriodNs);

using test_support::Eventually;

std::string Frame(uint8_t byte0, uint8_t type, int32_t length, const std::string& payload = "") {
    uint32_t v = static_cast<uint32_t>(length);
    std::string f;
    f.push_back(static_cast<char>(byte0));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(v >> 24));
    f.push_back(static_cast<char>(v >> 16));
    f.push_back(static_cast<char>(v >> 8));
    f.push_back(static_cast<char>(v));
    return f + payload;
}

// A whole frame of `type` around `payload`.
std::string Frame(uint8_t type, const std::string& payload) {
    return Frame(0, type, static_cast<int32_t>(payload.size() + 6), payload);
}

// A malloc'ed copy of `bytes`, as Send takes it.
unsigned char* Buffer(const std::string& bytes) {
    auto* b = static_cast<unsigned char*>(std::malloc(bytes.size()));
    std::memcpy(b, bytes.data(), bytes.size());
    return b;
}

// The control-plane agent's side: a listening Unix socket in a fresh
// temporary directory, one accepted connection at a time.
class Peer {
  public:
    Peer() {
        dir_ = tmp_.path().string();
        path_ = dir_ + "/zema_link";
    }
    ~Peer() {
        CloseClient();
        CloseListener();
    }

    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }

    void Listen() {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path_;
        ASSERT_EQ(::listen(listener_, 8), 0);
    }
    // Listens with a backlog of one connection, and fills it with a connection of its own that
    // it never accepts: the next connection attempt finds the backlog full.
    void ListenFull() {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path_;
        ASSERT_EQ(::listen(listener_, 0), 0);
        filler_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    void CloseListener() {
        if (filler_ >= 0) ::close(filler_);
        filler_ = -1;
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        ::unlink(path_.c_str());
    }

    // Accepts the next connection, waiting at most kWait.
    bool Accept() {
        CloseClient();
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return false;
        client_ = ::accept(listener_, nullptr, nullptr);
        return client_ >= 0;
    }
    void CloseClient() {
        if (client_ >= 0) ::close(client_);
        client_ = -1;
    }

    // Writes `bytes`, in pieces of `chunk` bytes with a short pause between
    // them when chunk is not 0, so that the link sees them arrive apart.
    void Write(const std::string& bytes, size_t chunk = 0) {
        size_t step = chunk == 0 ? bytes.size() : chunk;
        for (size_t off = 0; off < bytes.size(); off += step) {
            size_t n = std::min(step, bytes.size() - off);
            ASSERT_EQ(::send(client_, bytes.data() + off, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
            if (chunk != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Reads exactly n bytes; false on end of stream or after kWait.
    bool Read(size_t n, std::string* out) {
        out->assign(n, '\0');
        size_t got = 0;
        while (got < n) {
            pollfd p{client_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return false;
            ssize_t r = ::recv(client_, out->data() + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    // Reads one frame by its length field.
    bool ReadFrame(std::string* frame) {
        std::string head, body;
        if (!Read(6, &head)) return false;
        uint32_t len = (uint32_t(uint8_t(head[2])) << 24) | (uint32_t(uint8_t(head[3])) << 16) |
                       (uint32_t(uint8_t(head[4])) << 8) | uint32_t(uint8_t(head[5]));
        if (len < 6 || !Read(len - 6, &body)) return false;
        *frame = head + body;
        return true;
    }

    // True when bytes from the link are waiting, within kWait.
    bool WaitReadable() {
        pollfd p{client_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) == 1;
    }

    // True when the link closes its end (end of stream) within kWait.
    bool SeesClose() {
        for (;;) {
            pollfd p{client_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return false;
            char c;
            ssize_t r = ::recv(client_, &c, 1, 0);
            if (r <= 0) return true;
        }
    }

  private:
    test_support::TempDir tmp_{"dpl"};
    std::string dir_;
    std::string path_;
    int listener_ = -1;
    int client_ = -1;
    int filler_ = -1;
};

// Every frame the link delivered, in order.
class Received {
  public:
    DataplaneLink::DataCallback Callback() {
        return [this](const unsigned char* m, int len) {
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.emplace_back(reinterpret_cast<const char*>(m), static_cast<size_t>(len));
            cv_.notify_all();
        };
    }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kWait, [&] { return frames_.size() >= n; });
    }
    std::vector<std::string> Frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> frames_;
};

boost::property_tree::ptree ManualClock() {
    boost::property_tree::ptree config;
    config.put("provider.manual_clock", true);
    return config;
}

// A link on the peer's socket, driven by the manual clock, with its loops on
// a four-worker group like the agent's "korvel" group.
class DpLinkTest : public ::testing::Test {
  protected:
    DpLinkTest() : provider_(ManualClock()) {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        group_ = new WorkGroup("korvel", registry_, -1);
        group_->Start(4);
    }
    ~DpLinkTest() override {
        if (link_) link_->Stop();
        // Both loops must end after Stop; a hang here is a fault of the link.
        auto done = std::async(std::launch::async, [this] { group_->Stop(); });
        if (done.wait_for(kWait) != std::future_status::ready) {
            ADD_FAILURE() << "the link's loops did not end after Stop";
            std::abort();
        }
    }

    void MakeLink(DataplaneLink::ConnectionCheck check = nullptr, int32_t maxLength = kMaxDpMsgLength) {
        link_ =
            new DpLink(peer_.path(), received_.Callback(), std::move(check), &provider_, group_, maxLength);
    }
    void StartConnected() {
        peer_.Listen();
        ASSERT_TRUE(link_->Start());
        ASSERT_TRUE(peer_.Accept());
        ASSERT_TRUE(Eventually([&] { return link_->IsConnected(); }));
    }
    void AdvanceCheck() { provider_.manual_timers()->Advance(kCheck); }

    test_support::SyslogCapture log_;
    AsioZemProvider provider_;
    metrics::MetricRegistry registry_;
    boost::intrusive_ptr<WorkGroup> group_;
    Peer peer_;
    Received received_;
    boost::intrusive_ptr<DpLink> link_;
};

struct ReceiveCase {
    const char* name;
    std::string bytes;                // what the peer writes
    size_t chunk;                     // 0: all at once, else pieces of this size
    std::vector<std::string> frames;  // what the link delivers, in order
    const char* error;                // the error line when the connection is dropped, else null
    int32_t maxLength = kMaxDpMsgLength;
};

// Each case runs on a fresh link. When the case drops the connection, the
// next check connects again and a good frame on the new connection arrives:
// the stream is never resynchronised in place.
TEST_F(DpLinkTest, ReceivedStreams) {
    const std::string body = "hello, data path";
    const std::vector<ReceiveCase> cases = {
        {"header only", Frame(0, 1, 6), 0, {Frame(0, 1, 6)}, nullptr},
        {"one byte at a time", Frame(1, body), 1, {Frame(1, body)}, nullptr},
        {"two frames in one write",
         Frame(1, "a") + Frame(7, "bc"),
         0,
         {Frame(1, "a"), Frame(7, "bc")},
         nullptr},
        {"fragment flag", Frame(0x80, 1, 9, "xyz"), 0, {Frame(0x80, 1, 9, "xyz")}, nullptr},
        {"reserved bit 0",
         Frame(0x01, 1, 9, "xyz"),
         0,
         {},
         "invalid DpMsg header, fragment: 0, type: 1, size: 9"},
        {"reserved bit 6 with fragment", Frame(0xC0, 1, 6), 0, {}, "invalid DpMsg header, fragment: 1"},
        {"length 5", Frame(0, 1, 5), 0, {}, "recv error: wrong message size 5"},
        {"length 0", Frame(0, 1, 0), 0, {}, "recv error: wrong message size 0"},
        {"negative length", Frame(0, 1, INT32_MIN), 0, {}, "recv error: wrong message size -2147483648"},
        {"largest length", Frame(0, 1, INT32_MAX), 0, {}, "above the limit of 16777216 bytes"},
        {"at the limit", Frame(1, std::string(58, 'p')), 7, {Frame(1, std::string(58, 'p'))}, nullptr, 64},
        {"above the limit", Frame(1, std::string(59, 'p')), 0, {}, "message size 65 above the limit", 64},
        {"good frame, then a bad one",
         Frame(1, "ok") + Frame(0, 1, 3),
         0,
         {Frame(1, "ok")},
         "wrong message size 3"},
        {"closed after 3 header bytes", Frame(0, 1, 6).substr(0, 3), 1, {}, "recv 0 byte header"},
        {"closed between frames", Frame(1, "ok"), 0, {Frame(1, "ok")}, "recv 0 byte header"},
        {"closed mid-body", Frame(1, body).substr(0, 10), 0, {}, "recv 0 byte body"},
    };
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Orderly closes by the peer are part of the case.
        bool peerCloses = std::string(c.error ? c.error : "").find("recv 0 byte") != std::string::npos;
        Peer peer;
        Received received;
        log_.Clear();
        boost::intrusive_ptr<DpLink> link(
            new DpLink(peer.path(), received.Callback(), nullptr, &provider_, group_, c.maxLength));
        peer.Listen();
        ASSERT_TRUE(link->Start());
        ASSERT_TRUE(peer.Accept());
        peer.Write(c.bytes, c.chunk);
        if (peerCloses) peer.CloseClient();
        if (c.error == nullptr) {
            ASSERT_TRUE(received.WaitFor(c.frames.size()));
            EXPECT_EQ(received.Frames(), c.frames);
            EXPECT_TRUE(link->IsConnected());
            EXPECT_TRUE(log_.MessagesContaining("errorCode=").empty());
        } else {
            if (!peerCloses) {
                EXPECT_TRUE(peer.SeesClose());
            }
            ASSERT_TRUE(Eventually([&] { return !link->IsConnected(); }));
            ASSERT_TRUE(Eventually([&] { return !log_.MessagesContaining(c.error).empty(); }));
            std::string line = log_.MessagesContaining(c.error).front();
            if (std::string(c.error).find("body") == std::string::npos) {
                EXPECT_NE(line.find("errorCode=\"OPS00205\""), std::string::npos) << line;
            } else {
                EXPECT_EQ(line.find("errorCode="), std::string::npos) << line;
            }
            EXPECT_EQ(received.Frames(), c.frames);
            // Reconnected by the next check.
            provider_.manual_timers()->Advance(kCheck);
            ASSERT_TRUE(peer.Accept());
            peer.Write(Frame(1, "again"));
            ASSERT_TRUE(received.WaitFor(c.frames.size() + 1));
            EXPECT_EQ(received.Frames().back(), Frame(1, "again"));
        }
        link->Stop();
    }
}

TEST_F(DpLinkTest, HeaderIsLoggedAndItsSizeCheckedFirst) {
    MakeLink();
    StartConnected();
    // Bad in both ways: the size verdict is the one given.
    peer_.Write(Frame(0x83, 9, 2));
    ASSERT_TRUE(Eventually([&] { return !log_.MessagesContaining("wrong message size 2").empty(); }));
    std::vector<std::string> lines = log_.Messages();
    size_t head = lines.size(), verdict = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("Receiving DpMsg, Header of DpMsg: reserved: 3, fragment: 1, type: 9, len: 2") !=
            std::string::npos)
            head = i;
        if (lines[i].find("wrong message size 2") != std::string::npos) verdict = i;
    }
    ASSERT_LT(head, lines.size());
    EXPECT_LT(head, verdict);
    EXPECT_TRUE(log_.MessagesContaining("invalid DpMsg header").empty());
}

TEST_F(DpLinkTest, PeerAbsentAtStartGetsQueuedFramesInOrder) {
    MakeLink();
    ASSERT_TRUE(link_->Start());
    EXPECT_FALSE(link_->IsConnected());
    EXPECT_EQ(
        log_.MessagesContaining("Could not connect to AF_UNIX socket (\"" + peer_.path() + "\")").size(), 1u);
    EXPECT_EQ(log_.MessagesContaining("errorCode=\"OPS00202\"").size(), 1u);
    const std::vector<std::string> sent = {Frame(1, "first"), Frame(1, ""), Frame(2, std::string(3000, 'z'))};
    for (const std::string& f : sent) EXPECT_EQ(link_->Send(Buffer(f)), 1);

    // Still away at the next check: nothing is lost, the link tries again.
    AdvanceCheck();
    EXPECT_EQ(log_.MessagesContaining("errorCode=\"OPS00202\"").size(), 2u);
    EXPECT_EQ(link_->QueuedCount(), sent.size());

    peer_.Listen();
    AdvanceCheck();
    ASSERT_TRUE(peer_.Accept());
    for (const std::string& want : sent) {
        std::string got;
        ASSERT_TRUE(peer_.ReadFrame(&got));
        EXPECT_EQ(got, want);
    }
    EXPECT_TRUE(link_->IsConnected());
    // Once up, each check only confirms the connection.
    AdvanceCheck();
    EXPECT_EQ(log_.MessagesContaining("errorCode=\"OPS00202\"").size(), 2u);
}

TEST_F(DpLinkTest, ScheduleReopenReplacesTheCheck) {
    MakeLink();
    ASSERT_TRUE(link_->Start());
    provider_.manual_timers()->Advance(std::chrono::seconds(3));
    link_->ScheduleReopen();
    EXPECT_EQ(log_.MessagesContaining("DpLink reopen scheduled").size(), 1u);
    EXPECT_EQ(provider_.manual_timers()->PendingCount(), 1u);
    peer_.Listen();
    // The old check would have been due now; the new one is 5 s after the reopen.
    provider_.manual_timers()->Advance(std::chrono::seconds(2));
    EXPECT_FALSE(link_->IsConnected());
    provider_.manual_timers()->Advance(std::chrono::seconds(3));
    ASSERT_TRUE(peer_.Accept());
    EXPECT_TRUE(link_->IsConnected());
}

TEST_F(DpLinkTest, FailedConnectionCheckDropsAndReconnects) {
    std::atomic<int> checks{0};
    std::atomic<int> seenFd{-1};
    MakeLink([&](int fd) {
        seenFd = fd;
        return ++checks > 1;  // the first check fails
    });
    StartConnected();
    int fd = link_->Descriptor();
    AdvanceCheck();
    EXPECT_EQ(seenFd.load(), fd);
    EXPECT_TRUE(peer_.SeesClose());
    ASSERT_TRUE(peer_.Accept());
    EXPECT_TRUE(link_->IsConnected());
    AdvanceCheck();
    EXPECT_EQ(checks.load(), 2);
    peer_.Write(Frame(1, "still up"));
    ASSERT_TRUE(received_.WaitFor(1));
}

TEST_F(DpLinkTest, SendWritesWholeFramesInOrder) {
    MakeLink();
    StartConnected();
    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i)
        sent.push_back(Frame(1, std::string(static_cast<size_t>(i * 97), char('a' + i % 26))));
    for (const std::string& f : sent) ASSERT_EQ(link_->Send(Buffer(f)), 1);
    for (const std::string& want : sent) {
        std::string got;
        ASSERT_TRUE(peer_.ReadFrame(&got));
        ASSERT_EQ(got, want);
    }
}

TEST_F(DpLinkTest, RefusedFrames) {
    MakeLink();
    // A frame whose length field is below the header size would corrupt the stream.
    EXPECT_EQ(link_->Send(Buffer(Frame(0, 1, 3))), 0);
    EXPECT_EQ(log_.MessagesContaining("DpLink: refused a message of wrong size 3").size(), 1u);
    EXPECT_EQ(link_->Send(nullptr), 0);
    ASSERT_TRUE(link_->Start());
    link_->Stop();
    EXPECT_EQ(link_->Send(Buffer(Frame(1, "late"))), 0);
    std::vector<std::string> lines = log_.MessagesContaining("DpLink: failed to put a message into queue");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("errorCode=\"OPS00002\""), std::string::npos);
    EXPECT_FALSE(link_->Start());
}

TEST_F(DpLinkTest, FullQueueBlocksTheSenderUntilStop) {
    MakeLink();
    ASSERT_TRUE(link_->Start());  // no peer: the send loop keeps everything queued
    for (uint32_t i = 0; i < DpLink::kQueueCapacity; ++i) ASSERT_EQ(link_->Send(Buffer(Frame(1, "q"))), 1);
    std::promise<int> result;
    std::thread sender([&] { result.set_value(link_->Send(Buffer(Frame(1, "one too many")))); });
    ASSERT_TRUE(Eventually([&] { return link_->WaitingSenders() == 1; }));
    auto future = result.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    link_->Stop();
    ASSERT_TRUE(test_support::Ready(future)) << "the stop did not wake the sender";
    EXPECT_EQ(future.get(), 0);
    sender.join();
    EXPECT_EQ(log_.MessagesContaining("failed to put a message into queue").size(), 1u);
    EXPECT_EQ(link_->QueuedCount(), 0u);
}

TEST_F(DpLinkTest, FullQueueDrainsOnceThePeerAppears) {
    MakeLink();
    ASSERT_TRUE(link_->Start());
    for (uint32_t i = 0; i < DpLink::kQueueCapacity; ++i) {
        ASSERT_EQ(link_->Send(Buffer(Frame(1, std::to_string(i)))), 1);
    }
    std::thread sender([&] { EXPECT_EQ(link_->Send(Buffer(Frame(1, "last"))), 1); });
    ASSERT_TRUE(Eventually([&] { return link_->WaitingSenders() == 1; }));
    peer_.Listen();
    AdvanceCheck();
    ASSERT_TRUE(peer_.Accept());
    for (uint32_t i = 0; i < DpLink::kQueueCapacity; ++i) {
        std::string got;
        ASSERT_TRUE(peer_.ReadFrame(&got));
        ASSERT_EQ(got, Frame(1, std::to_string(i)));
    }
    std::string got;
    ASSERT_TRUE(peer_.ReadFrame(&got));
    EXPECT_EQ(got, Frame(1, "last"));
    sender.join();
}

// A peer that goes away while a large frame is being written: the write fails
// (the process must not die of SIGPIPE), that frame alone is lost and the next
// one goes out whole on the new connection.
TEST_F(DpLinkTest, PeerGoneDuringSendLosesOnlyThatFrame) {
    struct sigaction dfl {
    }, old{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);
    MakeLink();
    StartConnected();
    const std::string big = Frame(1, std::string(8 << 20, 'B'));
    ASSERT_EQ(link_->Send(Buffer(big)), 1);
    // The peer reads nothing, so the write blocks with the socket buffers full.
    ASSERT_TRUE(peer_.WaitReadable());
    peer_.CloseClient();
    ASSERT_TRUE(Eventually([&] { return !log_.MessagesContaining("DpLink link down").empty(); }));
    EXPECT_TRUE(Eventually([&] { return !link_->IsConnected(); }));
    ASSERT_EQ(link_->Send(Buffer(Frame(1, "next"))), 1);
    AdvanceCheck();
    ASSERT_TRUE(peer_.Accept());
    std::string got;
    ASSERT_TRUE(peer_.ReadFrame(&got));
    EXPECT_EQ(got, Frame(1, "next"));
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(DpLinkTest, ThrowingCallbackDoesNotEndTheReceiveLoop) {
    std::atomic<int> calls{0};
    link_ = new DpLink(
        peer_.path(),
        [&](const unsigned char*, int) {
            if (++calls == 1) throw std::runtime_error("handler failed");
        },
        nullptr, &provider_, group_);
    StartConnected();
    peer_.Write(Frame(1, "a") + Frame(1, "b"));
    ASSERT_TRUE(Eventually([&] { return calls.load() == 2; }));
    EXPECT_EQ(log_.MessagesContaining("data callback threw: handler failed").size(), 1u);
    EXPECT_TRUE(link_->IsConnected());
}

TEST_F(DpLinkTest, StopEndsIdleAndBlockedLoopsPromptly) {
    // Connected with nothing to read or send: both loops are blocked (poll and
    // the empty queue); the fixture's teardown fails when they do not end.
    MakeLink();
    StartConnected();
    auto start = std::chrono::steady_clock::now();
    link_->Stop();
    EXPECT_TRUE(peer_.SeesClose());
    EXPECT_FALSE(link_->IsConnected());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Our own close is not reported as the peer's.
    EXPECT_TRUE(log_.MessagesContaining("errorCode=").empty());
}

// A peer that accepts nothing and whose backlog is full: the link's connection attempt, made
// with the link's lock held, fails at once instead of waiting for the peer, and the link stays
// down until a later check.
TEST_F(DpLinkTest, APeerWithAFullBacklogFailsTheConnectionAttemptAtOnce) {
    MakeLink();
    peer_.ListenFull();
    auto started = std::async(std::launch::async, [&] { return link_->Start(); });
    const bool ended = started.wait_for(kWait) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the connection attempt waited for the peer";
    // Ends the attempt's wait so that a failure reports instead of hanging.
    if (!ended) peer_.CloseListener();
    started.get();
    EXPECT_FALSE(link_->IsConnected());
    EXPECT_FALSE(log_.MessagesContaining("Could not connect to AF_UNIX socket").empty());
}

// A socket served by another unprivileged user is not the control-plane
// agent: the link refuses it. Needs root to create such a peer.
TEST_F(DpLinkTest, UntrustedPeerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
    ASSERT_EQ(::chmod(peer_.dir().c_str(), 0777), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, peer_.path().c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s, 4) != 0)
            ::_exit(3);
        ::chmod(peer_.path().c_str(), 0777);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(4);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ssize_t r = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    if (r != 1) {
        ::waitpid(child, nullptr, 0);
        GTEST_SKIP() << "the unprivileged peer could not serve " << peer_.path();
    }
    MakeLink();
    ASSERT_TRUE(link_->Start());
    EXPECT_FALSE(link_->IsConnected());
    EXPECT_EQ(log_.MessagesContaining("peer uid 65534 is not trusted").size(), 1u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::unlink(peer_.path().c_str());
}

TEST(BlockingQueue, FifoAndBlockingPut) {
    BlockingQueue q(2);
    unsigned char* a = Buffer("a");
    unsigned char* b = Buffer("b");
    ASSERT_TRUE(q.Put(a));
    ASSERT_TRUE(q.Put(b));
    std::atomic<bool> put{false};
    std::thread putter([&] { put = q.Put(Buffer("c")); });
    ASSERT_TRUE(Eventually([&] { return q.WaitingPutters() == 1; }));
    EXPECT_FALSE(put.load());
    unsigned char* first = q.Take();
    EXPECT_EQ(first, a);
    putter.join();
    EXPECT_TRUE(put.load());
    unsigned char* second = q.Take();
    EXPECT_EQ(second, b);
    std::free(first);
    std::free(second);
    EXPECT_EQ(q.Size(), 1u);
    q.Close();  // frees "c"
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_EQ(q.Take(), nullptr);
    unsigned char* late = Buffer("late");
    EXPECT_FALSE(q.Put(late));
    std::free(late);
}

TEST(BlockingQueue, CloseWakesAWaitingTaker) {
    BlockingQueue q(4);
    std::promise<unsigned char*> taken;
    std::thread taker([&] { taken.set_value(q.Take()); });
    auto f = taken.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    q.Close();
    ASSERT_TRUE(test_support::Ready(f)) << "the close did not wake the taker";
    EXPECT_EQ(f.get(), nullptr);
    taker.join();
}

// The reader on its own, for the byte-exact contract the receive loop uses.
TEST(DpFrameReader, SpaceNeverReachesPastTheFrame) {
    DpFrameReader r(1024);
    std::string stream = Frame(1, "abc") + Frame(2, "");
    size_t pos = 0;
    std::vector<std::string> frames;
    while (pos < stream.size()) {
        size_t n = r.SpaceSize();
        ASSERT_GT(n, 0u);
        n = std::min(n, stream.size() - pos);
        std::memcpy(r.Space(), stream.data() + pos, n);
        pos += n;
        DpFrameReader::Status st = r.Commit(n);
        if (st == DpFrameReader::Status::kFrame) {
            frames.emplace_back(reinterpret_cast<const char*>(r.Frame()),
                                static_cast<size_t>(r.Header().length));
            EXPECT_EQ(r.SpaceSize(), 0u);
            r.Reset();
        } else {
            ASSERT_EQ(st, DpFrameReader::Status::kNeedMore);
        }
    }
    EXPECT_EQ(frames, (std::vector<std::string>{Frame(1, "abc"), Frame(2, "")}));
    EXPECT_TRUE(r.AtFrameStart());
}

}  // namespace
}  // namespace zem::Korvel
