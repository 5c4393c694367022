// CLI round trips per second through the Open vSwitch library's unixctl client: the agent's
// CLI server answering "get/lib-net/loglevel", beside its floor BM_CliServer_Floor: a bare
// unixctl server of the same library answering the same text from a plain handler. Argument 0
// keeps one connection for all requests; argument 1 connects for every request, as ovs-appctl
// does.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <boost/intrusive_ptr.hpp>

#include "framework/cli/cli_server.h"
#include "framework/logger.h"
#include "openvswitch/poll-loop.h"
#include "openvswitch/vlog.h"
#include "platform/runtime/log_level.h"
#include "unixctl.h"

extern "C" {
#include "jsonrpc.h"
}

namespace {

const char* const kCommand = "get/lib-net/loglevel";
const char* const kBareCommand = "bare/get";

std::string TempDir() {
    char pattern[] = "/tmp/cli-bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    return pattern;
}

void BareReply(unixctl_conn* conn, int argc, const char* argv[], void* aux) {
    const std::string text = std::string("Current Korvel net logging level is: ") +
                             (zem::net::library_log_level == 4 ? "info" : "?");
    unixctl_command_reply(conn, text.c_str());
}

// A unixctl server with nothing but one command, run on its own thread.
class BareServer {
  public:
    explicit BareServer(const std::string& path) : path_(path) {
        if (unixctl_server_create(path_.c_str(), &server_) != 0) abort();
        thread_ = std::thread([this] { Loop(); });
    }
    ~BareServer() {
        stop_.store(true);
        struct jsonrpc* wake = nullptr;
        if (unixctl_client_create(path_.c_str(), &wake) == 0) jsonrpc_close(wake);
        thread_.join();
        unixctl_server_destroy(server_);
    }

  private:
    void Loop() {
        for (;;) {
            unixctl_server_run(server_);
            if (stop_.load()) return;
            unixctl_server_wait(server_);
            poll_block();
        }
    }

    std::string path_;
    struct unixctl_server* server_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sends `command` state.range(0) == 0 ? over one connection : over a new connection each time.
void RoundTrips(benchmark::State& state, const std::string& path, const char* command) {
    const bool reconnect = state.range(0) != 0;
    struct jsonrpc* client = nullptr;
    if (!reconnect && unixctl_client_create(path.c_str(), &client) != 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    for (auto _ : state) {
        if (reconnect && unixctl_client_create(path.c_str(), &client) != 0) {
            state.SkipWithError("cannot connect");
            return;
        }
        char* result = nullptr;
        char* error = nullptr;
        if (unixctl_client_transact(client, command, 0, nullptr, &result, &error) != 0 || error != nullptr ||
            result == nullptr) {
            state.SkipWithError("transaction failed");
            free(result);
            free(error);
            break;
        }
        benchmark::DoNotOptimize(result);
        free(result);
        if (reconnect) {
            jsonrpc_close(client);
            client = nullptr;
        }
    }
    if (client != nullptr) jsonrpc_close(client);
    state.SetItemsProcessed(state.iterations());
}

void BM_CliServer(benchmark::State& state) {
    // The handler logs its get line at info; keep syslog out of the measurement.
    const int savedLevel = zem::Logger::logLevel;
    zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
    const std::string dir = TempDir();
    const std::string path = dir + "/korvel-cli";
    boost::intrusive_ptr<zem::Korvel::CliServer> server(new zem::Korvel::CliServer(path));
    std::thread loop([&] { server->Run(); });
    while (!server->IsRunning()) std::this_thread::yield();

    RoundTrips(state, path, kCommand);

    server->Stop();
    loop.join();
    std::filesystem::remove_all(dir);
    zem::Logger::logLevel = savedLevel;
}

void BM_CliServer_Floor(benchmark::State& state) {
    static std::once_flag registered;
    std::call_once(registered, [] { unixctl_command_register(kBareCommand, "", 0, 0, BareReply, nullptr); });
    const std::string dir = TempDir();
    {
        BareServer server(dir + "/bare-ctl");
        RoundTrips(state, dir + "/bare-ctl", kBareCommand);
    }
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_CliServer)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_CliServer_Floor)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The library reports busy poll loops on the console at info; keep them out of the table.
    vlog_set_levels(nullptr, VLF_ANY_DESTINATION, VLL_WARN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
