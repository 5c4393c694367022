// The RPC layer's cost per call over loopback TCP and Unix stream sockets, each figure beside
// its bare floor in the same run (scripts/bench prints X beside X_Floor and the ratio of their
// times per item):
//   RpcUnary/unix/bytes/inflight: unary echo calls of `bytes` bytes, `inflight` open at once,
//     each started on the client's event loop (the next from the end of the previous), as the
//     agent's own code starts its calls; floor: the same bytes echoed over a plain socket of
//     the same kind, one write and one read per direction, one message at a time (so that the
//     rows of 8 and 64 in flight show what the calls in flight cost each other, against a
//     single call's floor).
//   RpcUnaryBlocking/unix/bytes/inflight: one unary call at a time from a thread outside the
//     loop that waits for each in the call's AwaitEnd (and so reads its answer itself); same
//     floor.
//   RpcStream/unix/bytes: a server stream of kStreamMessages messages of `bytes` bytes; floor:
//     the same messages written one by one with a length prefix.
//   RpcUnaryEventLoop/unix/bytes/inflight: no library, the least an event loop pays: each side
//     waits in epoll_wait on its own thread, reads what the socket has and writes the echo
//     back (inflight 1). Beside the same floor as RpcUnary, its ratio is what waking a thread
//     through epoll costs over waking one blocked in a read; RpcUnary cannot do better.
// Each side runs its own event loop on one thread, as each process of the agent does.
// ZEM_BENCH_COUNT=1 prints the number of items run in all (warm-up runs included) on exit,
// so that `perf stat` figures of a run can be divided per call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/rpc/message_consumer.h"
#include "platform/rpc/net/connection_options.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/rpc/service_base.h"
#include "rpc/client_context.h"

namespace {
using namespace zem::rpc;
namespace asio = boost::asio;

constexpr int kStreamMessages = 1000;
std::atomic<uint64_t> items_run{0};

std::string UnixPath(const char* what) {
    static std::atomic<int> n{0};
    return "/tmp/zem-bench-" + std::to_string(::getpid()) + "-" + what + "-" + std::to_string(n++) + ".sock";
}

// "bench.Echo": Echo answers its request; Stream answers "<count>:<bytes>" with count messages.
class EchoService : public ServiceBase {
  public:
    const std::string& service() const override { return name_; }
    const std::vector<RpcMethod>& methods() const override { return methods_; }
    void Dispatch(size_t index, const std::shared_ptr<ServerCall>& call,
                  const zem::array_view& request) override {
        if (index == 0) {
            call->writer()->Last(request);
            return;
        }
        std::string text = request.to_string();
        size_t colon = text.find(':');
        int count = std::stoi(text.substr(0, colon));
        size_t bytes = std::stoul(text.substr(colon + 1));
        if (message_.size() != bytes) message_.assign(bytes, 's');
        for (int i = 0; i < count; ++i) call->writer()->Next(zem::array_view(message_));
        call->writer()->Done();
    }

  private:
    std::string name_ = "bench.Echo";
    std::vector<RpcMethod> methods_{RpcMethod(name_, "Echo", RpcMethodKind::kUnary),
                                    RpcMethod(name_, "Stream", RpcMethodKind::kServerStream)};
    std::string message_;
};

// One event loop on one thread.
struct Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        guard.reset();
        io.stop();
        thread.join();
    }
};

// A server and a client, each on its own loop, and an open channel between them.
struct Rig {
    Loop server_loop, client_loop;
    RpcProvider server{server_loop.io}, client{client_loop.io};
    EchoService service;
    std::unique_ptr<Server> handle;
    std::shared_ptr<RpcChannel> channel;
    explicit Rig(bool unix_socket) {
        auto b = server.NewServerBuilder();
        std::string listen = unix_socket ? "unix://" + UnixPath("rpc") : "tcp://127.0.0.1:0";
        b->AddListeningEndpoint(zem::net::Endpoint(listen)).RegisterService(&service);
        handle = b->BuildStarted();
        zem::net::Endpoint ep = handle->listening_endpoints().at(0);
        std::promise<std::shared_ptr<RpcChannel>> done;
        client.transport().GetConnection(
            ep, [&](const boost::system::error_code&, const std::shared_ptr<Connection>& c) {
                client.channel_factory()
                    .CreateChannel(ep, "bench.Echo", c)
                    ->Open([&](const boost::system::error_code&, const std::shared_ptr<RpcChannel>& ch) {
                        done.set_value(ch);
                    });
            });
        channel = done.get_future().get();
        if (!channel) throw std::runtime_error("no channel to " + ep.text());
    }
    ~Rig() {
        channel.reset();
        handle.reset();
        client.Shutdown();
        server.Shutdown();
    }
};

