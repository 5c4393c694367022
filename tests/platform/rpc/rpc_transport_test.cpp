// Calls over real loopback TCP and Unix sockets between two transports of this process.
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "platform/rpc/flow_control.h"
#include "platform/rpc/stub_base.h"
#include "platform/rpc/wire/frame.h"
#include "tests/fixtures/endpoints.h"
#include "tests/fixtures/eventually.h"
#include "tests/platform/rpc/rpc_test_support.h"

namespace zem::rpc::testing {
namespace {

std::shared_ptr<RpcChannel> OpenChannel(RpcProvider& p, const std::string& endpoint,
                                        const std::string& service,
                                        boost::system::error_code* error = nullptr) {
    std::promise<std::pair<boost::system::error_code, std::shared_ptr<RpcChannel>>> done;
    net::Endpoint ep(endpoint);
    p.transport().GetConnection(
        ep, [&](const boost::system::error_code& ec, const std::shared_ptr<Connection>& c) {
            if (ec) return done.set_value({ec, nullptr});
            EXPECT_TRUE(flowcontrol::IsConnectionAcceptStreamWithWindow(c, 0));
            auto ch = p.channel_factory().CreateChannel(ep, service, c);
            ch->Open([&](const boost::system::error_code& e, const std::shared_ptr<RpcChannel>& opened) {
                done.set_value({e, opened});
            });
        });
    auto answer = done.get_future();
    if (!test_support::Ready(answer)) {
        ADD_FAILURE() << "no channel to " << endpoint;
        return nullptr;
    }
    auto r = answer.get();
    if (error) *error = r.first;
    return r.second;
}

// Starts a call; no delivery may happen while the operation runs on this thread.
RpcCallPtr StartCall(const std::shared_ptr<RpcChannel>& ch, const RpcMethod& m,
                     const std::shared_ptr<RecordingConsumer>& consumer) {
    RpcCallPtr call = ch->NewCall(m);
    inside_call_operation = true;
    call->Start(TestContext(), consumer);
    inside_call_operation = false;
    return call;
}

struct Sockets {
    const char* name;
    bool unix_socket;
};

class RpcCallTest : public ::testing::TestWithParam<Sockets> {
  protected:
    void SetUp() override {
        std::string listen = GetParam().unix_socket ? unix_.text() : "tcp://127.0.0.1:0";
        auto builder = server_.NewServerBuilder();
        builder->AddListeningEndpoint(net::Endpoint(listen)).RegisterService(&service_);
        server_handle_ = builder->BuildStarted();
        ASSERT_TRUE(server_handle_);
        endpoint_ = server_handle_->listening_endpoints().at(0).text();
        channel_ = OpenChannel(client_, endpoint_, "test.Echo");
        ASSERT_TRUE(channel_);
    }
    void TearDown() override {
        channel_.reset();
        server_handle_.reset();
        client_.Shutdown();
        server_.Shutdown();
        io_.Stop();
    }

