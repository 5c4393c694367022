// How frames meet the socket over real loopback connections: a unary call leaves in one
// write each way, a read that brings many frames delivers them all, a frame cut at any
// byte of its header waits for its rest, a large frame after small ones arrives whole, a
// gathered write the peer cuts short ends every call on the connection, a peer that closes
// right after its last frame is heard to the end, and a cancel that races the coalesced
// write of its call ends the call exactly once. A caller outside the loop writes its call
// from its own thread when the connection is idle, and queues behind a write under way; one
// that waits in AwaitEnd reads its answer itself, and gives back to the loop whatever else
// arrives, the end that another thread or the peer brings, and the read side when it is done.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "tests/fixtures/eventually.h"
#include "tests/platform/rpc/raw_wire_server.h"
#include "tests/platform/rpc/rpc_test_support.h"

namespace zem::rpc::testing {
namespace {

using test_support::Eventually;
using wire::FrameType;

constexpr auto kWait = std::chrono::seconds(10);

std::shared_ptr<Connection> ConnectionOf(RpcProvider& p, const net::Endpoint& ep) {
    std::promise<std::shared_ptr<Connection>> done;
    p.transport().GetConnection(
        ep, [&](const boost::system::error_code& ec, const std::shared_ptr<Connection>& c) {
            done.set_value(ec ? nullptr : c);
        });
    auto f = done.get_future();
    return f.wait_for(kWait) == std::future_status::ready ? f.get() : nullptr;
}

// Runs f on a thread of the loop and waits for it.
void OnLoop(boost::asio::io_context& io, const std::function<void()>& f) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    boost::asio::post(io, [f, done] {
        f();
        done->set_value();
    });
    if (!test_support::Ready(ran))
        ADD_FAILURE() << "the loop did not run the function within the bounded wait";
}

std::string Final(int code) {
    return wire::EncodeStatus(code, "");
}

// A client transport that dials a peer played by hand: the test reads what the client
// writes and answers with bytes cut and joined as it likes.
class RawServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(raw_.ok());
        endpoint_ = net::Endpoint("tcp://127.0.0.1:" + std::to_string(raw_.port()));
        std::promise<std::shared_ptr<Connection>> up;
        client_.transport().GetConnection(
            endpoint_, [&](const boost::system::error_code& ec, const std::shared_ptr<Connection>& c) {
                up.set_value(ec ? nullptr : c);
            });
        peer_ = raw_.Accept();
        ASSERT_TRUE(peer_);
        wire::Header h;
        std::string payload;
        ASSERT_TRUE(peer_->Read(&h, &payload));
        ASSERT_EQ(h.type, FrameType::kHello);
        ASSERT_TRUE(peer_->Send(FrameType::kHello, 0, 0, wire::EncodeHello(wire::Hello())));
        auto f = up.get_future();
        ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
        conn_ = f.get();
        ASSERT_TRUE(conn_);

        std::promise<std::shared_ptr<RpcChannel>> opened;
        client_.channel_factory()
            .CreateChannel(endpoint_, "test.Echo", conn_)
            ->Open([&](const boost::system::error_code& e, const std::shared_ptr<RpcChannel>& ch) {
                opened.set_value(e ? nullptr : ch);
            });
        ASSERT_TRUE(peer_->Read(&h, &payload));
        ASSERT_EQ(h.type, FrameType::kOpen);
        channel_id_ = h.channel;
        ASSERT_TRUE(peer_->Send(FrameType::kOpenAck, channel_id_, 0, wire::EncodeByte(0)));
        auto o = opened.get_future();
        ASSERT_EQ(o.wait_for(kWait), std::future_status::ready);
        channel_ = o.get();
        ASSERT_TRUE(channel_);
    }
    void TearDown() override {
        channel_.reset();
        client_.Shutdown();
        io_.Stop();
    }

    // Starts an Echo call; the peer reads its CALL_START, REQUEST and REQUEST_END. 0 when
    // those did not come.
    uint32_t StartEcho(const std::shared_ptr<RecordingConsumer>& consumer, const std::string& request) {
        auto call = channel_->NewCall(service_.method("Echo"));
        started_ = call;
        call->Start(TestContext(), consumer);
        call->SendLast(array_view(request), AppStatus());
        wire::Header h;
        std::string payload;
        if (!peer_->Read(&h, &payload) || h.type != FrameType::kCallStart) return 0;
        uint32_t id = h.call;
        if (!peer_->Read(&h, &payload) || h.type != FrameType::kRequest || payload != request) return 0;
        if (!peer_->Read(&h, &payload) || h.type != FrameType::kRequestEnd) return 0;
        return id;
    }
    std::string Answer(uint32_t call, const std::string& response) {
        return wire::EncodeFrame(FrameType::kResponse, channel_id_, call, response) +
               wire::EncodeFrame(FrameType::kFinal, channel_id_, call, Final(0));
    }

    IoThreads io_;
    RpcProvider client_{io_.io()};
    TestService service_;  // its method table only: the peer plays the server
    RawWireServer raw_;
    net::Endpoint endpoint_;
    std::unique_ptr<RawWirePeer> peer_;
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<RpcChannel> channel_;
    uint32_t channel_id_ = 0;
    RpcCallPtr started_;  // the call of the latest StartEcho
};

