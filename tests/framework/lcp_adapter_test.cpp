// The local control-plane adapter: framing of outgoing messages, dispatch of
// received members by type name, and the whole path over a real Unix socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/lcp/lcp_adapter.h"
#include "framework/logger.h"
#include "platform/metrics/metric_registry.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

using tarvex::zem::lcp::LcpDpMsg;
// The packet-path tracing and live-trace members of LcpDpMsg.
using VelquistMsg = std::remove_cvref_t<decltype(LcpDpMsg().velquist_msg())>;
using GlimraMsg = std::remove_cvref_t<decltype(LcpDpMsg().glimra_msg())>;

// An upper bound, not a delay: WaitFor returns as soon as the calls have arrived, so the full ten
// seconds pass only when a call is missing.
constexpr auto kWait = std::chrono::seconds(10);

// Six bytes: byte 0, the frame type, then the length with its highest byte first, so 1000 becomes
// 00 00 03 e8. The length is taken as given and not checked against a payload, which lets the
// dispatch cases build headers that lie.
std::string Header(uint8_t byte0, uint8_t type, int32_t length) {
    uint32_t v = static_cast<uint32_t>(length);
    return {static_cast<char>(byte0),   static_cast<char>(type),   static_cast<char>(v >> 24),
            static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length field counts the header too: a payload of 3 bytes gives 9, an empty one 6.
std::string Frame(uint8_t type, const std::string& payload) {
    return Header(0, type, static_cast<int32_t>(payload.size() + 6)) + payload;
}

std::string Serialized(const LcpDpMsg& m) {
    std::string s;
    m.SerializeToString(&s);
    return s;
}

// Calling the mutable accessor is enough to mark a member as present, though it stays empty.
// Because `valid` is set in any case, a message with neither member still has a payload and
// differs from a bare header.
LcpDpMsg WithMembers(bool velquist, bool glimra) {
    LcpDpMsg m;
    m.set_valid(true);
    if (velquist) m.mutable_velquist_msg();
    if (glimra) m.mutable_glimra_msg();
    return m;
}

// Which handler saw what, in order, and on which thread.
class Calls {
  public:
    // The handler keeps a pointer to this object, so the Calls must outlive any adapter that may
    // still run it.
    LcpAdapter::Handler Recorder(const std::string& name) {
        return [this, name](const google::protobuf::Message& m) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The descriptor gives the type of the message actually passed, so an entry such as
            // "v:VelquistMsg" shows both which handler ran and that it got the matching member.
            calls_.push_back(name + ":" + m.GetDescriptor()->name());
            thread_ = std::this_thread::get_id();
            cv_.notify_all();
        };
    }
    // Empties the list as it reads it, so each check sees only the calls made since the one
    // before; the dispatch cases share one Calls and depend on this.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(calls_);
        return out;
    }
    // The count is tested under the lock before any sleep, so calls that came in before the wait
    // are not missed. False means the time ran out.
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kWait, [&] { return calls_.size() >= n; });
    }
    std::thread::id Thread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return thread_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    std::thread::id thread_;
};

// Hands the bytes over on the calling thread, with no socket between. The tests look at the calls
// straight afterwards, so dispatch has to be finished when OnReceive returns.
void Deliver(LcpAdapter& a, const std::string& frame) {
    a.OnReceive(reinterpret_cast<const unsigned char*>(frame.data()), static_cast<int>(frame.size()));
}

// An adapter without a work group or a started link is enough here, since frames are fed to it
// directly. The capture is declared first and is therefore in place when the adapter is
// constructed.
class LcpAdapterDispatch : public ::testing::Test {
  protected:
    LcpAdapterDispatch() : adapter_(new LcpAdapter(nullptr, "/nonexistent/zema_link")) {
        Logger::logLevel = LOG_LEVEL_DEBUG;
    }
    test_support::SyslogCapture log_;
    boost::intrusive_ptr<LcpAdapter> adapter_;
    Calls calls_;
};

