// A channel that nobody holds while its Open waits for the peer: it stays alive and its
// open callback runs exactly once, whether the peer accepts, goes away, the transport
// shuts down, or the transport is destroyed after its loop stopped. The peer is a raw
// socket driven by the test.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "platform/rpc/wire/frame.h"
#include "tests/platform/rpc/rpc_test_support.h"

namespace zem::rpc::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Reads one frame from the raw peer socket.
wire::Header ReadFrame(tcp::socket& s, std::string* payload) {
    // The header has a fixed size and tells how long the payload is, so it is read and decoded
    // first. Both reads block until their buffer is full and throw if the connection ends earlier.
    uint8_t header[wire::kHeaderSize];
    asio::read(s, asio::buffer(header));
    wire::Header h;
    std::string why;
    EXPECT_TRUE(wire::DecodeHeader(header, RpcConnectionOptions::kDefaultMaxPayload, &h, &why)) << why;
    payload->assign(h.payload_size, '\0');
    if (h.payload_size > 0) asio::read(s, asio::buffer(payload->data(), payload->size()));
    return h;
}

TEST(RpcChannelOpen, AnUnheldChannelLivesUntilItsOpenIsAnswered) {
    enum class Peer { kAccepts, kGoesAway, kLocalShutdown, kLoopStoppedThenDestroyed };
    struct Case {
        const char* name;
        Peer peer;
        bool opened;
    } cases[] = {
        {"peer accepts", Peer::kAccepts, true},
        {"peer goes away", Peer::kGoesAway, false},
        {"transport shut down", Peer::kLocalShutdown, false},
        {"loop stopped, then the transport destroyed", Peer::kLoopStoppedThenDestroyed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoThreads io;
        // Held by pointer so that one case can destroy the provider midway. The reference below
        // dangles from then on, so later steps test owned_client instead of using client.
        auto owned_client = std::make_unique<RpcProvider>(io.io());
        RpcProvider& client = *owned_client;

        // This context is never run; the peer side uses blocking calls only, which need no event
        // loop.
        asio::io_context raw;
        // Port 0 lets the system choose a free port, which is then read back for the endpoint
        // string.
        tcp::acceptor acceptor(raw, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const std::string ep = "tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

        std::promise<std::shared_ptr<Connection>> connected;
        client.transport().GetConnection(net::Endpoint(ep), [&](const boost::system::error_code& ec,
                                                                const std::shared_ptr<Connection>& conn) {
            EXPECT_FALSE(ec) << ec.message();
            connected.set_value(conn);
        });
        tcp::socket peer(raw);
        acceptor.accept(peer);
        // The peer's hello is sent before the wait below, so that wait cannot stall on a handshake
        // that this same thread has to answer.
        asio::write(peer,
                    asio::buffer(wire::EncodeFrame(wire::FrameType::kHello, 0, 0, wire::EncodeHello({}))));
        auto conn_future = connected.get_future();
        ASSERT_EQ(conn_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        std::shared_ptr<Connection> conn = conn_future.get();
        ASSERT_TRUE(conn);

        std::string payload;
        // Takes the client's hello off the socket, so that the next frame read is the open
        // request.
        ASSERT_EQ(ReadFrame(peer, &payload).type, wire::FrameType::kHello);

        std::promise<std::pair<boost::system::error_code, bool>> answered;
        std::atomic<int> runs{0};
        std::weak_ptr<RpcChannel> weak;
        {
            auto channel = client.channel_factory().CreateChannel(net::Endpoint(ep), "test.Echo", conn);
            weak = channel;
            // The callback holds nothing of the channel; the test drops its reference at once.
            channel->Open([&](const boost::system::error_code& ec, const std::shared_ptr<RpcChannel>& ch) {
                // Only the first run sets the promise, since setting it twice would throw. Further
                // runs are merely counted and fail the check at the end of the case.
                if (runs.fetch_add(1) == 0) answered.set_value({ec, ch && ch->IsOpen()});
            });
        }
        // The test gives up its connection reference too, so what keeps the channel alive from
        // here on is not held by the test.
        conn.reset();
        // Receiving this frame proves that the request has gone out and is unanswered, so each
        // case below acts on a pending open.
        const wire::Header open = ReadFrame(peer, &payload);
        ASSERT_EQ(open.type, wire::FrameType::kOpen);
        EXPECT_TRUE(weak.lock()) << "the pending open keeps the channel";

        switch (c.peer) {
            case Peer::kAccepts:
                // The answer must carry the channel number from the request, which is how it is
                // matched to the waiting open.
                asio::write(peer, asio::buffer(wire::EncodeFrame(wire::FrameType::kOpenAck, open.channel, 0,
                                                                 wire::EncodeByte(0))));
                break;
            case Peer::kGoesAway:
                peer.close();
                break;
            case Peer::kLocalShutdown:
                client.Shutdown();
                break;
            case Peer::kLoopStoppedThenDestroyed:
                // Once the loop has stopped, no handler can deliver the failure any more, so
                // destroying the provider must run the callback itself.
                io.Stop();
                owned_client.reset();
                break;
        }
        auto f = answered.get_future();
        // A local teardown answers the open before it returns.
        if (c.peer == Peer::kLocalShutdown || c.peer == Peer::kLoopStoppedThenDestroyed) {
            // A zero wait only asks whether the result is already there, which proves that the
            // callback ran during the teardown call.
            EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        }
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto [ec, opened] = f.get();
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(!ec, c.opened) << ec.message();
        // Torn down explicitly because the callback refers to answered and runs, which are
        // declared later than the provider and the threads and would be destroyed before them. In
        // some cases this is the second Shutdown or Stop, so both calls have to tolerate
        // repetition.
        if (owned_client) owned_client->Shutdown();
        io.Stop();
        owned_client.reset();
        EXPECT_TRUE(weak.expired()) << "the answered channel is still held";
        // Read after the loop and the provider are gone, so a late second run of the callback
        // would have been counted.
        EXPECT_EQ(runs.load(), 1);
    }
}

}  // namespace
}  // namespace zem::rpc::testing