TEST_F(RawServerTest, AFrameCutAtAnyByteOfItsHeaderWaitsForItsRest) {
    const std::string response = "split reply";
    const size_t frame_size = wire::kHeaderSize + response.size();
    std::vector<size_t> cuts;
    for (size_t cut = 1; cut <= wire::kHeaderSize; ++cut) cuts.push_back(cut);
    cuts.insert(cuts.end(), {wire::kHeaderSize + 1, frame_size - 1, frame_size, frame_size + 5});
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut after byte " + std::to_string(cut));
        auto consumer = std::make_shared<RecordingConsumer>();
        uint32_t call = StartEcho(consumer, "q");
        ASSERT_NE(call, 0u);
        const std::string bytes = Answer(call, response);
        const uint64_t reads = conn_->stats().reads;
        ASSERT_TRUE(peer_->SendBytes(bytes.substr(0, cut)));
        // The client has read the first piece on its own before the rest is sent.
        ASSERT_TRUE(Eventually([&] { return conn_->stats().reads > reads; }));
        ASSERT_TRUE(peer_->SendBytes(bytes.substr(cut)));
        EXPECT_EQ(consumer->WaitFinal(),
                  (std::vector<std::string>{"prepare", "next:" + response, "final:0"}));
        EXPECT_FALSE(consumer->misordered);
    }
    EXPECT_TRUE(conn_->IsOpen());
}

TEST_F(RawServerTest, EveryFrameOfOneReadIsDelivered) {
    const int kCalls = 30;
    std::vector<std::shared_ptr<RecordingConsumer>> consumers;
    std::string answers;
    for (int i = 0; i < kCalls; ++i) {
        consumers.push_back(std::make_shared<RecordingConsumer>());
        uint32_t call = StartEcho(consumers.back(), "q" + std::to_string(i));
        ASSERT_NE(call, 0u);
        answers += Answer(call, "r" + std::to_string(i));
    }
    const ConnectionStats before = conn_->stats();
    ASSERT_TRUE(peer_->SendBytes(answers));
    for (int i = 0; i < kCalls; ++i)
        EXPECT_EQ(consumers[i]->WaitFinal(),
                  (std::vector<std::string>{"prepare", "next:r" + std::to_string(i), "final:0"}));
    const ConnectionStats after = conn_->stats();
    EXPECT_EQ(after.frames_read - before.frames_read, 2u * kCalls);
    // One send of a couple of kilobytes: the client took the frames in a read or two.
    EXPECT_LE(after.reads - before.reads, 2u);
}

TEST_F(RawServerTest, ALargeFrameAfterSmallOnesArrivesWhole) {
    const std::string big(5u << 20, 'L');  // larger than the receive buffer and than what it keeps
    std::vector<std::shared_ptr<RecordingConsumer>> consumers;
    std::string answers;
    for (int i = 0; i < 8; ++i) {
        consumers.push_back(std::make_shared<RecordingConsumer>());
        uint32_t call = StartEcho(consumers.back(), "q");
        ASSERT_NE(call, 0u);
        answers += Answer(call, i == 3 ? big : "small" + std::to_string(i));
    }
    ASSERT_TRUE(peer_->SendBytes(answers));
    for (int i = 0; i < 8; ++i) {
        auto events = consumers[i]->WaitFinal();
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[1], "next:" + (i == 3 ? big : "small" + std::to_string(i)));
        EXPECT_EQ(events[2], "final:0");
    }
    // Small frames go on after the buffer has given the large one's room back.
    auto after = std::make_shared<RecordingConsumer>();
    uint32_t call = StartEcho(after, "q");
    ASSERT_NE(call, 0u);
    ASSERT_TRUE(peer_->SendBytes(Answer(call, "after")));
    EXPECT_EQ(after->WaitFinal(), (std::vector<std::string>{"prepare", "next:after", "final:0"}));
}

TEST_F(RawServerTest, AGatheredWriteCutShortByThePeerEndsEveryCall) {
    // Far more than the socket buffers hold; the peer reads none of it and goes away.
    const std::string request(4u << 20, 'W');
    std::vector<std::shared_ptr<RecordingConsumer>> consumers;
    for (int i = 0; i < 16; ++i) {
        consumers.push_back(std::make_shared<RecordingConsumer>());
        auto call = channel_->NewCall(service_.method("Echo"));
        call->Start(TestContext(), consumers.back());
        call->SendLast(array_view(request), AppStatus());
    }
    ASSERT_TRUE(Eventually([&] { return conn_->stats().bytes_written > (1u << 20); }));
    EXPECT_LT(conn_->stats().bytes_written, 16u * request.size());
    peer_->Close();
    for (auto& c : consumers) {
        EXPECT_EQ(c->WaitFinal(), (std::vector<std::string>{"prepare", "final:16"}));
        EXPECT_FALSE(c->misordered);
    }
    EXPECT_TRUE(Eventually([&] { return !conn_->IsOpen(); }));
    EXPECT_FALSE(channel_->IsOpen());
}

