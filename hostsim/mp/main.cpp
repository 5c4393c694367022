// zem-mp-sim: the simulated management plane for a plain Linux machine. Its ziras connect
// to the gateway (--gateway, default tcp://127.0.0.1:4096) and serve the management-plane
// services there; control commands (see "help") come from standard input, one per line.
// Stops on SIGTERM or SIGINT, or at the end of standard input.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/mp/collector.h"
#include "hostsim/mp/inventory_manager.h"
#include "hostsim/mp/mp_sim.h"
#include "hostsim/mp/sim_commands.h"
#include "hostsim/mp/sim_log.h"
#include "hostsim/mp/vif_answerer.h"
#include "platform/runtime/platform_log.h"

namespace {

using zem::hostsim::mp::MpSim;
using zem::hostsim::mp::MpSimOptions;
using zem::hostsim::mp::SimCommands;

void Usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--gateway ENDPOINT] [--zira UUID]... [--collector] [--inventory-manager]\n"
                 "          [--no-commands] [--log-level 0-6]\n"
                 "  --gateway    endpoint of the gateway router (default tcp://127.0.0.1:4096)\n"
                 "  --zira       a zira to start with (more with the add command)\n"
                 "  --collector  the ziras of --zira play the alarms collector (resets and source\n"
                 "               syncs answered with success, reports logged)\n"
                 "  --inventory-manager  the --zira ziras answer the discovery agent (SYNC_INIT, ACKs)\n"
                 "  --no-commands  read no commands (run until SIGTERM or SIGINT); the --zira ziras\n"
                 "               retry their gateway connection for up to 20 s\n"
                 "  --log-level  0 off ... 4 info (default) ... 6 trace\n",
                 argv0);
}

void StderrSink(int level, const char* component, const std::string& text) {
    std::fprintf(stderr, "%s[%d]: %s\n", component, level, text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    MpSimOptions options;
    std::vector<std::string> ziras;
    bool collectorRole = false;
    bool inventoryManager = false;
    bool noCommands = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(argv[0]);
            return 0;
        }
        if (arg == "--collector") {
            collectorRole = true;
            continue;
        }
        if (arg == "--inventory-manager") {
            inventoryManager = true;
            continue;
        }
        if (arg == "--no-commands") {
            noCommands = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "missing value after %s\n", arg.c_str());
            Usage(argv[0]);
            return 2;
        }
        std::string value = argv[++i];
        if (arg == "--gateway") {
            options.gateway_endpoint = value;
        } else if (arg == "--zira") {
            if (!MpSim::IsUuidText(value)) {
                std::fprintf(stderr, "bad zira uuid '%s'\n", value.c_str());
                return 2;
            }
            ziras.push_back(value);
        } else if (arg == "--log-level") {
            int level = -1;
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), level);
            if (ec != std::errc() || ptr != value.data() + value.size() || level < 0 || level > 6) {
                std::fprintf(stderr, "bad log level '%s'\n", value.c_str());
                return 2;
            }
            zem::hostsim::mp::sim_log_level = level;
        } else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            Usage(argv[0]);
            return 2;
        }
    }
    zem::platform::SetLogSink(&StderrSink);

    // Signals are taken by sigwait on the main thread only.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    MpSim sim(options);
    if (!sim.gateway().valid()) {
        std::fprintf(stderr, "bad gateway endpoint '%s'\n", options.gateway_endpoint.c_str());
        return 2;
    }
    zem::hostsim::mp::Collector collector;
    zem::hostsim::mp::VifAnswerer answerer;
    std::shared_ptr<zem::hostsim::mp::Zira> collectorZira;
    std::vector<std::unique_ptr<zem::hostsim::mp::InventoryManager>> managers;
    for (const auto& z : ziras) {
        std::shared_ptr<zem::hostsim::mp::Zira> zira = sim.AddZira(z);
        if (!zira) return 1;
        // Started beside the gateway (the run command): wait for it to come up.
        for (int attempt = 0;
             noCommands && attempt < 40 && !zira->WaitConnected(std::chrono::milliseconds(500)); ++attempt) {
            zira->Vanish();
            zira->Start();
        }
        // Its VifMsg answers (off until "vif-answers TZ"), then the collector's role.
        zira->SetRole(answerer.Wrap(collectorRole ? collector.AsRole() : zem::hostsim::mp::Zira::Role()));
        if (collectorRole && !collectorZira) collectorZira = zira;
        if (inventoryManager) managers.push_back(std::make_unique<zem::hostsim::mp::InventoryManager>(zira));
    }
    std::printf("management plane on gateway %s with %zu ziras\n", sim.gateway().text().c_str(),
                ziras.size());
    std::fflush(stdout);

    SimCommands commands(sim);
    // The reader runs each command under the gate's lock. The stop closes the gate (waiting for a
    // command under way) before the objects the commands use go; the reader, which may still
    // block on standard input then, never touches them again.
    struct Gate {
        std::mutex mu;
        bool open = true;
    };
    auto gate = std::make_shared<Gate>();
    if (!noCommands) {
        std::thread reader([gate, &commands, &collector, &answerer, collectorZira] {
            for (std::string line; std::getline(std::cin, line);) {
                std::lock_guard<std::mutex> lock(gate->mu);
                if (!gate->open) return;
                const bool forCollector = collectorZira && line.rfind("collector", 0) == 0;
                std::string reply = forCollector                        ? collector.Run(*collectorZira, line)
                                    : line.rfind("vif-answers", 0) == 0 ? answerer.Run(line)
                                                                        : commands.Run(line);
                std::fputs(reply.c_str(), stdout);
                std::fflush(stdout);
            }
            kill(getpid(), SIGTERM);
        });
        reader.detach();
    }
    int sig = 0;
    sigwait(&set, &sig);
    {
        std::lock_guard<std::mutex> lock(gate->mu);
        gate->open = false;
    }
    managers.clear();
    sim.Stop();
    return 0;
}