struct DispatchCase {
    const char* name;
    // The raw bytes with the header, so that a case can cut the frame short or give it a false
    // length.
    std::string frame;
    bool velquistHandler;
    bool glimraHandler;
    std::vector<std::string> calls;
    const char* error;  // an error line the frame must produce, or null for none
};

TEST_F(LcpAdapterDispatch, ReceivedFrames) {
    const std::string both = Serialized(WithMembers(true, true));
    // The malformed frames each break one rule. Three bytes end inside the length field; a length
    // of 1000 is far more than the buffer holds; a length of 2 is less than the header's own 6.
    // The payload ff ff ff is a varint whose every byte announces another, so it cannot parse.
    // Only the first two of these must give an error line; the others are dropped with no error
    // code.
    const std::vector<DispatchCase> cases = {
        {"both members, velquist first",
         Frame(1, both),
         true,
         true,
         {"v:VelquistMsg", "g:GlimraMsg"},
         nullptr},
        {"only live trace",
         Frame(1, Serialized(WithMembers(false, true))),
         true,
         true,
         {"g:GlimraMsg"},
         nullptr},
        {"live trace without its handler",
         Frame(1, Serialized(WithMembers(false, true))),
         true,
         false,
         {},
         nullptr},
        {"both, only velquist handled", Frame(1, both), true, false, {"v:VelquistMsg"}, nullptr},
        {"header only", Frame(1, ""), true, true, {}, nullptr},
        {"frame type 2", Frame(2, both), true, true, {}, nullptr},
        {"payload that does not parse", Frame(1, "\xff\xff\xff"), true, true, {}, nullptr},
        {"no members", Frame(1, Serialized(WithMembers(false, false))), true, true, {}, nullptr},
        {"shorter than a header", Frame(1, both).substr(0, 3), true, true, {}, "shorter than its header"},
        {"length field past the buffer", Header(0, 1, 1000) + both, true, true, {}, "whose header says 1000"},
        {"length field below the header", Header(0, 1, 2) + both, true, true, {}, nullptr},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new adapter for each case, as handlers registered for an earlier one would otherwise
        // still answer where the case says there is none.
        boost::intrusive_ptr<LcpAdapter> a(new LcpAdapter(nullptr, "/nonexistent/zema_link"));
        if (c.velquistHandler) a->RegisterMsgHandler<VelquistMsg>(calls_.Recorder("v"));
        if (c.glimraHandler) a->RegisterMsgHandler<GlimraMsg>(calls_.Recorder("g"));
        log_.Clear();
        Deliver(*a, c.frame);
        EXPECT_EQ(calls_.Take(), c.calls);
        // One line for each frame that arrives, even one that is then dropped.
        EXPECT_EQ(log_.MessagesContaining("receive a message from zem-agent").size(), 1u);
        std::vector<std::string> errors = log_.MessagesContaining("errorCode=");
        // The streamed operand is evaluated only when the check fails, so front() is not reached
        // on an empty list.
        if (c.error == nullptr) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        }
    }
}