TEST_F(RawServerTest, APeerThatClosesRightAfterItsLastFrameIsHeardToTheEnd) {
    // The answer to one call and the end of the stream arrive together: the answer is
    // delivered, then the other call and the connection end.
    auto answered = std::make_shared<RecordingConsumer>();
    auto waiting = std::make_shared<RecordingConsumer>();
    const uint32_t first = StartEcho(answered, "q1");
    ASSERT_NE(first, 0u);
    ASSERT_NE(StartEcho(waiting, "q2"), 0u);
    ASSERT_TRUE(peer_->SendBytes(Answer(first, "last words")));
    peer_->Close();
    EXPECT_EQ(answered->WaitFinal(), (std::vector<std::string>{"prepare", "next:last words", "final:0"}));
    EXPECT_EQ(waiting->WaitFinal(), (std::vector<std::string>{"prepare", "final:16"}));
    EXPECT_TRUE(Eventually([&] { return !conn_->IsOpen(); }));
}

// A caller outside the loop writes its call from its own thread while the connection is
// idle: here the loop's every thread is held, so only the caller can have written it. Its
// three frames leave in one write; nothing is delivered inside its operations or while the
// loop is held. An answer that arrives before anyone waits for it, and a second call
// written while that answer lies unread, are both delivered once the loop runs again.
TEST_F(RawServerTest, ACallFromOutsideTheLoopIsWrittenByItsCaller) {
    LoopGate gate(io_.io(), 2);
    ASSERT_TRUE(gate.held());
    const ConnectionStats before = conn_->stats();
    auto first = std::make_shared<RecordingConsumer>();
    inside_call_operation = true;
    const uint32_t call = StartEcho(first, "direct");
    inside_call_operation = false;
    ASSERT_NE(call, 0u);
    EXPECT_EQ(conn_->stats().writes - before.writes, 1u);
    EXPECT_EQ(conn_->stats().frames_written - before.frames_written, 3u);
    ASSERT_TRUE(peer_->SendBytes(Answer(call, "answered early")));

    auto second = std::make_shared<RecordingConsumer>();
    inside_call_operation = true;
    const uint32_t next = StartEcho(second, "behind an unread answer");
    inside_call_operation = false;
    ASSERT_NE(next, 0u);
    EXPECT_NE(next, call);
    EXPECT_TRUE(first->events().empty());
    EXPECT_TRUE(second->events().empty());

    gate.Release();
    EXPECT_EQ(first->WaitFinal(), (std::vector<std::string>{"prepare", "next:answered early", "final:0"}));
    ASSERT_TRUE(peer_->SendBytes(Answer(next, "second")));
    EXPECT_EQ(second->WaitFinal(), (std::vector<std::string>{"prepare", "next:second", "final:0"}));
    EXPECT_FALSE(first->misordered);
    EXPECT_FALSE(second->misordered);
}

// The answer to a call written by its caller can be in before the caller waits: it is
// delivered on the loop and kept by the consumer, which then answers the wait at once.
TEST_F(RawServerTest, AnAnswerBeforeTheCallerWaitsIsKept) {
    for (int i = 0; i < 20; ++i) {
        auto consumer = std::make_shared<RecordingConsumer>();
        auto call = channel_->NewCall(service_.method("Echo"));
        call->Start(TestContext(), consumer);
        call->SendLast(array_view(std::string("quick")), AppStatus());
        wire::Header h;
        std::string payload;
        ASSERT_TRUE(peer_->Read(&h, &payload));
        ASSERT_EQ(h.type, FrameType::kCallStart);
        const uint32_t id = h.call;
        ASSERT_TRUE(peer_->Read(&h, &payload));
        ASSERT_TRUE(peer_->Read(&h, &payload));
        ASSERT_EQ(h.type, FrameType::kRequestEnd);
        ASSERT_TRUE(peer_->SendBytes(Answer(id, "at once " + std::to_string(i))));
        ASSERT_TRUE(Eventually([&] { return !call->status().pending(); }));
        EXPECT_EQ(consumer->events(),
                  (std::vector<std::string>{"prepare", "next:at once " + std::to_string(i), "final:0"}));
        EXPECT_FALSE(consumer->misordered);
    }
}

