// The send side of a connection on a real Unix socket pair: how many bytes each system call
// of a gathered write may take (asio's 64 KiB by default, the whole frame for a Unix
// connection), the rest of a write the socket cannot take at once going out when the peer
// reads, byte for byte; and the send buffer a Unix connection asks for.
#include "platform/rpc/wire/frame_writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/net/connection.h"
#include "platform/rpc/wire/frame.h"
#include "platform/rpc/wire/out_frame.h"

namespace zem::rpc::wire {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

// A real socket that notes the bytes each system call of a write took.
class CountingSocket {
  public:
    using executor_type = Local::socket::executor_type;
    explicit CountingSocket(Local::socket& s) : s_(s) {}
    executor_type get_executor() { return s_.get_executor(); }
    template <class Buffers>
    size_t write_some(const Buffers& b, boost::system::error_code& ec) {
        size_t n = s_.write_some(b, ec);
        if (!ec) writes.push_back(n);
        return n;
    }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& b, Handler&& h) {
        return s_.async_write_some(
            b, [this, h = std::forward<Handler>(h)](boost::system::error_code ec, size_t n) mutable {
                if (!ec) writes.push_back(n);
                h(ec, n);
            });
    }
    std::vector<size_t> writes;

  private:
    Local::socket& s_;
};

int SendBuffer(int fd) {
    int v = 0;
    socklen_t len = sizeof(v);
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len);
    return v;
}