TEST_F(LcpAdapterDispatch, EmptyBufferIsIgnoredSilently) {
    adapter_->RegisterMsgHandler<VelquistMsg>(calls_.Recorder("v"));
    // The two halves of an empty buffer are tried apart: no pointer with a positive length, then a
    // valid pointer with length 0. Neither may leave even the usual receive line.
    adapter_->OnReceive(nullptr, 10);
    const unsigned char byte = 0;
    adapter_->OnReceive(&byte, 0);
    EXPECT_TRUE(calls_.Take().empty());
    EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(LcpAdapterDispatch, RegisteringAgainReplacesTheHandler) {
    adapter_->RegisterMsgHandler<VelquistMsg>(calls_.Recorder("first"));
    Deliver(*adapter_, Frame(1, Serialized(WithMembers(true, false))));
    adapter_->RegisterMsgHandler<VelquistMsg>(calls_.Recorder("second"));
    Deliver(*adapter_, Frame(1, Serialized(WithMembers(true, false))));
    Deliver(*adapter_, Frame(1, Serialized(WithMembers(true, false))));
    EXPECT_EQ(calls_.Take(),
              (std::vector<std::string>{"first:VelquistMsg", "second:VelquistMsg", "second:VelquistMsg"}));
}

// The first frame belongs wholly to the handler found for it: the replacement must not be called
// for that frame, only for the second. Hence one run and one recorded call from two frames.
TEST_F(LcpAdapterDispatch, HandlerMayRegisterFromInsideADispatch) {
    int runs = 0;
    adapter_->RegisterMsgHandler<VelquistMsg>([&](const google::protobuf::Message&) {
        ++runs;
        // Replaces itself while it runs; must neither deadlock nor destroy
        // the running handler.
        adapter_->RegisterMsgHandler<VelquistMsg>(calls_.Recorder("replacement"));
    });
    Deliver(*adapter_, Frame(1, Serialized(WithMembers(true, false))));
    Deliver(*adapter_, Frame(1, Serialized(WithMembers(true, false))));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(calls_.Take(), (std::vector<std::string>{"replacement:VelquistMsg"}));
}

TEST_F(LcpAdapterDispatch, LongSocketPathIsCut) {
    // The prefix has 9 characters, and 9 + 111 = 120. The adapter keeps 107, as sun_path holds 108
    // bytes on Linux and the last is needed for the terminating zero.
    const std::string longPath = "/var/run/" + std::string(111, 'p');
    ASSERT_EQ(longPath.size(), 120u);
    log_.Clear();
    boost::intrusive_ptr<LcpAdapter> a(new LcpAdapter(nullptr, longPath));
    EXPECT_EQ(a->SocketPath(), longPath.substr(0, 107));
    std::vector<std::string> lines = log_.MessagesContaining("Zem-Agent socket path too long");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("src/framework/lcpAdapter: Zem-Agent socket path too long, truncated to [" +
                            longPath.substr(0, 107) + "]"),
              std::string::npos);
    log_.Clear();
    boost::intrusive_ptr<LcpAdapter> b(new LcpAdapter(nullptr, LcpAdapter::kZemAgentSocketPath));
    EXPECT_EQ(b->SocketPath(), LcpAdapter::kZemAgentSocketPath);
    EXPECT_TRUE(log_.Messages().empty());
}

TEST(LcpAdapter, SocketPathByNodeKind) {
    EXPECT_STREQ(LcpAdapter::SocketPathForNode(false), "/var/run/tarvex/zem-agent/zema_link");
    EXPECT_STREQ(LcpAdapter::SocketPathForNode(true), "/var/run/tarvex/gw-controller/gw_link");
}

TEST_F(LcpAdapterDispatch, SendBeforeStartFails) {
    // The message itself is well formed, so the failure comes from the missing link alone.
    EXPECT_FALSE(adapter_->SendMsg(1, WithMembers(true, false)));
    EXPECT_EQ(log_.MessagesContaining("errorCode=\"OPS00002\"").size(), 1u);
    adapter_->Stop();  // harmless without a link
}