// While a large write is under way (the peer reads nothing), callers outside the loop find
// the connection busy and queue behind it: the peer then reads every frame whole, each
// call's frames in their order, the large call's first.
TEST_F(RawServerTest, CallersOutsideTheLoopQueueBehindAWriteUnderWay) {
    const std::string big(12u << 20, 'B');  // more than the socket buffers of both ends hold
    auto big_consumer = std::make_shared<RecordingConsumer>();
    auto big_call = channel_->NewCall(service_.method("Echo"));
    big_call->Start(TestContext(), big_consumer);
    big_call->SendLast(array_view(big), AppStatus());
    ASSERT_TRUE(Eventually([&] { return conn_->stats().frames_written >= 3; }));
    ASSERT_LT(conn_->stats().bytes_written, big.size());  // still being written

    constexpr int kThreads = 4, kCallsEach = 5;
    std::vector<std::shared_ptr<RecordingConsumer>> consumers(kThreads * kCallsEach);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCallsEach; ++i) {
                auto& consumer = consumers[t * kCallsEach + i];
                consumer = std::make_shared<RecordingConsumer>();
                auto call = channel_->NewCall(service_.method("Echo"));
                call->Start(TestContext(), consumer);
                call->SendLast(array_view("small " + std::to_string(t * kCallsEach + i)), AppStatus());
            }
        });
    }
    for (auto& c : callers) c.join();

    // Per call: the frame types seen so far, and its request.
    std::map<uint32_t, std::pair<std::vector<FrameType>, std::string>> seen;
    std::vector<uint32_t> order;
    const size_t frames = 3 * (1 + consumers.size());
    for (size_t n = 0; n < frames; ++n) {
        wire::Header h;
        std::string payload;
        ASSERT_TRUE(peer_->Read(&h, &payload)) << "frame " << n;
        ASSERT_EQ(h.channel, channel_id_);
        auto& [types, request] = seen[h.call];
        if (types.empty()) order.push_back(h.call);
        types.push_back(h.type);
        if (h.type == FrameType::kRequest) request = payload;
    }
    ASSERT_EQ(seen.size(), 1 + consumers.size());
    EXPECT_EQ(seen[order.front()].second, big);
    std::string answers;
    for (auto& [id, entry] : seen) {
        EXPECT_EQ(entry.first, (std::vector<FrameType>{FrameType::kCallStart, FrameType::kRequest,
                                                       FrameType::kRequestEnd}));
        answers += Answer(id, entry.second.size() < 100 ? "re " + entry.second : "big");
    }
    ASSERT_TRUE(peer_->SendBytes(answers));
    EXPECT_EQ(big_consumer->WaitFinal(), (std::vector<std::string>{"prepare", "next:big", "final:0"}));
    for (size_t i = 0; i < consumers.size(); ++i) {
        EXPECT_EQ(consumers[i]->WaitFinal(),
                  (std::vector<std::string>{"prepare", "next:re small " + std::to_string(i), "final:0"}));
        EXPECT_FALSE(consumers[i]->misordered);
    }
}

// The peer goes away while the loop is held, and callers outside the loop go on writing:
// the write that fails closes the connection later, on the loop, and every call ends there
// exactly once, none inside its caller's operations.
TEST_F(RawServerTest, ADirectWriteThatFailsEndsEveryCallOnTheLoop) {
    LoopGate gate(io_.io(), 2);
    ASSERT_TRUE(gate.held());
    peer_->Close();
    std::vector<std::shared_ptr<RecordingConsumer>> consumers;
    for (int i = 0; i < 40; ++i) {
        consumers.push_back(std::make_shared<RecordingConsumer>());
        auto call = channel_->NewCall(service_.method("Echo"));
        inside_call_operation = true;
        call->Start(TestContext(), consumers.back());
        call->SendLast(array_view(std::string(4096, 'x')), AppStatus());
        inside_call_operation = false;
    }
    for (auto& c : consumers) EXPECT_TRUE(c->events().empty());
    gate.Release();
    for (auto& c : consumers) {
        EXPECT_EQ(c->WaitFinal(), (std::vector<std::string>{"prepare", "final:16"}));
        EXPECT_FALSE(c->misordered);
    }
    EXPECT_TRUE(Eventually([&] { return !conn_->IsOpen(); }));
}

// Two transports of this process on one loop, the server with the test service.
class LoopbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto builder = server_.NewServerBuilder();
        builder->AddListeningEndpoint(net::Endpoint("tcp://127.0.0.1:0")).RegisterService(&service_);
        server_handle_ = builder->BuildStarted();
        ASSERT_TRUE(server_handle_);
        endpoint_ = server_handle_->listening_endpoints().at(0);
        channel_ = OpenEcho(client_, endpoint_);
        ASSERT_TRUE(channel_);
        conn_ = ConnectionOf(client_, endpoint_);
        ASSERT_TRUE(conn_);
    }
    void TearDown() override {
        channel_.reset();
        server_handle_.reset();
        client_.Shutdown();
        server_.Shutdown();
        io_.Stop();
    }
    void ExpectEchoWorks() {
        auto consumer = std::make_shared<RecordingConsumer>();
        auto call = channel_->NewCall(service_.method("Echo"));
        call->Start(TestContext(), consumer);
        call->SendLast(array_view(std::string("still")), AppStatus());
        EXPECT_EQ(consumer->WaitFinal(), (std::vector<std::string>{"prepare", "next:still", "final:0"}));
    }

    IoThreads io_;
    RpcProvider server_{io_.io()};
    RpcProvider client_{io_.io()};
    TestService service_;
    std::unique_ptr<Server> server_handle_;
    net::Endpoint endpoint_;
    std::shared_ptr<RpcChannel> channel_;
    std::shared_ptr<Connection> conn_;
};