void SetSendBuffer(Local::socket& s, int bytes) {
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

// The kernel's cap on a requested send buffer.
int WmemMax() {
    std::ifstream f("/proc/sys/net/core/wmem_max");
    int v = 0;
    f >> v;
    return v;
}

struct Pair {
    asio::io_context io;
    Local::socket a{io}, b{io};
    Pair() {
        asio::local::connect_pair(a, b);
        a.non_blocking(true);
    }
};

OutFrame Frame(const std::string& payload) {
    return OutFrame(FrameType::kRequest, 1, 7, array_view(payload));
}

TEST(FrameWriterTest, EachSystemCallOfAWriteTakesAtMostTheWritersCap) {
    if (WmemMax() < (4 << 20)) GTEST_SKIP() << "net.core.wmem_max is below 4 MiB";
    const std::string payload(1u << 20, 'p');
    struct Case {
        const char* name;
        size_t max_write;  // 0: the default
        size_t calls;      // system calls the frame takes, 0: at least 16 of at most 64 KiB
    } cases[] = {
        {"the default: asio's 64 KiB a call", 0, 0},
        {"no cap: the whole frame in one call", FrameWriter::kNoCap, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        SetSendBuffer(pair.a, 4 << 20);  // room for all of it
        FrameWriter writer;
        writer.set_max_write(c.max_write);
        writer.Queue(Frame(payload));
        CountingSocket socket(pair.a);
        auto r = writer.Flush(socket, [] { return [](boost::system::error_code, size_t) {}; });
        EXPECT_FALSE(r.error);
        EXPECT_FALSE(r.pending);
        EXPECT_EQ(r.bytes, kHeaderSize + payload.size());
        if (c.calls != 0) {
            EXPECT_EQ(socket.writes.size(), c.calls);
        } else {
            EXPECT_GE(socket.writes.size(), 16u);
            for (size_t n : socket.writes) EXPECT_LE(n, FrameWriter::kDefaultMaxWrite);
        }
        std::string got(r.bytes, '\0');
        asio::read(pair.b, asio::buffer(got));
        EXPECT_EQ(got.substr(kHeaderSize), payload);
    }
}

// Flushes the writer, and again from the end of each asynchronous write, as a connection
// does, until nothing is queued; notes each Flush's result.
struct Flusher {
    FrameWriter& writer;
    CountingSocket& socket;
    std::vector<FrameWriter::Result> results;
    boost::system::error_code async_error;
    size_t async_bytes = 0;
    void Flush() {
        results.push_back(writer.Flush(socket, [this] {
            return [this](boost::system::error_code ec, size_t n) {
                if (ec) async_error = ec;
                async_bytes += n;
                writer.EndWrite();
                if (!ec) Flush();
            };
        }));
    }
};

TEST(FrameWriterTest, WhatTheSocketCannotTakeLeavesWhenThePeerReads) {
    // Frames far larger than the socket holds, uncapped: the first call takes what fits,
    // the asynchronous rest follows as the peer reads, and every byte arrives in order.
    Pair pair;
    std::vector<std::string> payloads = {std::string(3u << 20, 'a'), "small", std::string(5u << 20, 'c')};
    FrameWriter writer;
    writer.set_max_write(FrameWriter::kNoCap);
    std::string expected;
    for (const auto& p : payloads) {
        writer.Queue(Frame(p));
        expected += EncodeFrame(FrameType::kRequest, 1, 7, p);
    }
    CountingSocket socket(pair.a);
    Flusher flusher{writer, socket};
    flusher.Flush();
    const FrameWriter::Result r = flusher.results.front();
    ASSERT_FALSE(r.error);
    ASSERT_TRUE(r.pending);
    // The first frame fills a write by itself; the small one and the last go together.
    EXPECT_EQ(r.frames, 1u);
    EXPECT_LT(r.bytes, expected.size());
    EXPECT_TRUE(writer.writing());
    std::string got(expected.size(), '\0');
    std::thread reader([&] { asio::read(pair.b, asio::buffer(got)); });
    pair.io.run();
    reader.join();
    EXPECT_FALSE(flusher.async_error);
    size_t writes = 0, frames = 0, bytes = flusher.async_bytes;
    for (const auto& result : flusher.results) {
        writes += result.writes;
        frames += result.frames;
        bytes += result.bytes;
    }
    EXPECT_EQ(frames, 3u);
    EXPECT_EQ(writes, 2u);
    EXPECT_EQ(bytes, expected.size());
    EXPECT_FALSE(writer.writing());
    EXPECT_TRUE(got == expected);
}

// Large frames go a few at a time: a write ends with the frame that fills kMaxGather, and
// its frames are released when it ends, each buffer back in the connection's pool for the
// next large frame, while the rest of the queue waits.
TEST(FrameWriterTest, LargeFramesLeaveAFewAWriteAndGiveTheirBuffersBack) {
    Pair pair;
    auto pool = std::make_shared<FramePool>();
    FrameWriter writer;
    writer.set_max_write(FrameWriter::kNoCap);
    const std::string payload(1u << 20, 'p');
    constexpr int kFrames = 12;
    std::string expected;
    for (int i = 0; i < kFrames; ++i) {
        OutFrame f(FrameType::kResponse, 1, static_cast<uint32_t>(i + 1), array_view(payload), pool);
        writer.Queue(std::move(f));
        expected += EncodeFrame(FrameType::kResponse, 1, static_cast<uint32_t>(i + 1), payload);
    }
    EXPECT_EQ(pool->kept(), 0u);
    CountingSocket socket(pair.a);
    Flusher flusher{writer, socket};
    std::string got(expected.size(), '\0');
    std::thread reader([&] { asio::read(pair.b, asio::buffer(got)); });
    flusher.Flush();
    pair.io.run();
    reader.join();
    EXPECT_TRUE(got == expected);
    EXPECT_FALSE(flusher.async_error);
    size_t writes = 0, frames = 0;
    for (const auto& r : flusher.results) {
        writes += r.writes;
        frames += r.frames;
    }
    EXPECT_EQ(frames, static_cast<size_t>(kFrames));
    EXPECT_EQ(writes, static_cast<size_t>(kFrames / 2));  // two 1 MiB frames fill a write
    // The pool keeps what it may of the released buffers; a new large frame takes one.
    EXPECT_EQ(pool->kept(), FramePool::kMaxKept);
    OutFrame next(payload.size(), pool);
    EXPECT_EQ(pool->kept(), FramePool::kMaxKept - 1);
    OutFrame small(100, pool);  // small frames never touch the pool
    EXPECT_EQ(pool->kept(), FramePool::kMaxKept - 1);
    next = OutFrame();
    EXPECT_EQ(pool->kept(), FramePool::kMaxKept);
}

TEST(ConnectionOptionsTest, AUnixConnectionAsksForItsSendBufferAndTcpKeepsTheKernelsSizing) {
    const int asked = net::ConnectionOptions::kUnixSendBuffer;
    // Linux doubles what it is asked for (bookkeeping room) after capping it at wmem_max.
    const int expected = 2 * std::min(asked, WmemMax());
    asio::io_context io;
    {
        Local::socket a(io), b(io);
        asio::local::connect_pair(a, b);
        const int system_default = SendBuffer(a.native_handle());
        net::Connection conn(net::Connection::Socket(std::move(a)));
        EXPECT_FALSE(conn.Apply(net::ConnectionOptions(), false));
        EXPECT_EQ(SendBuffer(conn.socket().native_handle()), expected);

        net::ConnectionOptions none;
        none.unix_send_buffer = 0;
        net::Connection plain(net::Connection::Socket(std::move(b)));
        EXPECT_FALSE(plain.Apply(none, false));
        EXPECT_EQ(SendBuffer(plain.socket().native_handle()), system_default);
    }
    {
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        auto server = acceptor.accept();
        const int before = SendBuffer(client.native_handle());
        net::Connection conn(net::Connection::Socket(std::move(client)));
        EXPECT_FALSE(conn.Apply(net::ConnectionOptions(), true));
        EXPECT_EQ(SendBuffer(conn.socket().native_handle()), before);
    }
}

}  // namespace
}  // namespace zem::rpc::wire
