// zem-tnproxy-sim: the host's transport-node proxy for a plain Linux machine. Serves the
// application-proxy information stream on --listen (default tcp://127.0.0.1:9004), routes
// gateway connections on --gateway (default tcp://127.0.0.1:4096), and takes control
// commands (see "help") from standard input, one per line. Stops on SIGTERM or SIGINT.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "hostsim/proxysim/sim_text.h"
#include "hostsim/tnproxy/sim_commands.h"
#include "hostsim/tnproxy/sim_log.h"
#include "hostsim/tnproxy/tnproxy_sim.h"
#include "platform/runtime/platform_log.h"

namespace {

using zem::hostsim::tnproxy::SimCommands;
using zem::hostsim::tnproxy::TnProxySim;
using zem::hostsim::tnproxy::TnProxySimOptions;
using zem::hostsim::tnproxy::Zira;

void Usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--listen ENDPOINT] [--gateway ENDPOINT] [--tn-uuid UUID]\n"
                 "          [--mp-version MAJOR.MINOR] [--zira UUID[*]]... [--log-level 0-6]\n"
                 "  --listen      endpoint of the information service (default tcp://127.0.0.1:9004)\n"
                 "  --gateway     endpoint of the gateway (default tcp://127.0.0.1:4096)\n"
                 "  --tn-uuid     this node's uuid, sent to every subscriber\n"
                 "  --mp-version  the management plane's version\n"
                 "  --zira        one zira of the list; a trailing * flags the master\n"
                 "  --log-level   0 off ... 4 info (default) ... 6 trace\n",
                 argv0);
}

}  // namespace

int main(int argc, char** argv) {
    TnProxySimOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(argv[0]);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "missing value after %s\n", arg.c_str());
            Usage(argv[0]);
            return 2;
        }
        std::string value = argv[++i];
        if (arg == "--listen") {
            options.info_endpoint = value;
        } else if (arg == "--gateway") {
            options.gateway_endpoint = value;
        } else if (arg == "--tn-uuid") {
            options.tn_uuid = value;
        } else if (arg == "--mp-version") {
            if (!zem::hostsim::proxysim::ParseVersion(value, &options.mp_major, &options.mp_minor)) {
                std::fprintf(stderr, "bad version '%s'\n", value.c_str());
                return 2;
            }
            options.has_mp_version = true;
        } else if (arg == "--zira") {
            Zira z;
            if (!SimCommands::ParseZira(value, &z)) {
                std::fprintf(stderr, "bad zira '%s'\n", value.c_str());
                return 2;
            }
            options.ziras.push_back(z);
        } else if (arg == "--log-level") {
            uint32_t level = 0;
            if (!zem::hostsim::proxysim::ParseU32(value, &level) || level > 6) {
                std::fprintf(stderr, "bad log level '%s'\n", value.c_str());
                return 2;
            }
            zem::hostsim::tnproxy::sim_log_level = static_cast<int>(level);
        } else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            Usage(argv[0]);
            return 2;
        }
    }
    zem::platform::SetLogSink(&zem::hostsim::proxysim::StderrSink);
    // Signals are taken by sigwait on the main thread only.
    const sigset_t signals = zem::hostsim::proxysim::BlockStopSignals();

    TnProxySim sim(options);
    if (!sim.Start()) return 1;
    std::printf("information service on %s, gateway on %s\n", sim.info_endpoint().text().c_str(),
                sim.gateway_endpoint().text().c_str());
    std::fflush(stdout);

    SimCommands commands(sim);
    int signo = zem::hostsim::proxysim::ServeUntilStopped(
        signals, [&commands](const std::string& line) { return commands.Run(line); });
    std::fprintf(stderr, "tnproxy-sim: signal %d, stopping\n", signo);
    sim.Stop();
    // The reader may still block on standard input; the process ends without it.
    std::fflush(stdout);
    std::_Exit(0);
}