TEST_F(LoopbackTest, AUnaryCallTakesOneWriteEachWay) {
    for (const std::string& request : {std::string("small"), std::string(256u << 10, 'M')}) {
        SCOPED_TRACE(request.size());
        const ConnectionStats before = conn_->stats();
        auto consumer = std::make_shared<RecordingConsumer>();
        // Started on the loop, as the agent's own code starts its calls.
        OnLoop(io_.io(), [&] {
            auto call = channel_->NewCall(service_.method("Echo"));
            call->Start(TestContext(), consumer);
            call->SendLast(array_view(request), AppStatus());
        });
        EXPECT_EQ(consumer->WaitFinal(), (std::vector<std::string>{"prepare", "next:" + request, "final:0"}));
        const ConnectionStats after = conn_->stats();
        // CALL_START, REQUEST and REQUEST_END in one gathered write (two when the connection's
        // drain, on another loop thread, began between the start and the request: never one a frame)...
        EXPECT_LE(after.writes - before.writes, 2u);
        EXPECT_EQ(after.frames_written - before.frames_written, 3u);
        // ... RESPONSE and FINAL back in one, read at once when it is small.
        EXPECT_EQ(after.frames_read - before.frames_read, 2u);
        if (request.size() < 1000) {
            EXPECT_EQ(after.reads - before.reads, 1u);
        }
    }
}

TEST_F(LoopbackTest, AServerStreamLeavesInFewWrites) {
    // The frames one turn of the server's loop produces leave together and arrive in few reads.
    const ConnectionStats before = conn_->stats();
    auto consumer = std::make_shared<RecordingConsumer>();
    auto call = channel_->NewCall(service_.method("Count"));
    call->Start(TestContext(), consumer);
    call->SendLast(array_view(std::string("200")), AppStatus());
    auto events = consumer->WaitFinal();
    ASSERT_EQ(events.size(), 202u);
    EXPECT_EQ(events[1], "next:0");
    EXPECT_EQ(events[200], "next:199");
    EXPECT_EQ(events.back(), "final:0");
    const ConnectionStats after = conn_->stats();
    EXPECT_EQ(after.frames_read - before.frames_read, 201u);
    EXPECT_LE(after.reads - before.reads, 20u);
}

TEST_F(LoopbackTest, ACancelRacingTheCoalescedWriteEndsTheCallOnce) {
    struct Case {
        const char* name;
        size_t request_size;
        bool on_loop;  // start, send and cancel in one turn of the client's loop
        int calls;
    } cases[] = {
        {"cancel in the same turn as the start", 8, true, 50},
        {"cancel from another thread, small request", 8, false, 200},
        {"cancel from another thread while a large write is under way", 2u << 20, false, 12},
    };
    // The turn of the first case runs on a client loop of one thread: with a second thread the
    // connection's drain of the previous call's work may still run there, take this start and
    // request in a round of its own and write them before the cancel is posted.
    IoThreads one_thread(1);
    RpcProvider one_thread_client(one_thread.io());
    std::shared_ptr<RpcChannel> one_thread_channel = OpenEcho(one_thread_client, endpoint_);
    ASSERT_TRUE(one_thread_channel);
    size_t started = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request(c.request_size, 'c');
        std::vector<std::shared_ptr<RecordingConsumer>> consumers;
        for (int i = 0; i < c.calls; ++i) {
            auto consumer = std::make_shared<RecordingConsumer>();
            consumers.push_back(consumer);
            auto run = [&] {
                auto call = (c.on_loop ? one_thread_channel : channel_)->NewCall(service_.method("Echo"));
                inside_call_operation = true;
                call->Start(TestContext(), consumer);
                call->SendLast(array_view(request), AppStatus());
                call->Cancel();
                inside_call_operation = false;
            };
            if (c.on_loop)
                OnLoop(one_thread.io(), run);
            else
                run();
        }
        for (auto& consumer : consumers) {
            auto events = consumer->WaitFinal();
            ASSERT_GE(events.size(), 2u);
            const std::string& last = events.back();
            EXPECT_TRUE(last == "final:0" || last == "final:1") << last;
            EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                    [](const std::string& e) { return e.rfind("final:", 0) == 0; }),
                      1);
            // Cancelled in the turn that sent it: the response can never have won.
            if (c.on_loop) {
                EXPECT_EQ(events, (std::vector<std::string>{"prepare", "final:1"}));
            }
            EXPECT_FALSE(consumer->misordered);
        }
        started += consumers.size();
        ExpectEchoWorks();
        ++started;
    }
    // Every call the server saw has ended there too (a cancel that overtook the request
    // leaves none behind).
    EXPECT_TRUE(Eventually([&] { return service_.finished().size() == service_.client_ids().size(); }));
    EXPECT_LE(service_.finished().size(), started);
    EXPECT_TRUE(conn_->IsOpen());
    one_thread_channel.reset();
    one_thread_client.Shutdown();
    one_thread.Stop();
}

