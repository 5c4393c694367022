// zem-mp-sim: the simulated management plane for a plain Linux machine. Its ziras connect
// to the gateway (--gateway, default tcp://127.0.0.1:4096) and serve the management-plane
// services there; control commands (see "help") come from standard input, one per line.
// Stops on SIGTERM or SIGINT, or at the end of standard input.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/mp/collector.h"
#include "hostsim/mp/mp_sim.h"
#include "hostsim/mp/sim_commands.h"
#include "hostsim/mp/sim_log.h"
#include "platform/runtime/platform_log.h"

namespace {

using zem::hostsim::mp::MpSim;
using zem::hostsim::mp::MpSimOptions;
using zem::hostsim::mp::SimCommands;

void Usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--gateway ENDPOINT] [--zira UUID]... [--collector] [--log-level 0-6]\n"
                 "  --gateway    endpoint of the gateway router (default tcp://127.0.0.1:4096)\n"
                 "  --zira       a zira to start with (more with the add command)\n"
                 "  --collector  the ziras of --zira play the alarms collector (resets and source\n"
                 "               syncs answered with success, reports logged)\n"
                 "  --no-commands  read no commands from standard input; run until SIGTERM/SIGINT\n"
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
    bool commandsOnStdin = true;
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
        if (arg == "--no-commands") {
            commandsOnStdin = false;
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
    std::shared_ptr<zem::hostsim::mp::Zira> collectorZira;
    for (const auto& z : ziras) {
        std::shared_ptr<zem::hostsim::mp::Zira> zira = sim.AddZira(z);
        if (!zira) return 1;
        if (collectorRole) zira->SetRole(collector.AsRole());
        if (collectorRole && !collectorZira) collectorZira = zira;
    }
    std::printf("management plane on gateway %s with %zu ziras\n", sim.gateway().text().c_str(),
                ziras.size());
    std::fflush(stdout);

    SimCommands commands(sim);
    if (commandsOnStdin) {
        std::thread reader([&commands, &collector, collectorZira] {
            for (std::string line; std::getline(std::cin, line);) {
                const bool forCollector = collectorZira && line.rfind("collector", 0) == 0;
                std::string reply = forCollector ? collector.Run(*collectorZira, line) : commands.Run(line);
                std::fputs(reply.c_str(), stdout);
                std::fflush(stdout);
            }
            kill(getpid(), SIGTERM);
        });
        reader.detach();
    }
    int sig = 0;
    sigwait(&set, &sig);
    sim.Stop();
    return 0;
}
