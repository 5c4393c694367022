// zem-snproxy-sim: the local SmartNIC proxy for a plain Linux machine. Serves the SmartNIC
// information stream on --listen (default tcp://127.0.0.1:5001), routes gateway connections
// on --gateway (default tcp://127.0.0.1:4999) and runs one simulated peer per --peer, playing
// SmartNICs (--side smartnic, the default) or the SmartNICs' host (--side host). Stops on
// SIGTERM or SIGINT. Takes control commands (see "help") from standard input, one per line.
#include <signal.h>

#include <cstdio>
#include <string>

#include "hostsim/proxysim/sim_text.h"
#include "hostsim/snproxy/sim_commands.h"
#include "hostsim/snproxy/sim_log.h"
#include "hostsim/snproxy/snproxy_sim.h"
#include "platform/runtime/platform_log.h"

namespace {

using zem::hostsim::snproxy::PeerSide;
using zem::hostsim::snproxy::SnProxySim;
using zem::hostsim::snproxy::SnProxySimOptions;

void Usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--listen ENDPOINT] [--gateway ENDPOINT] [--local-uuid UUID]\n"
                 "          [--peer UUID]... [--side smartnic|host] [--log-level 0-6]\n"
                 "  --listen      endpoint of the information service (default tcp://127.0.0.1:5001)\n"
                 "  --gateway     endpoint of the gateway (default tcp://127.0.0.1:4999)\n"
                 "  --local-uuid  this node's uuid, sent to every subscriber\n"
                 "  --peer        one peer of the list; each is simulated behind the gateway\n"
                 "  --side        what the peers play: smartnic (default) or host\n"
                 "  --log-level   0 off ... 4 info (default) ... 6 trace\n",
                 argv0);
}

}  // namespace

int main(int argc, char** argv) {
    SnProxySimOptions options;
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
        } else if (arg == "--local-uuid") {
            options.local_uuid = value;
        } else if (arg == "--peer") {
            options.peers.push_back(value);
        } else if (arg == "--side") {
            if (value == "smartnic") {
                options.side = PeerSide::kSmartNIC;
            } else if (value == "host") {
                options.side = PeerSide::kHost;
            } else {
                std::fprintf(stderr, "bad side '%s'\n", value.c_str());
                return 2;
            }
        } else if (arg == "--log-level") {
            uint32_t level = 0;
            if (!zem::hostsim::proxysim::ParseU32(value, &level) || level > 6) {
                std::fprintf(stderr, "bad log level '%s'\n", value.c_str());
                return 2;
            }
            zem::hostsim::snproxy::sim_log_level = static_cast<int>(level);
        } else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            Usage(argv[0]);
            return 2;
        }
    }
    zem::platform::SetLogSink(&zem::hostsim::proxysim::StderrSink);
    // Signals are taken by sigwait on the main thread only.
    const sigset_t signals = zem::hostsim::proxysim::BlockStopSignals();

    SnProxySim sim(options);
    if (!sim.Start()) return 1;
    std::printf("information service on %s, gateway on %s\n", sim.info_endpoint().text().c_str(),
                sim.gateway_endpoint().text().c_str());
    std::fflush(stdout);

    zem::hostsim::snproxy::SimCommands commands(sim);
    int signo = zem::hostsim::proxysim::ServeUntilStopped(
        signals, [&commands](const std::string& line) { return commands.Run(line); });
    std::fprintf(stderr, "snproxy-sim: signal %d, stopping\n", signo);
    sim.Stop();
    std::fflush(stdout);
    std::_Exit(0);
}
