// Data-path frames per second through the link, in both directions, against a
// peer on a temporary Unix socket; and the adapter's framing and dispatch.
// Each iteration moves a batch of frames and waits until the far side has
// all of them, so the figure is end to end.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "framework/lcp/dp_link.h"
#include "framework/lcp/lcp_adapter.h"
#include "framework/logger.h"
#include "platform/metrics/metric_registry.h"
#include "platform/runtime/asio_zem_provider.h"

namespace {

using zem::Korvel::DpLink;
constexpr int kBatch = 1000;

void DropLine(int, const char*) {}

std::string Frame(uint8_t type, size_t payload) {
    uint32_t len = static_cast<uint32_t>(payload + 6);
    std::string f = {0,
                     static_cast<char>(type),
                     static_cast<char>(len >> 24),
                     static_cast<char>(len >> 16),
                     static_cast<char>(len >> 8),
                     static_cast<char>(len)};
    return f + std::string(payload, 'x');
}

// A link connected to a listening socket in a temporary directory, and the
// accepted end of that connection.
class Bench {
  public:
    Bench() {
        zem::Logger::SetSyslogFunction(&DropLine);
        zem::Logger::logLevel = zem::LOG_LEVEL_INFO;
        char tmpl[] = "/tmp/dplbench.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/zema_link";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(listener_, 4) != 0)
            std::abort();
        group_ = new zem::WorkGroup("korvel", registry_, -1);
        group_->Start(4);
        provider_.RunAsync(1);
        link_ = new DpLink(
            path_,
            [this](const unsigned char*, int) {
                if (received_.fetch_add(1, std::memory_order_relaxed) + 1 >= target_.load()) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    cv_.notify_all();
                }
            },
            nullptr, &provider_, group_);
        link_->Start();
        peer_ = ::accept(listener_, nullptr, nullptr);
        while (!link_->IsConnected()) std::this_thread::yield();
    }
    ~Bench() {
        link_->Stop();
        group_->Stop();
        provider_.StopAndWait();
        ::close(peer_);
        ::close(listener_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    int peer() const { return peer_; }
    DpLink& link() { return *link_; }

    // Waits until the link has delivered `n` frames in all.
    void WaitReceived(int64_t n) {
        target_ = n;
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return received_.load() >= n; });
    }

  private:
    std::string dir_, path_;
    int listener_ = -1, peer_ = -1;
    zem::AsioZemProvider provider_;
    zem::metrics::MetricRegistry registry_;
    boost::intrusive_ptr<zem::WorkGroup> group_;
    boost::intrusive_ptr<DpLink> link_;
    std::atomic<int64_t> received_{0};
    std::atomic<int64_t> target_{INT64_MAX};
    std::mutex mutex_;
    std::condition_variable cv_;
};

void ReadAll(int fd, size_t n) {
    static thread_local std::string buf(1 << 20, '\0');
    while (n > 0) {
        ssize_t r = ::recv(fd, buf.data(), std::min(n, buf.size()), 0);
        if (r <= 0) std::abort();
        n -= static_cast<size_t>(r);
    }
}

// Agent to control-plane agent: Send of a batch, until the peer has read it.
void BM_LinkSend(benchmark::State& state) {
    Bench b;
    const std::string frame = Frame(1, static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::thread reader([&] { ReadAll(b.peer(), frame.size() * kBatch); });
        for (int i = 0; i < kBatch; ++i) {
            auto* buf = static_cast<unsigned char*>(std::malloc(frame.size()));
            std::memcpy(buf, frame.data(), frame.size());
            b.link().Send(buf);
        }
        reader.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_LinkSend)->Arg(0)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();

// Control-plane agent to agent: the peer writes a batch, until the data
// callback has seen every frame.
void BM_LinkReceive(benchmark::State& state) {
    Bench b;
    std::string batch;
    for (int i = 0; i < kBatch; ++i) batch += Frame(1, static_cast<size_t>(state.range(0)));
    int64_t total = 0;
    for (auto _ : state) {
        std::thread writer([&] {
            size_t off = 0;
            while (off < batch.size()) {
                ssize_t w = ::send(b.peer(), batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
                if (w <= 0) std::abort();
                off += static_cast<size_t>(w);
            }
        });
        total += kBatch;
        b.WaitReceived(total);
        writer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}
BENCHMARK(BM_LinkReceive)->Arg(0)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();

// The adapter's receive path alone: parse one type-1 frame and dispatch its
// member to a registered handler.
void BM_AdapterOnReceive(benchmark::State& state) {
    zem::Logger::SetSyslogFunction(&DropLine);
    zem::Logger::logLevel = zem::LOG_LEVEL_INFO;
    using tarvex::zem::lcp::LcpDpMsg;
    using GlimraMsg = std::remove_cvref_t<decltype(LcpDpMsg().glimra_msg())>;
    boost::intrusive_ptr<zem::Korvel::LcpAdapter> adapter(
        new zem::Korvel::LcpAdapter(nullptr, "/nonexistent"));
    int64_t calls = 0;
    adapter->RegisterMsgHandler<GlimraMsg>([&](const google::protobuf::Message&) { ++calls; });
    LcpDpMsg msg;
    msg.set_valid(true);
    msg.mutable_glimra_msg();
    std::string payload;
    msg.SerializeToString(&payload);
    std::string frame = Frame(1, 0).substr(0, 6);
    uint32_t len = static_cast<uint32_t>(payload.size() + 6);
    frame[5] = static_cast<char>(len);
    frame += payload;
    for (auto _ : state) {
        adapter->OnReceive(reinterpret_cast<const unsigned char*>(frame.data()),
                           static_cast<int>(frame.size()));
    }
    benchmark::DoNotOptimize(calls);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdapterOnReceive);

}  // namespace

BENCHMARK_MAIN();