// A listening socket that plays the control-plane agent.
class AgentPeer {
  public:
    // A constructor cannot use the fatal assertions, so the outcome is kept for ok(), which the
    // test checks before anything connects.
    AgentPeer() {
        dir_ = tmp_.path().string();
        path_ = dir_ + "/zema_link";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The structure was zeroed and the copy stops one byte early, so the path stays
        // terminated.
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              ::listen(listener_, 4) == 0;
    }
    // Runs before the members are destroyed, so the socket file is gone by the time tmp_ removes
    // its directory.
    ~AgentPeer() {
        if (client_ >= 0) ::close(client_);
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    // The kernel completes a connect as soon as the listen queue has room, so the test can start
    // the adapter first and accept afterwards on the same thread. The poll turns a connection that
    // never comes into a failure instead of a hang.
    bool Accept() {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        client_ = ::accept(listener_, nullptr, nullptr);
        return client_ >= 0;
    }
    bool Write(const std::string& b) {
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the
        // whole test process.
        return ::send(client_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
    }
    // A stream may deliver a frame in pieces, so this goes on until n bytes are there. The ten
    // seconds apply to each piece; a closed connection, where recv gives 0, is a failure. With n =
    // 0 it succeeds at once without polling.
    bool Read(size_t n, std::string* out) {
        out->assign(n, '\0');
        for (size_t got = 0; got < n;) {
            pollfd p{client_, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) return false;
            ssize_t r = ::recv(client_, out->data() + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    bool ReadFrame(std::string* frame) {
        std::string head, body;
        if (!Read(6, &head)) return false;
        // Each byte goes through uint8_t first, because a plain char may be signed and 0x80 would
        // then spread ones over the upper bits.
        size_t len = (size_t(uint8_t(head[2])) << 24) | (size_t(uint8_t(head[3])) << 16) |
                     (size_t(uint8_t(head[4])) << 8) | size_t(uint8_t(head[5]));
        // The lower bound is tested first, since len - 6 would wrap to a huge size for a smaller
        // length.
        if (len < 6 || !Read(len - 6, &body)) return false;
        *frame = head + body;
        return true;
    }

  private:
    test_support::TempDir tmp_{"lcp"};
    std::string dir_, path_;
    int listener_ = -1, client_ = -1;
    bool ok_ = false;
};

TEST(LcpAdapterOverSocket, SendsAndDispatchesOnTheReceiveWorker) {
    test_support::SyslogCapture log;
    Logger::logLevel = LOG_LEVEL_DEBUG;
    boost::property_tree::ptree config;
    config.put("provider.manual_clock", true);
    AsioZemProvider provider(config);
    metrics::MetricRegistry registry;
    boost::intrusive_ptr<WorkGroup> group(new WorkGroup("korvel", registry, -1));
    group->Start(4);
    AgentPeer peer;
    ASSERT_TRUE(peer.ok());
    // Declared outside the block because the receive loop may hold the adapter, and so the
    // handlers pointing here, beyond the block's end.
    Calls calls;
    {
        boost::intrusive_ptr<LcpAdapter> adapter(new LcpAdapter(group, peer.path()));
        ASSERT_TRUE(adapter->Start(provider));
        ASSERT_NE(adapter->Link(), nullptr);
        ASSERT_TRUE(peer.Accept());
        // Registered while the link is already up. No frame can slip past, as the peer writes its
        // first one only further down.
        adapter->RegisterMsgHandler<VelquistMsg>(calls.Recorder("v"));
        adapter->RegisterMsgHandler<GlimraMsg>(calls.Recorder("g"));

        // An empty message is a bare header of type 1 and length 6.
        ASSERT_TRUE(adapter->SendMsg(1, LcpDpMsg()));
        std::string got;
        ASSERT_TRUE(peer.ReadFrame(&got));
        EXPECT_EQ(got, Header(0, 1, 6));

        LcpDpMsg msg = WithMembers(false, true);
        ASSERT_TRUE(adapter->SendMsg(1, msg));
        ASSERT_TRUE(peer.ReadFrame(&got));
        EXPECT_EQ(got, Frame(1, Serialized(msg)));
        EXPECT_EQ(log.MessagesContaining("Send msg to zem-agent, msg is").size(), 2u);

        ASSERT_TRUE(peer.Write(Frame(1, Serialized(WithMembers(true, true)))));
        ASSERT_TRUE(calls.WaitFor(2));
        EXPECT_EQ(calls.Take(), (std::vector<std::string>{"v:VelquistMsg", "g:GlimraMsg"}));
        // Handlers run on a worker of the group and not on the thread that registered them, so
        // whatever they share needs a lock, as Calls has.
        EXPECT_NE(calls.Thread(), std::this_thread::get_id());

        adapter->Stop();
        // Stop is final: later sends return false with one line from the link, and a new Start is
        // refused.
        EXPECT_FALSE(adapter->SendMsg(1, msg));
        EXPECT_EQ(log.MessagesContaining("DpLink: failed to put a message into queue").size(), 1u);
        EXPECT_FALSE(adapter->Start(provider));
    }
    // The adapter goes away once its receive loop has let it go; the group's
    // Stop returns only when both loops have ended.
    group->Stop();
}

}  // namespace
}  // namespace zem::Korvel