    const test_support::UnusedEndpoint unix_{"calls.sock"};
    IoThreads io_;
    RpcProvider server_{io_.io()};
    RpcProvider client_{io_.io()};
    TestService service_;
    std::unique_ptr<Server> server_handle_;
    std::string endpoint_;
    std::shared_ptr<RpcChannel> channel_;
};

TEST_P(RpcCallTest, UnaryRoundTripCarriesAProtobufMessage) {
    google::protobuf::FileDescriptorProto request;
    request.set_name("tarndb.proto");
    request.set_package("tarvex.zem.tarndb");
    auto consumer = std::make_shared<RecordingConsumer>();
    auto call = StartCall(channel_, service_.method("Echo"), consumer);
    inside_call_operation = true;
    EXPECT_TRUE(call->SendLast(request, AppStatus()));
    inside_call_operation = false;
    auto events = consumer->WaitFinal();
    ASSERT_EQ(events.size(), 3u);
    google::protobuf::FileDescriptorProto response;
    ASSERT_TRUE(response.ParseFromString(events[1].substr(5)));
    EXPECT_EQ(response.package(), "tarvex.zem.tarndb");
    EXPECT_EQ(events[2], "final:0");
    EXPECT_FALSE(consumer->misordered);
    EXPECT_EQ(call->status().code(), 0);
}

TEST_P(RpcCallTest, StreamsAndStatuses) {
    struct Case {
        const char* method;
        std::vector<std::string> requests;
        bool end_with_error;
        std::vector<std::string> expected;
    } cases[] = {
        {"Collect", {"a", "b", "c"}, false, {"prepare", "next:a,b,c", "final:0"}},
        {"Collect", {}, false, {"prepare", "next:", "final:0"}},
        {"Collect", {"a"}, true, {"prepare", "final:1000"}},
        {"Count", {"3"}, false, {"prepare", "next:0", "next:1", "next:2", "final:0"}},
        {"Fail", {"x"}, false, {"prepare", "final:1001"}},
        {"Echo", {}, false, {"prepare", "final:3"}},  // request stream ended without a request
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto consumer = std::make_shared<RecordingConsumer>();
        auto call = StartCall(channel_, service_.method(c.method), consumer);
        inside_call_operation = true;
        for (const auto& r : c.requests) EXPECT_TRUE(call->Send(array_view(r)));
        call->End(c.end_with_error ? AppStatus(AppStatus::APPLICATION_ERROR) : AppStatus());
        EXPECT_FALSE(call->Send(array_view(std::string("late"))));  // after End nothing is sent
        inside_call_operation = false;
        EXPECT_EQ(consumer->WaitFinal(), c.expected);
        EXPECT_FALSE(consumer->misordered);
    }
}

TEST_P(RpcCallTest, UnknownMethodAndServiceAreRefused) {
    auto consumer = std::make_shared<RecordingConsumer>();
    auto call = StartCall(channel_, RpcMethod("test.Echo", "Nope", RpcMethodKind::kUnary), consumer);
    call->SendLast(array_view(std::string("x")), AppStatus());
    EXPECT_EQ(consumer->WaitFinal().back(), "final:" + std::to_string(Status::UNIMPLEMENTED));

    boost::system::error_code ec;
    EXPECT_FALSE(OpenChannel(client_, endpoint_, "test.Missing", &ec));
    EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

TEST_P(RpcCallTest, CancelFromEitherSide) {
    for (bool client_side : {true, false}) {
        SCOPED_TRACE(client_side ? "client cancels" : "server cancels");
        size_t finished_before = service_.finished().size();
        auto consumer = std::make_shared<RecordingConsumer>();
        auto call = StartCall(channel_, service_.method("Hang"), consumer);
        call->SendLast(array_view(std::string("x")), AppStatus());
        auto server_call = service_.last_hang();
        ASSERT_TRUE(server_call);
        EXPECT_TRUE(server_call->status().pending());
        if (client_side) {
            inside_call_operation = true;
            call->Cancel();
            inside_call_operation = false;
        } else {
            server_call->Cancel();
        }
        EXPECT_EQ(consumer->WaitFinal(), (std::vector<std::string>{"prepare", "final:1"}));
        ASSERT_TRUE(service_.WaitFinished(finished_before + 1));
        EXPECT_EQ(service_.finished().back(), "1");
        EXPECT_FALSE(server_call->writer()->Last(array_view(std::string("late"))));
        EXPECT_FALSE(consumer->misordered);
        // The library holds no finished call: a new one on the same channel still works.
        auto again = std::make_shared<RecordingConsumer>();
        StartCall(channel_, service_.method("Echo"), again)
            ->SendLast(array_view(std::string("y")), AppStatus());
        EXPECT_EQ(again->WaitFinal().back(), "final:0");
    }
}

TEST_P(RpcCallTest, OversizedPayloadsFailTheCallNotTheConnection) {
    auto consumer = std::make_shared<RecordingConsumer>();
    auto call = StartCall(channel_, service_.method("Hang"), consumer);
    std::string huge(RpcConnectionOptions::kDefaultMaxPayload + 1, 'z');
    EXPECT_FALSE(call->Send(array_view(huge)));
    EXPECT_EQ(consumer->WaitFinal().back(), "final:" + std::to_string(Status::RESOURCE_EXHAUSTED));

    auto big = std::make_shared<RecordingConsumer>();
    StartCall(channel_, service_.method("Big"), big)
        ->SendLast(array_view(std::to_string(RpcConnectionOptions::kDefaultMaxPayload + 1)), AppStatus());
    EXPECT_EQ(big->WaitFinal().back(), "final:" + std::to_string(Status::RESOURCE_EXHAUSTED));
    EXPECT_TRUE(channel_->IsOpen());
}

TEST_P(RpcCallTest, PeerLostMidCallEndsEveryCallAndFiresStreamDown) {
    StubBase stub("tester", endpoint_, channel_);
    std::promise<CloseReason> down;
    stub.SetOnStreamDown([&](CloseReason r) { down.set_value(r); });
    std::vector<std::shared_ptr<RecordingConsumer>> consumers;
    for (int i = 0; i < 3; ++i) {
        consumers.push_back(std::make_shared<RecordingConsumer>());
        StartCall(channel_, service_.method("Hang"), consumers.back())
            ->SendLast(array_view(std::string("x")), AppStatus());
    }
    ASSERT_TRUE(service_.last_hang());
    server_handle_.reset();
    server_.Shutdown();  // the peer's sockets close as when its process dies
    for (auto& c : consumers) {
        EXPECT_EQ(c->WaitFinal().back(), "final:" + std::to_string(Status::UNAVAILABLE));
        EXPECT_FALSE(c->misordered);
    }
    auto f = down.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    CloseReason r = f.get();
    EXPECT_TRUE(r == CLOSE_REASON_CONNECTION_LOST || r == CLOSE_REASON_SHUTDOWN) << CloseReasonToCStr(r);
    // A call on the dead channel still gets Prepare, then its final status.
    auto late = std::make_shared<RecordingConsumer>();
    StartCall(channel_, service_.method("Echo"), late);
    EXPECT_EQ(late->WaitFinal(),
              (std::vector<std::string>{"prepare", "final:" + std::to_string(Status::UNAVAILABLE)}));
}

INSTANTIATE_TEST_SUITE_P(Sockets, RpcCallTest,
                         ::testing::Values(Sockets{"Tcp", false}, Sockets{"Unix", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Raw bytes from a misbehaving peer: the connection is closed, the process and the
// server's other connections carry on.
TEST(RpcMalformedInput, BadFramesCloseOnlyThatConnection) {
    IoThreads io;
    RpcProvider server(io.io());
    TestService service;
    auto builder = server.NewServerBuilder();
    builder->AddListeningEndpoint(net::Endpoint("tcp://127.0.0.1:0")).RegisterService(&service);
    auto handle = builder->BuildStarted();
    ASSERT_TRUE(handle);
    net::Endpoint ep = handle->listening_endpoints().at(0);

    auto u32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    std::string hello = wire::EncodeFrame(wire::FrameType::kHello, 0, 0, wire::EncodeHello({}));
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"unknown type", u32(9) + std::string("\x7f", 1) + std::string(8, '\0')},
        {"length below header", u32(3) + std::string(9, '\0')},
        {"oversized",
         u32(RpcConnectionOptions::kDefaultMaxPayload + 10) + std::string("\x11", 1) + std::string(8, '\0')},
        {"frame before hello",
         wire::EncodeFrame(wire::FrameType::kOpen, 1, 0, std::string("\0\0\0\0\0\x01x", 7))},
        {"bad hello", wire::EncodeFrame(wire::FrameType::kHello, 0, 0, std::string("\x01\x00\x05", 3))},
        {"open with wrong side id",
         hello + wire::EncodeFrame(wire::FrameType::kOpen, 2, 0, wire::EncodeOpen({"", "", "test.Echo"}))},
        {"bad status payload",
         hello + wire::EncodeFrame(wire::FrameType::kFinal, 1, 1, std::string("\x01", 1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context local;
        boost::asio::ip::tcp::socket s(local);
        s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), ep.port()));
        boost::asio::write(s, boost::asio::buffer(c.bytes));
        // The server answers with its HELLO and then closes: reading ends in EOF.
        boost::system::error_code ec;
        std::string sink;
        char buf[256];
        for (;;) {
            size_t n = s.read_some(boost::asio::buffer(buf), ec);
            if (ec) break;
            sink.append(buf, n);
        }
        EXPECT_EQ(ec, boost::asio::error::eof);
    }
    RpcProvider client(io.io());
    auto ch = OpenChannel(client, ep.text(), "test.Echo");
    ASSERT_TRUE(ch);
    auto consumer = std::make_shared<RecordingConsumer>();
    StartCall(ch, service.method("Echo"), consumer)->SendLast(array_view(std::string("ok")), AppStatus());
    EXPECT_EQ(consumer->WaitFinal(), (std::vector<std::string>{"prepare", "next:ok", "final:0"}));
    ch.reset();
    client.Shutdown();
    server.Shutdown();
    io.Stop();
}

TEST(RpcTransportErrors, BadEndpointsFailLater) {
    IoThreads io;
    RpcProvider p(io.io());
    // A port held bound and never listened on refuses, whatever else runs on the machine.
    const test_support::RefusingPort refusing;
    ASSERT_TRUE(refusing.ok());
    struct Case {
        std::string endpoint;
        boost::system::error_code expected;
    } cases[] = {
        {"bogus", boost::asio::error::invalid_argument},
        {"zem://nobody", boost::asio::error::host_unreachable},
        {refusing.endpoint(), boost::asio::error::connection_refused},
        {"unix:///nonexistent/dir/s.sock",
         boost::system::error_code(ENOENT, boost::system::system_category())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        std::promise<boost::system::error_code> done;
        auto caller = std::this_thread::get_id();
        p.transport().GetConnection(net::Endpoint(c.endpoint), [&](const boost::system::error_code& ec,
                                                                   const std::shared_ptr<Connection>& conn) {
            EXPECT_NE(std::this_thread::get_id(), caller);
            EXPECT_FALSE(conn);
            done.set_value(ec);
        });
        auto result = done.get_future();
        ASSERT_TRUE(test_support::Ready(result)) << "no answer";
        EXPECT_EQ(result.get(), c.expected);
    }
    p.Shutdown();
    EXPECT_TRUE(p.transport().IsShutdown());
    std::promise<boost::system::error_code> done;
    p.transport().GetConnection(
        net::Endpoint(refusing.endpoint()),
        [&](const boost::system::error_code& ec, const std::shared_ptr<Connection>&) { done.set_value(ec); });
    auto result = done.get_future();
    ASSERT_TRUE(test_support::Ready(result)) << "no answer";
    EXPECT_EQ(result.get(), boost::asio::error::shut_down);
    io.Stop();
}

}  // namespace
}  // namespace zem::rpc::testing