TEST_F(LoopbackTest, AGatheredWriteOfTheServerCutShortByItsClient) {
    // A client played by hand asks for large responses, reads none, and goes away while
    // the server's write is under way; a call it left open ends, and the server goes on.
    struct Down {
        std::promise<ConnectionInfo> info;
        std::atomic<bool> seen{false};
    };
    auto down = std::make_shared<Down>();
    const int handler = server_.transport().RegisterConnectionDownHandler([down](const ConnectionInfo& info) {
        if (!info.outbound && !down->seen.exchange(true)) down->info.set_value(info);
    });
    RawWirePeer peer(endpoint_.port());
    ASSERT_TRUE(peer.ok());
    wire::Header h;
    std::string payload;
    ASSERT_TRUE(peer.Send(FrameType::kHello, 0, 0, wire::EncodeHello(wire::Hello())));
    ASSERT_TRUE(peer.Read(&h, &payload));
    wire::Open open;
    open.service = "test.Echo";
    ASSERT_TRUE(peer.Send(FrameType::kOpen, 1, 0, wire::EncodeOpen(open)));
    ASSERT_TRUE(peer.Read(&h, &payload));
    ASSERT_EQ(h.type, FrameType::kOpenAck);
    std::string calls;
    for (uint32_t id = 1; id <= 6; ++id) {
        const bool hang = id == 6;
        calls += wire::EncodeFrame(FrameType::kCallStart, 1, id, hang ? "Hang" : "Big");
        calls += wire::EncodeFrame(FrameType::kRequest, 1, id, hang ? "x" : std::to_string(8u << 20));
        calls += wire::EncodeFrame(FrameType::kRequestEnd, 1, id, Final(0));
    }
    const size_t finished_before = service_.finished().size();
    ASSERT_TRUE(peer.SendBytes(calls));
    ASSERT_TRUE(service_.last_hang());
    // The first response has come: the server's write of the others is under way.
    ASSERT_TRUE(peer.Read(&h, &payload));
    EXPECT_EQ(h.type, FrameType::kResponse);
    peer.Close();
    auto f = down->info.get_future();
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    server_.transport().UnregisterConnectionHandler(handler);
    EXPECT_EQ(f.get().close_reason, CLOSE_REASON_CONNECTION_LOST);
    ASSERT_TRUE(service_.WaitFinished(finished_before + 6));
    auto finished = service_.finished();
    EXPECT_NE(std::find(finished.begin() + static_cast<std::ptrdiff_t>(finished_before), finished.end(),
                        std::to_string(Status::UNAVAILABLE)),
              finished.end());
    ExpectEchoWorks();
}

// Callers on threads outside the loop, all at once on one connection, some writing from
// their own thread and some through the loop, while the connection is closed under them:
// every call ends exactly once, Prepare first, answered with its own request or ended by the
// close.
TEST_F(LoopbackTest, ManyCallersOutsideTheLoopWhileTheConnectionCloses) {
    constexpr int kThreads = 4, kCallsEach = 150;
    std::vector<std::vector<std::shared_ptr<RecordingConsumer>>> consumers(kThreads);
    std::atomic<int> started{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCallsEach; ++i) {
                auto consumer = std::make_shared<RecordingConsumer>();
                consumers[t].push_back(consumer);
                auto call = channel_->NewCall(service_.method("Echo"));
                inside_call_operation = true;
                call->Start(TestContext(), consumer);
                call->SendLast(array_view(std::to_string(t) + "/" + std::to_string(i)), AppStatus());
                inside_call_operation = false;
                // Every other call waits for its answer, as a blocking caller does.
                if (i % 2 == 0) consumer->WaitFinal();
                started.fetch_add(1);
            }
        });
    }
    ASSERT_TRUE(Eventually([&] { return started.load() >= kThreads * kCallsEach / 3; }));
    conn_->Close(CLOSE_REASON_LOCAL_CLOSE);
    for (auto& c : callers) c.join();
    int answered = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kCallsEach; ++i) {
            auto& consumer = consumers[t][i];
            auto events = consumer->WaitFinal();
            SCOPED_TRACE(std::to_string(t) + "/" + std::to_string(i));
            EXPECT_FALSE(consumer->misordered);
            ASSERT_GE(events.size(), 2u);
            EXPECT_EQ(events.front(), "prepare");
            if (events.back() == "final:0") {
                ++answered;
                EXPECT_EQ(events,
                          (std::vector<std::string>{
                              "prepare", "next:" + std::to_string(t) + "/" + std::to_string(i), "final:0"}));
            } else {
                EXPECT_EQ(events, (std::vector<std::string>{"prepare", "final:16"}));
            }
        }
    }
    EXPECT_GE(answered, kThreads * kCallsEach / 3 / 2);
    EXPECT_TRUE(Eventually([&] { return !conn_->IsOpen(); }));
}

