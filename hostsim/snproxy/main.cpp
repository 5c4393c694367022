// zem-snproxy-sim: the local SmartNIC proxy for a plain Linux machine. Serves the SmartNIC
// information stream on --listen (default tcp://127.0.0.1:5001), routes gateway connections
// on --gateway (default tcp://127.0.0.1:4999) and runs one simulated peer per --peer, playing
// SmartNICs (--side smartnic, the default) or the SmartNICs' host (--side host). Stops on
// SIGTERM or SIGINT.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>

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

void StderrSink(int level, const char* component, const std::string& text) {
    std::fprintf(stderr, "%s[%d]: %s\n", component, level, text.c_str());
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
            unsigned level = 0;
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), level);
            if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || level > 6) {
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
    zem::platform::SetLogSink(&StderrSink);

    // Signals are taken by sigwait on the main thread only.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    SnProxySim sim(options);
    if (!sim.Start()) return 1;
    std::printf("information service on %s, gateway on %s\n", sim.info_endpoint().text().c_str(),
                sim.gateway_endpoint().text().c_str());
    std::fflush(stdout);

    int signo = 0;
    sigwait(&set, &signo);
    std::fprintf(stderr, "snproxy-sim: signal %d, stopping\n", signo);
    sim.Stop();
    return 0;
}
