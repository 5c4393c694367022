// The host-daemon link: NO_OP requests per second from the simulated daemon (hostsim TrevdSim)
// through the TrevdHandler read loop, a handler of the pool and the reply, with 1 and 30
// requests in flight; beside a bare Unix-socket server that answers the same 284-byte frames on
// one thread ("_Floor"). The agent logs at warning level here, as on a quiet host.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/zema/ulvo/trevd_handler.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "framework/logger.h"
#include "framework/util/shutdown_pipe.h"
#include "hostsim/trevd/trevd_sim.h"

namespace {

using zem::hostsim::TrevdReply;
using zem::hostsim::TrevdSim;
constexpr int kRequestsPerIteration = 2000;

std::string SocketPath(const char* name) {
    return std::string("/tmp/zem-trevd-bench-") + std::to_string(::getpid()) + "-" + name;
}

// Sends kRequestsPerIteration NO_OP requests keeping `inflight` outstanding; false on a lost reply.
bool Drive(TrevdSim& sim, int inflight) {
    const auto header = TrevdSim::MakeHeader("bench", 3, 0);
    int sent = 0;
    for (; sent < inflight; ++sent) {
        if (!sim.Send(header, {})) return false;
    }
    TrevdReply reply;
    for (int got = 0; got < kRequestsPerIteration; ++got) {
        if (!sim.NextReply(reply, std::chrono::seconds(10))) return false;
        if (sent < kRequestsPerIteration) {
            if (!sim.Send(header, {})) return false;
            ++sent;
        }
    }
    return true;
}

struct Agent {
    Agent() : sim(SocketPath("agent")) {
        zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
        Util::OpenShutdownPipe();
        zem::zema::Slots().isZemaLumoReady = [] { return true; };
        zem::zema::Slots().shouldDeferVifOperation = [](const zem::zema::TrevdRequest&) { return false; };
        sim.Listen();
        zem::zema::TrevdHandlerOptions options;
        options.socketPath = sim.path();
        options.startResync = false;
        options.startVifDvport = false;
        handler = std::make_unique<zem::zema::TrevdHandler>(options);
        handler->Start();
        sim.WaitConnections(1, std::chrono::seconds(10));
    }
    TrevdSim sim;
    std::unique_ptr<zem::zema::TrevdHandler> handler;
};

// Answers each 284-byte frame with the same header, result 0.
struct BareServer {
    BareServer() : sim(SocketPath("floor")) {
        // The bare server connects to the simulated daemon like the agent does.
        sim.Listen();
        thread = std::thread([this] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::strncpy(to.sun_path, sim.path().c_str(), sizeof(to.sun_path) - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return;
            zem::zema::OpaqueNetworkMsg header;
            for (;;) {
                size_t got = 0;
                while (got < sizeof(header)) {
                    const ssize_t n =
                        ::read(fd, reinterpret_cast<char*>(&header) + got, sizeof(header) - got);
                    if (n <= 0) {
                        ::close(fd);
                        return;
                    }
                    got += static_cast<size_t>(n);
                }
                header.result = 0;
                header.payloadSize = 0;
                if (::send(fd, &header, sizeof(header), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(header)))
                    break;
            }
            ::close(fd);
        });
        sim.WaitConnections(1, std::chrono::seconds(10));
    }
    ~BareServer() {
        sim.Vanish();
        thread.join();
    }
    TrevdSim sim;
    std::thread thread;
};

void BM_TrevdNoOp(benchmark::State& state) {
    static Agent agent;
    for (auto _ : state) {
        if (!Drive(agent.sim, static_cast<int>(state.range(0)))) {
            state.SkipWithError("lost reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRequestsPerIteration);
}
BENCHMARK(BM_TrevdNoOp)->Arg(1)->Arg(30)->UseRealTime();

void BM_TrevdNoOp_Floor(benchmark::State& state) {
    static BareServer server;
    for (auto _ : state) {
        if (!Drive(server.sim, static_cast<int>(state.range(0)))) {
            state.SkipWithError("lost reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRequestsPerIteration);
}
BENCHMARK(BM_TrevdNoOp_Floor)->Arg(1)->Arg(30)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