// Callers that wait in AwaitEnd.

// Whether the thread waits in poll (the system call it is in, as the kernel reports it).
bool InPoll(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && (number == SYS_poll || number == SYS_ppoll);
}

class AwaitEndTest : public RawServerTest {
  protected:
    // The connection reads for its awaiting callers from the read after the first one asked:
    // that first call is still delivered by the loop.
    void SetUp() override {
        RawServerTest::SetUp();
        if (HasFatalFailure()) return;
        auto consumer = std::make_shared<RecordingConsumer>();
        const uint32_t id = StartEcho(consumer, "first");
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(started_->AwaitEnd(std::chrono::milliseconds(0)).pending());
        ASSERT_TRUE(peer_->SendBytes(Answer(id, "by the loop")));
        ASSERT_EQ(started_->AwaitEnd(kWait).code(), Status::OK);
        ASSERT_EQ(consumer->events(), (std::vector<std::string>{"prepare", "next:by the loop", "final:0"}));
    }
};

TEST_F(AwaitEndTest, TheCallerReadsAndDeliversItsAnswerWhileTheLoopIsHeld) {
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        LoopGate gate(io_.io(), 2);  // no loop thread can read or deliver
        ASSERT_TRUE(gate.held());
        auto consumer = std::make_shared<ThreadRecordingConsumer>();
        const uint32_t id = StartEcho(consumer, "request " + std::to_string(i));
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(peer_->SendBytes(Answer(id, "answer " + std::to_string(i))));
        EXPECT_EQ(started_->AwaitEnd(kWait).code(), Status::OK);
        EXPECT_EQ(consumer->events(),
                  (std::vector<std::string>{"prepare", "next:answer " + std::to_string(i), "final:0"}));
        EXPECT_EQ(consumer->threads(), std::set<std::thread::id>{std::this_thread::get_id()});
        EXPECT_FALSE(consumer->misordered);
    }
}