// Runs calls of one method on the client's loop: `inflight` open at once, each one's end
// starting the next, until `total` have ended; Run waits for that.
class Driver : public MessageConsumer {
  public:
    Driver(Rig& rig, const RpcMethod& method, std::string request)
        : rig_(rig), method_(method), request_(std::move(request)) {}

    void Run(std::shared_ptr<Driver> self, int total, int inflight) {
        {
            std::lock_guard<std::mutex> l(mu_);
            left_ = total;
            open_ = 0;
        }
        asio::post(rig_.client_loop.io, [self, inflight] {
            for (int i = 0; i < inflight; ++i) self->StartOne(self);
        });
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return left_ == 0 && open_ == 0; });
    }
    // One call from this thread, waiting for its end.
    void RunOne(std::shared_ptr<Driver> self) {
        {
            std::lock_guard<std::mutex> l(mu_);
            left_ = 1;
            open_ = 0;
        }
        StartOne(self);
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return left_ == 0 && open_ == 0; });
    }

    // One call from this thread, which waits for it in AwaitEnd.
    void RunAwaited(std::shared_ptr<Driver> self) {
        {
            std::lock_guard<std::mutex> l(mu_);
            left_ = 0;
            open_ = 1;
        }
        auto call = rig_.channel->NewCall(method_);
        call->Start(ClientContext(), self);
        call->SendLast(zem::array_view(request_), AppStatus());
        if (call->AwaitEnd(std::chrono::seconds(30)).pending()) ++failures;
    }

    Status Prepare(const BaseContext&) override { return Status::Ok(); }
    Status Next(const zem::array_view&) override {
        ++responses;
        return Status::Ok();
    }
    Status RemoteStatus(const Status&) override { return Status::Ok(); }
    Status CallStatus(const Status& status) override {
        if (!status.ok()) ++failures;
        std::unique_lock<std::mutex> l(mu_);
        --open_;
        if (left_ > 0) {
            l.unlock();
            StartOne(std::shared_ptr<Driver>(self_));
            return Status::Ok();
        }
        // The waiter wakes to a free lock.
        const bool done = open_ == 0;
        l.unlock();
        if (done) cv_.notify_all();
        return Status::Ok();
    }

    std::atomic<uint64_t> responses{0};
    std::atomic<uint64_t> failures{0};
    std::weak_ptr<Driver> self_;

  private:
    void StartOne(const std::shared_ptr<Driver>& self) {
        {
            std::lock_guard<std::mutex> l(mu_);
            if (left_ == 0) return;
            --left_;
            ++open_;
        }
        auto call = rig_.channel->NewCall(method_);
        call->Start(ClientContext(), self);
        call->SendLast(zem::array_view(request_), AppStatus());
    }

    Rig& rig_;
    RpcMethod method_;
    std::string request_;
    std::mutex mu_;
    std::condition_variable cv_;
    int left_ = 0;
    int open_ = 0;
};

std::shared_ptr<Driver> MakeDriver(Rig& rig, const RpcMethod& m, std::string request) {
    auto d = std::make_shared<Driver>(rig, m, std::move(request));
    d->self_ = d;
    return d;
}

int BatchFor(int inflight, size_t bytes) {
    int batch = bytes >= (1u << 20) ? 8 : 64;
    return std::max(batch, 4 * inflight);
}

void RpcUnary(benchmark::State& state) {
    Rig rig(state.range(0) != 0);
    const size_t bytes = static_cast<size_t>(state.range(1));
    const int inflight = static_cast<int>(state.range(2));
    auto driver =
        MakeDriver(rig, RpcMethod("bench.Echo", "Echo", RpcMethodKind::kUnary), std::string(bytes, 'q'));
    const int batch = BatchFor(inflight, bytes);
    while (state.KeepRunningBatch(batch)) driver->Run(driver, batch, inflight);
    if (driver->failures.load() != 0) state.SkipWithError("calls failed");
    state.SetItemsProcessed(state.iterations());
    items_run += state.iterations();
}

void RpcUnaryBlocking(benchmark::State& state) {
    Rig rig(state.range(0) != 0);
    const size_t bytes = static_cast<size_t>(state.range(1));
    auto driver =
        MakeDriver(rig, RpcMethod("bench.Echo", "Echo", RpcMethodKind::kUnary), std::string(bytes, 'q'));
    for (auto _ : state) driver->RunAwaited(driver);
    if (driver->failures.load() != 0) state.SkipWithError("calls failed");
    state.SetItemsProcessed(state.iterations());
    items_run += state.iterations();
}

