// zem-snproxy-sim: the local SmartNIC proxy for a plain Linux machine. Serves the SmartNIC
// information stream on --listen (default tcp://127.0.0.1:5001), routes gateway connections
// on --gateway (default tcp://127.0.0.1:4999) and runs one simulated peer per --peer, playing
// SmartNICs (--side smartnic, the default) or the SmartNICs' host (--side host). Stops on
// SIGTERM or SIGINT. Takes control commands (see "help") from standard input, one per line.
#include <signal.h>

#include <cstdio>
#include <string>

#include "hostsim/proxysim/sim_main.h"
#include "hostsim/snproxy/sim_commands.h"
#include "hostsim/snproxy/sim_log.h"
#include "hostsim/snproxy/snproxy_sim.h"

namespace {

using zem::hostsim::snproxy::PeerSide;
using zem::hostsim::snproxy::SnProxySim;
using zem::hostsim::snproxy::SnProxySimOptions;

// Passed to ParseOptions as a callback, so the signature (one const char*, no result) has to stay
// as that function expects it.
void Usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--listen ENDPOINT] [--gateway ENDPOINT] [--local-uuid UUID]\n"
                 "          [--peer UUID]... [--side smartnic|host] [--dpu-agents on|off] [--log-level 0-6]\n"
                 "  --listen      endpoint of the information service (default tcp://127.0.0.1:5001)\n"
                 "  --gateway     endpoint of the gateway (default tcp://127.0.0.1:4999)\n"
                 "  --local-uuid  this node's uuid, sent to every subscriber\n"
                 "  --peer        one peer of the list; each is simulated behind the gateway\n"
                 "  --side        what the peers play: smartnic (default) or host\n"
                 "  --dpu-agents  on: each SmartNIC peer realises relayed host configurations\n"
                 "  --log-level   0 off ... 4 info (default) ... 6 trace\n",
                 argv0);
}

}  // namespace

int main(int argc, char** argv) {
    namespace ps = zem::hostsim::proxysim;
    SnProxySimOptions options;
    // Once set, ended holds the exit code, and main returns it below before any simulator exists.
    // The callback judges one option with its value: kTaken when stored, kBadValue after printing
    // the reason, kUnknown when the name is not handled here.
    const auto ended =
        ps::ParseOptions(argc, argv, Usage, [&](const std::string& arg, const std::string& value) {
            // The endpoint options are tried first, and any result but kUnknown is final: a
            // rejected endpoint value is returned at once and never compared with the names below.
            if (const auto taken = ps::TakeEndpoints(arg, value, options);
                taken != ps::OptionResult::kUnknown)
                return taken;
            if (arg == "--local-uuid") {
                // Uuid texts are stored unchecked, here and for --peer. The SnProxySim constructor
                // parses them and clears valid_ when one is malformed.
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
                    return ps::OptionResult::kBadValue;
                }
            } else if (arg == "--dpu-agents") {
                // Both words are checked first, so the comparison below gives false for "off"
                // alone; a value such as "On" is refused instead of quietly turning the agents
                // off.
                if (value != "on" && value != "off") {
                    std::fprintf(stderr, "bad --dpu-agents '%s'\n", value.c_str());
                    return ps::OptionResult::kBadValue;
                }
                options.dpu_agents = value == "on";
            } else if (arg == "--log-level") {
                // The level goes into the global sim_log_level rather than into options, so it is
                // already in force when the SnProxySim constructor logs.
                return ps::TakeLogLevel(value, zem::hostsim::snproxy::sim_log_level);
            } else {
                return ps::OptionResult::kUnknown;
            }
            return ps::OptionResult::kTaken;
        });
    if (ended) return *ended;
    const sigset_t signals = ps::PrepareMain();

    // The command object keeps a reference to sim, so sim must be declared first: locals are
    // destroyed in reverse order.
    SnProxySim sim(options);
    zem::hostsim::snproxy::SimCommands commands(sim);
    return ps::ServeProxy(sim, commands, signals, "snproxy-sim");
}
