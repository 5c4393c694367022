// The hostsim router's side of a peer leaving, frame by frame: peers written by hand over
// loopback sockets see which channels the router closes, with which reason, and that the
// rest keep working; an agent's open that the leaving target never answered ends once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>

#include "hostsim/router/router.h"
#include "platform/rpc/connection_manager.h"
#include "tests/fixtures/eventually.h"
#include "tests/platform/rpc/rpc_test_support.h"

namespace zem::rpc::testing {
namespace {

using wire::FrameType;

using test_support::Eventually;

// The router on its own loop threads.
struct RouterUnderTest {
    RouterUnderTest() { ok = router.Listen(net::Endpoint("tcp://127.0.0.1:0"), &endpoint); }
    ~RouterUnderTest() {
        router.Stop();
        io.Stop();
    }
    bool Knows(const std::string& id, bool known = true) {
        return Eventually([&] {
            auto ids = router.AnnouncedIds();
            return (std::find(ids.begin(), ids.end(), id) != ids.end()) == known;
        });
    }

    IoThreads io;
    hostsim::Router router{io.io()};
    net::Endpoint endpoint;
    bool ok = false;
};

// A hand-written peer on the router that has read the router's HELLO and announced `id`.
std::unique_ptr<RawWirePeer> Announce(RouterUnderTest& r, const std::string& id) {
    auto peer = std::make_unique<RawWirePeer>(r.endpoint.port());
    wire::Header h;
    std::string payload;
    wire::Hello hello;
    hello.endpoint_ids = {id};
    EXPECT_TRUE(peer->ok() && peer->Read(&h, &payload) && h.type == FrameType::kHello) << id;
    EXPECT_TRUE(peer->Send(FrameType::kHello, 0, 0, wire::EncodeHello(hello))) << id;
    EXPECT_TRUE(r.Knows(id)) << id;
    return peer;
}

// One frame as a test compares it.
struct Frame {
    FrameType type;
    uint32_t channel;
    std::string payload;
    bool operator==(const Frame&) const = default;
    bool operator<(const Frame& o) const { return channel < o.channel; }
};
std::ostream& operator<<(std::ostream& os, const Frame& f) {
    return os << wire::FrameTypeName(f.type) << " ch " << f.channel << " (" << f.payload.size() << " bytes)";
}

Frame Next(RawWirePeer& peer) {
    wire::Header h;
    std::string payload;
    if (!peer.Read(&h, &payload)) return {FrameType::kHello, 0, "nothing (closed or silent)"};
    return {h.type, h.channel, payload};
}

Frame CloseFrame(uint32_t channel, CloseReason reason) {
    return {FrameType::kClose, channel, wire::EncodeByte(reason)};
}

Frame OpenFrame(uint32_t channel, const std::string& target, const std::string& source) {
    return {FrameType::kOpen, channel, wire::EncodeOpen({target, source, "test.Echo"})};
}

std::string OpenPayload(const std::string& target) {
    // Whatever the caller claims as its source, the router stamps its announced id.
    return wire::EncodeOpen({target, "forged", "test.Echo"});
}

TEST(GatewayRouterWire, PeerLeavingClosesEachOfItsChannelsOnTheOtherSideAndNothingElse) {
    RouterUnderTest r;
    ASSERT_TRUE(r.ok);
    auto a = Announce(r, "a");
    auto b = Announce(r, "b");
    auto c = Announce(r, "c");

    // a opens two channels to b and one to c; b and c accept.
    ASSERT_TRUE(a->Send(FrameType::kOpen, 1, 0, OpenPayload("b")));
    ASSERT_TRUE(a->Send(FrameType::kOpen, 3, 0, OpenPayload("b")));
    ASSERT_TRUE(a->Send(FrameType::kOpen, 5, 0, OpenPayload("c")));
    EXPECT_EQ(Next(*b), OpenFrame(2, "b", "a"));
    EXPECT_EQ(Next(*b), OpenFrame(4, "b", "a"));
    EXPECT_EQ(Next(*c), OpenFrame(2, "c", "a"));
    ASSERT_TRUE(b->Send(FrameType::kOpenAck, 2, 0, wire::EncodeByte(0)));
    ASSERT_TRUE(b->Send(FrameType::kOpenAck, 4, 0, wire::EncodeByte(0)));
    ASSERT_TRUE(c->Send(FrameType::kOpenAck, 2, 0, wire::EncodeByte(0)));
    std::set<Frame> acks;
    for (int i = 0; i < 3; ++i) acks.insert(Next(*a));
    EXPECT_EQ(acks, (std::set<Frame>{{FrameType::kOpenAck, 1, wire::EncodeByte(0)},
                                     {FrameType::kOpenAck, 3, wire::EncodeByte(0)},
                                     {FrameType::kOpenAck, 5, wire::EncodeByte(0)}}));
    EXPECT_EQ(r.router.RoutedChannels(), 3u);

    // b goes: a hears of both its channels to b.
    b->Close();
    std::set<Frame> closes = {Next(*a), Next(*a)};
    EXPECT_EQ(closes, (std::set<Frame>{CloseFrame(1, CLOSE_REASON_PEER_REMOVED),
                                       CloseFrame(3, CLOSE_REASON_PEER_REMOVED)}));
    EXPECT_EQ(r.router.RoutedChannels(), 1u);
    EXPECT_TRUE(r.Knows("b", false));

    // Nothing more came for the channel to c (the answer to this open is the next frame),
    // and that channel still carries frames.
    ASSERT_TRUE(a->Send(FrameType::kOpen, 7, 0, OpenPayload("b")));
    EXPECT_EQ(Next(*a), (Frame{FrameType::kOpenAck, 7, wire::EncodeByte(CLOSE_REASON_PEER_REMOVED)}));
    ASSERT_TRUE(a->Send(FrameType::kCallStart, 5, 1, "Echo"));
    EXPECT_EQ(Next(*c), (Frame{FrameType::kCallStart, 2, "Echo"}));

    // A new peer announces b: opens reach it again. It has not answered when a goes.
    auto b2 = Announce(r, "b");
    ASSERT_TRUE(a->Send(FrameType::kOpen, 9, 0, OpenPayload("b")));
    EXPECT_EQ(Next(*b2), OpenFrame(2, "b", "a"));
    a->Close();
    EXPECT_EQ(Next(*c), CloseFrame(2, CLOSE_REASON_PEER_REMOVED));
    EXPECT_EQ(Next(*b2), CloseFrame(2, CLOSE_REASON_PEER_REMOVED));
    EXPECT_EQ(r.router.RoutedChannels(), 0u);

    // A late answer for the closed channel is dropped; b2 stays connected.
    ASSERT_TRUE(b2->Send(FrameType::kOpenAck, 2, 0, wire::EncodeByte(0)));
    ASSERT_TRUE(c->Send(FrameType::kFinal, 2, 1, wire::EncodeStatus(0, "")));
    auto a2 = Announce(r, "a2");
    ASSERT_TRUE(a2->Send(FrameType::kOpen, 1, 0, OpenPayload("b")));
    EXPECT_EQ(Next(*b2), OpenFrame(4, "b", "a2"));
}

TEST(GatewayRouterWire, TargetLeavingBeforeItAnswersEndsTheAgentsOpenOnce) {
    RouterUnderTest r;
    ASSERT_TRUE(r.ok);
    auto zira = Announce(r, "z");

    RpcProvider agent(r.io.io());
    ConnectionManager connections(agent);
    std::promise<void> up;
    ConnectionParams params;
    params.reconnect = ReconnectPolicy(ReconnectPolicy::kNever, {});
    params.rpc_options = RpcConnectionOptions::Gateway(true, true);
    params.connect_handler = [&up](const ConnectionInfo&) { up.set_value(); };
    ASSERT_TRUE(connections.RequestConnection(r.endpoint, params));
    ASSERT_EQ(up.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    struct Counts {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<boost::system::error_code> opens;
        int closes = 0;
    };
    auto counts = std::make_shared<Counts>();
    net::Endpoint ep("zem://z");
    std::promise<std::shared_ptr<Connection>> conn;
    agent.transport().GetConnection(ep, [&](const boost::system::error_code&,
                                            const std::shared_ptr<Connection>& c) { conn.set_value(c); });
    auto connected = conn.get_future();
    ASSERT_TRUE(test_support::Ready(connected)) << "no connection to " << ep.text();
    auto ch = agent.channel_factory().CreateChannel(ep, "test.Echo", connected.get());
    ch->SetOnClose([counts](CloseReason) {
        std::lock_guard<std::mutex> l(counts->mu);
        ++counts->closes;
    });
    ch->Open([counts](const boost::system::error_code& ec, const std::shared_ptr<RpcChannel>&) {
        std::lock_guard<std::mutex> l(counts->mu);
        counts->opens.push_back(ec);
        counts->cv.notify_all();
    });
    EXPECT_EQ(Next(*zira), OpenFrame(2, "z", ""));  // the agent announced no id
    zira->Close();
    {
        std::unique_lock<std::mutex> l(counts->mu);
        ASSERT_TRUE(test_support::WaitOn(counts->cv, l, [&] { return !counts->opens.empty(); }));
    }
    EXPECT_FALSE(ch->IsOpen());
    agent.Shutdown();
    std::lock_guard<std::mutex> l(counts->mu);
    EXPECT_EQ(counts->opens,
              (std::vector<boost::system::error_code>{boost::asio::error::connection_aborted}));
    EXPECT_EQ(counts->closes, 0);  // it never opened, so it never went down
}

// a opens channel 1 to b through the router and b accepts: b's end is channel 2.
void OpenAToB(RawWirePeer& a, RawWirePeer& b) {
    ASSERT_TRUE(a.Send(FrameType::kOpen, 1, 0, OpenPayload("b")));
    ASSERT_EQ(Next(b), OpenFrame(2, "b", "a"));
    ASSERT_TRUE(b.Send(FrameType::kOpenAck, 2, 0, wire::EncodeByte(0)));
    ASSERT_EQ(Next(a), (Frame{FrameType::kOpenAck, 1, wire::EncodeByte(0)}));
}

TEST(GatewayRouterWire, EveryFrameOfOneReadIsRelayedInOrderAndLeavesInOneWritePerPeer) {
    RouterUnderTest r;
    ASSERT_TRUE(r.ok);
    auto a = Announce(r, "a");
    auto b = Announce(r, "b");
    OpenAToB(*a, *b);

    constexpr int kFrames = 30;
    std::string joined;
    for (int i = 1; i <= kFrames; ++i)
        joined += wire::EncodeFrame(FrameType::kRequest, 1, static_cast<uint32_t>(i),
                                    "request " + std::to_string(i));
    const auto before = r.router.counters();
    ASSERT_TRUE(a->SendBytes(joined));
    for (int i = 1; i <= kFrames; ++i) {
        wire::Header h;
        std::string payload;
        ASSERT_TRUE(b->Read(&h, &payload)) << "frame " << i;
        EXPECT_EQ(h.type, FrameType::kRequest);
        EXPECT_EQ(h.channel, 2u);
        EXPECT_EQ(h.call, static_cast<uint32_t>(i));
        EXPECT_EQ(payload, "request " + std::to_string(i));
    }
    const auto after = r.router.counters();
    EXPECT_EQ(after.frames_read - before.frames_read, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(after.frames_written - before.frames_written, static_cast<uint64_t>(kFrames));
    // However the socket cut the bytes, each read's frames went to b in one write.
    EXPECT_LE(after.writes - before.writes, after.reads - before.reads);
    EXPECT_LT(after.writes - before.writes, static_cast<uint64_t>(kFrames));
}

TEST(GatewayRouterWire, AFrameCutAtAnyByteOfItsHeaderIsRelayedWhole) {
    RouterUnderTest r;
    ASSERT_TRUE(r.ok);
    auto a = Announce(r, "a");
    auto b = Announce(r, "b");
    OpenAToB(*a, *b);

    const std::string payload(100, 'p');
    for (uint32_t cut = 1; cut <= wire::kHeaderSize; ++cut) {
        const std::string frame = wire::EncodeFrame(FrameType::kRequest, 1, cut, payload);
        ASSERT_TRUE(a->SendBytes(frame.substr(0, cut)));
        ASSERT_TRUE(a->SendBytes(frame.substr(cut)));
        EXPECT_EQ(Next(*b), (Frame{FrameType::kRequest, 2, payload})) << "cut at " << cut;
    }
}

TEST(GatewayRouterWire, APeerThatDoesNotReadHoldsUpNeitherTheRouterNorTheOrderOfItsFrames) {
    RouterUnderTest r;
    ASSERT_TRUE(r.ok);
    auto a = Announce(r, "a");
    auto b = Announce(r, "b");
    auto c = Announce(r, "c");
    OpenAToB(*a, *b);

    // Small frames, a frame far larger than the socket buffers, small frames again, while b
    // reads nothing: the router's writes to b are cut short and finish later.
    const std::string large(5u << 20, 'L');
    std::string joined;
    for (uint32_t i = 1; i <= 5; ++i) joined += wire::EncodeFrame(FrameType::kRequest, 1, i, "small");
    joined += wire::EncodeFrame(FrameType::kRequest, 1, 6, large);
    for (uint32_t i = 7; i <= 11; ++i) joined += wire::EncodeFrame(FrameType::kRequest, 1, i, "small");
    ASSERT_TRUE(a->SendBytes(joined));

    // Meanwhile the router serves the others.
    ASSERT_TRUE(a->Send(FrameType::kOpen, 3, 0, OpenPayload("c")));
    EXPECT_EQ(Next(*c), OpenFrame(2, "c", "a"));

    for (uint32_t i = 1; i <= 11; ++i) {
        wire::Header h;
        std::string payload;
        ASSERT_TRUE(b->Read(&h, &payload)) << "frame " << i;
        EXPECT_EQ(h.call, i);
        EXPECT_EQ(h.channel, 2u);
        EXPECT_TRUE(payload == (i == 6 ? large : std::string("small")))
            << "frame " << i << ": " << payload.size() << " bytes";
    }
}

}  // namespace
}  // namespace zem::rpc::testing