void RpcStream(benchmark::State& state) {
    Rig rig(state.range(0) != 0);
    const size_t bytes = static_cast<size_t>(state.range(1));
    auto driver = MakeDriver(rig, RpcMethod("bench.Echo", "Stream", RpcMethodKind::kServerStream),
                             std::to_string(kStreamMessages) + ":" + std::to_string(bytes));
    for (auto _ : state) driver->RunOne(driver);
    if (driver->failures.load() != 0 ||
        driver->responses.load() != static_cast<uint64_t>(state.iterations()) * kStreamMessages)
        state.SkipWithError("stream calls failed");
    state.SetItemsProcessed(state.iterations() * kStreamMessages);
    items_run += state.iterations() * kStreamMessages;
}

// The floors: a connected pair of plain sockets of the same kind, the far end served by a
// thread of its own that answers with blocking reads and writes.
template <class Protocol>
struct BarePair {
    using Socket = typename Protocol::socket;
    asio::io_context io;
    Socket client{io};
    Socket server{io};
    std::thread thread;

    template <class Serve>
    BarePair(typename Protocol::endpoint listen, Serve serve) {
        typename Protocol::acceptor acceptor(io, listen);
        client.connect(acceptor.local_endpoint());
        server = acceptor.accept();
        if constexpr (std::is_same_v<Protocol, asio::local::stream_protocol>) ::unlink(listen.path().c_str());
        thread = std::thread([this, serve] {
            boost::system::error_code ec;
            serve(server, ec);
        });
    }
    ~BarePair() {
        boost::system::error_code ec;
        client.shutdown(Socket::shutdown_both, ec);
        thread.join();
    }
};

// Echo, one message at a time: the server reads `bytes` and writes them back, until the stream
// ends.
template <class Protocol, class Setup>
void EchoFloor(benchmark::State& state, typename Protocol::endpoint listen, Setup setup) {
    const size_t bytes = static_cast<size_t>(state.range(1));
    BarePair<Protocol> pair(listen,
                            [bytes, setup](typename Protocol::socket& s, boost::system::error_code& ec) {
                                setup(s);
                                std::string buf(bytes, '\0');
                                while (asio::read(s, asio::buffer(buf), ec), !ec)
                                    asio::write(s, asio::buffer(buf), ec);
                            });
    setup(pair.client);
    std::string out(bytes, 'q'), in(bytes, '\0');
    for (auto _ : state) {
        asio::write(pair.client, asio::buffer(out));
        asio::read(pair.client, asio::buffer(in));
    }
    state.SetItemsProcessed(state.iterations());
    items_run += state.iterations();
}

// Stream: per request, the server writes kStreamMessages messages one by one, each with a
// 4-byte length prefix.
template <class Protocol, class Setup>
void StreamFloor(benchmark::State& state, typename Protocol::endpoint listen, Setup setup) {
    const size_t bytes = static_cast<size_t>(state.range(1));
    BarePair<Protocol> pair(listen,
                            [bytes, setup](typename Protocol::socket& s, boost::system::error_code& ec) {
                                setup(s);
                                std::string message(4 + bytes, 's');
                                message[0] = static_cast<char>(bytes >> 24);
                                message[1] = static_cast<char>(bytes >> 16);
                                message[2] = static_cast<char>(bytes >> 8);
                                message[3] = static_cast<char>(bytes);
                                uint32_t request = 0;
                                while (asio::read(s, asio::buffer(&request, sizeof(request)), ec), !ec)
                                    for (int i = 0; i < kStreamMessages && !ec; ++i)
                                        asio::write(s, asio::buffer(message), ec);
                            });
    setup(pair.client);
    std::string in((4 + bytes) * kStreamMessages, '\0');
    uint32_t request = kStreamMessages;
    for (auto _ : state) {
        asio::write(pair.client, asio::buffer(&request, sizeof(request)));
        asio::read(pair.client, asio::buffer(in));
    }
    state.SetItemsProcessed(state.iterations() * kStreamMessages);
    items_run += state.iterations() * kStreamMessages;
}

// One side of an event-loop echo: a non-blocking socket in an edge-triggered epoll set.
class EventLoopSide {
  public:
    explicit EventLoopSide(int fd) : fd_(fd), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &ev);
    }
    ~EventLoopSide() { ::close(epoll_); }
    // Reads `size` bytes: waits in epoll_wait first (the caller knows the socket is empty: the
    // peer answers only what it was sent, and every read before took all of its answer), then
    // reads until it has them, waiting again whenever the socket runs dry. False at the end of
    // the stream.
    bool Read(char* data, size_t size) {
        size_t got = 0;
        bool wait = true;
        while (got < size) {
            if (wait) {
                epoll_event ev;
                while (::epoll_wait(epoll_, &ev, 1, -1) < 0 && errno == EINTR) {
                }
            }
            ssize_t n = ::recv(fd_, data + got, size - got, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
            wait = n < 0;
            if (n > 0) got += static_cast<size_t>(n);
        }
        return true;
    }
    // Writes every byte; waits for room only when the socket is full.
    bool Write(const char* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, -1);
        }
        return true;
    }

  private:
    int fd_;
    int epoll_;
};