TEST_F(AwaitEndTest, AnotherCallsFramesGoBackToTheLoopWithTheRest) {
    // Started by another thread: the loop waits for the socket again.
    auto other = std::make_shared<ThreadRecordingConsumer>();
    uint32_t other_id = 0;
    std::thread([&] { other_id = StartEcho(other, "not awaited"); }).join();
    ASSERT_NE(other_id, 0u);
    auto mine = std::make_shared<ThreadRecordingConsumer>();
    const uint32_t my_id = StartEcho(mine, "awaited");
    ASSERT_NE(my_id, 0u);
    RpcCallPtr my_call = started_;
    // The other call's answer first, then a part of this call's, in one write, read by the
    // caller while the loop is held (its wait still pending); the rest later.
    std::optional<LoopGate> gate(std::in_place, io_.io(), 2);
    ASSERT_TRUE(gate->held());
    const std::string answer = Answer(my_id, "for the awaited");
    const std::string first = Answer(other_id, "for the other") + answer.substr(0, 7);
    const uint64_t read_before = conn_->stats().bytes_read;
    ASSERT_TRUE(peer_->SendBytes(first));
    auto waited = std::async(std::launch::async, [&] { return my_call->AwaitEnd(kWait); });
    ASSERT_TRUE(Eventually([&] { return conn_->stats().bytes_read - read_before == first.size(); }));
    gate.reset();
    EXPECT_EQ(other->WaitFinal(), (std::vector<std::string>{"prepare", "next:for the other", "final:0"}));
    ASSERT_TRUE(peer_->SendBytes(answer.substr(7)));
    ASSERT_EQ(waited.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(waited.get().code(), Status::OK);
    EXPECT_EQ(mine->events(), (std::vector<std::string>{"prepare", "next:for the awaited", "final:0"}));
    // Not the test's thread, nor the waiting one: the loop.
    EXPECT_EQ(other->threads().count(std::this_thread::get_id()), 0u);
}

// An end that does not come from the socket the caller reads still ends its wait at once.
struct EndRow {
    const char* name;
    std::function<void(RpcCall&, Connection&, RawWirePeer&)> end;
    int32_t code;
};

void PrintTo(const EndRow& row, std::ostream* os) {
    *os << row.name;
}

class AwaitEndEndsTest : public AwaitEndTest, public ::testing::WithParamInterface<EndRow> {};

TEST_P(AwaitEndEndsTest, TheWaitingCallerWakesToIt) {
    auto consumer = std::make_shared<RecordingConsumer>();
    ASSERT_NE(StartEcho(consumer, "never answered"), 0u);
    RpcCallPtr call = started_;
    std::atomic<pid_t> tid{0};
    auto waited = std::async(std::launch::async, [&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        return call->AwaitEnd(std::chrono::seconds(60));
    });
    ASSERT_TRUE(Eventually([&] { return tid.load() != 0 && InPoll(tid.load()); }));
    GetParam().end(*call, *conn_, *peer_);
    ASSERT_EQ(waited.wait_for(kWait), std::future_status::ready) << "the caller slept on";
    EXPECT_EQ(waited.get().code(), GetParam().code);
    ASSERT_FALSE(consumer->events().empty());
    EXPECT_EQ(consumer->events().back(), "final:" + std::to_string(GetParam().code));
    EXPECT_FALSE(consumer->misordered);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AwaitEndEndsTest,
    ::testing::Values(EndRow{"CancelledByAnotherThread",
                             [](RpcCall& c, Connection&, RawWirePeer&) { c.Cancel(); }, Status::CANCELLED},
                      EndRow{"ConnectionClosedHere",
                             [](RpcCall&, Connection& conn, RawWirePeer&) {
                                 conn.Close(CLOSE_REASON_LOCAL_CLOSE);
                             },
                             Status::UNAVAILABLE},
                      EndRow{"PeerCloses", [](RpcCall&, Connection&, RawWirePeer& peer) { peer.Close(); },
                             Status::UNAVAILABLE}),
    [](const ::testing::TestParamInfo<EndRow>& info) { return info.param.name; });

TEST_F(AwaitEndTest, AWaitThatTimesOutLeavesTheAnswerToTheLoop) {
    auto consumer = std::make_shared<ThreadRecordingConsumer>();
    const uint32_t id = StartEcho(consumer, "slow");
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(started_->AwaitEnd(std::chrono::milliseconds(20)).pending());
    ASSERT_TRUE(peer_->SendBytes(Answer(id, "after the wait")));
    EXPECT_EQ(consumer->WaitFinal(), (std::vector<std::string>{"prepare", "next:after the wait", "final:0"}));
    EXPECT_EQ(consumer->threads().count(std::this_thread::get_id()), 0u);
}

TEST_F(AwaitEndTest, OnALoopThreadNothingIsWaitedFor) {
    auto consumer = std::make_shared<RecordingConsumer>();
    const uint32_t id = StartEcho(consumer, "from the loop");
    ASSERT_NE(id, 0u);
    Status on_loop(0);
    OnLoop(io_.io(), [&] { on_loop = started_->AwaitEnd(kWait); });
    EXPECT_TRUE(on_loop.pending());
    ASSERT_TRUE(peer_->SendBytes(Answer(id, "delivered")));
    EXPECT_EQ(consumer->WaitFinal(), (std::vector<std::string>{"prepare", "next:delivered", "final:0"}));
}

// After an awaited call the read side stays with its thread for a moment, for its next call;
// calls that are not awaited, of that thread or another, are still answered.
TEST_F(AwaitEndTest, CallsThatAreNotAwaitedAreAnsweredAfterAnAwaitedOne) {
    for (bool same_thread : {true, false}) {
        SCOPED_TRACE(same_thread ? "same thread" : "another thread");
        auto awaited = std::make_shared<RecordingConsumer>();
        const uint32_t id = StartEcho(awaited, "awaited");
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(peer_->SendBytes(Answer(id, "read by the caller")));
        ASSERT_EQ(started_->AwaitEnd(kWait).code(), Status::OK);

        auto consumer = std::make_shared<RecordingConsumer>();
        uint32_t next = 0;
        if (same_thread) {
            next = StartEcho(consumer, "not awaited");
        } else {
            std::thread([&] { next = StartEcho(consumer, "not awaited"); }).join();
        }
        ASSERT_NE(next, 0u);
        ASSERT_TRUE(peer_->SendBytes(Answer(next, "by the loop")));
        EXPECT_EQ(consumer->WaitFinal(),
                  (std::vector<std::string>{"prepare", "next:by the loop", "final:0"}));
    }
}

// A server stream awaited over a real server: every response in order, then the end.
TEST_F(LoopbackTest, AnAwaitedServerStreamIsDeliveredWholeAndInOrder) {
    std::vector<std::string> expected{"prepare"};
    for (int i = 0; i < 200; ++i) expected.push_back("next:" + std::to_string(i));
    expected.push_back("final:0");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto consumer = std::make_shared<RecordingConsumer>();
        auto call = channel_->NewCall(service_.method("Count"));
        call->Start(TestContext(), consumer);
        call->SendLast(array_view(std::string("200")), AppStatus());
        EXPECT_EQ(call->AwaitEnd(kWait).code(), Status::OK);
        EXPECT_EQ(consumer->events(), expected);
        EXPECT_FALSE(consumer->misordered);
    }
    ExpectEchoWorks();
}

}  // namespace
}  // namespace zem::rpc::testing