template <class Protocol, class Setup>
void EventLoopEcho(benchmark::State& state, typename Protocol::endpoint listen, Setup setup) {
    const size_t bytes = static_cast<size_t>(state.range(1));
    // Each side pays the wake-up through epoll, a read and a write per round: three system
    // calls against the floor's two.
    BarePair<Protocol> pair(listen, [bytes, setup](typename Protocol::socket& s, boost::system::error_code&) {
        setup(s);
        EventLoopSide side(s.native_handle());
        std::string buf(bytes, '\0');
        while (side.Read(buf.data(), bytes) && side.Write(buf.data(), bytes)) {
        }
    });
    setup(pair.client);
    EventLoopSide side(pair.client.native_handle());
    std::string out(bytes, 'q'), in(bytes, '\0');
    for (auto _ : state) {
        if (!side.Write(out.data(), bytes) || !side.Read(in.data(), bytes)) {
            state.SkipWithError("the echo failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    items_run += state.iterations();
}

const auto kTcpSetup = [](asio::ip::tcp::socket& s) { s.set_option(asio::ip::tcp::no_delay(true)); };
// The library gives its Unix sockets a larger send buffer (net::ConnectionOptions); the
// floor's get the same, so that the ratio is the library's cost, not the buffer's.
const auto kUnixSetup = [](asio::local::stream_protocol::socket& s) {
    const int bytes = zem::net::ConnectionOptions::kUnixSendBuffer;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
};

asio::ip::tcp::endpoint TcpListen() {
    return {asio::ip::make_address("127.0.0.1"), 0};
}
asio::local::stream_protocol::endpoint UnixListen() {
    std::string path = UnixPath("floor");
    ::unlink(path.c_str());
    return asio::local::stream_protocol::endpoint(path);
}

template <class F>
void OnSocketKind(benchmark::State& state, F f) {
    if (state.range(0) != 0)
        f.template operator()<asio::local::stream_protocol>(UnixListen(), kUnixSetup);
    else
        f.template operator()<asio::ip::tcp>(TcpListen(), kTcpSetup);
}

void RpcUnaryBlocking_Floor(benchmark::State& state) {
    OnSocketKind(state,
                 [&]<class P>(typename P::endpoint ep, auto setup) { EchoFloor<P>(state, ep, setup); });
}
void RpcUnary_Floor(benchmark::State& state) {
    RpcUnaryBlocking_Floor(state);
}
void RpcStream_Floor(benchmark::State& state) {
    OnSocketKind(state,
                 [&]<class P>(typename P::endpoint ep, auto setup) { StreamFloor<P>(state, ep, setup); });
}

void RpcUnaryEventLoop(benchmark::State& state) {
    OnSocketKind(state,
                 [&]<class P>(typename P::endpoint ep, auto setup) { EventLoopEcho<P>(state, ep, setup); });
}
void RpcUnaryEventLoop_Floor(benchmark::State& state) {
    RpcUnaryBlocking_Floor(state);
}

void UnaryArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"unix", "bytes", "inflight"});
    for (int unix_socket : {0, 1})
        for (int bytes : {64, 10 << 10, 1 << 20})
            for (int inflight : {1, 8, 64}) b->Args({unix_socket, bytes, inflight});
}
void BlockingArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"unix", "bytes", "inflight"});
    for (int unix_socket : {0, 1})
        for (int bytes : {64, 10 << 10, 1 << 20}) b->Args({unix_socket, bytes, 1});
}
void StreamArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"unix", "bytes"});
    for (int unix_socket : {0, 1})
        for (int bytes : {64, 10 << 10}) b->Args({unix_socket, bytes});
}

BENCHMARK(RpcUnary)->Apply(UnaryArgs)->UseRealTime();
BENCHMARK(RpcUnary_Floor)->Apply(UnaryArgs)->UseRealTime();
BENCHMARK(RpcUnaryBlocking)->Apply(BlockingArgs)->UseRealTime();
BENCHMARK(RpcUnaryBlocking_Floor)->Apply(BlockingArgs)->UseRealTime();
BENCHMARK(RpcUnaryEventLoop)->Apply(BlockingArgs)->UseRealTime();
BENCHMARK(RpcUnaryEventLoop_Floor)->Apply(BlockingArgs)->UseRealTime();
BENCHMARK(RpcStream)->Apply(StreamArgs)->UseRealTime();
BENCHMARK(RpcStream_Floor)->Apply(StreamArgs)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (const char* count = std::getenv("ZEM_BENCH_COUNT"); count && *count == '1')
        std::fprintf(stderr, "items run: %llu\n", static_cast<unsigned long long>(items_run.load()));
    return 0;
}
