// zem-tnproxy-sim: the host's transport-node proxy for a plain Linux machine. Serves the
// application-proxy information stream on --listen (default tcp://127.0.0.1:9004), routes
// gateway connections on --gateway (default tcp://127.0.0.1:4096), and takes control
// commands (see "help") from standard input, one per line. Stops on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <string>

#include "hostsim/proxysim/sim_main.h"
#include "hostsim/proxysim/sim_text.h"
#include "hostsim/tnproxy/sim_commands.h"
#include "hostsim/tnproxy/sim_log.h"
#include "hostsim/tnproxy/tnproxy_sim.h"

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

// Options are collected completely before the simulator is built from them, so a bad option ends
// the program with the code ParseOptions gives and no simulator is ever constructed.
int main(int argc, char** argv) {
    namespace ps = zem::hostsim::proxysim;
    TnProxySimOptions options;
    const auto ended =
        ps::ParseOptions(argc, argv, Usage, [&](const std::string& arg, const std::string& value) {
            // The endpoint options get the first look; only an argument they do not know goes on
            // to the options below.
            if (const auto taken = ps::TakeEndpoints(arg, value, options);
                taken != ps::OptionResult::kUnknown)
                return taken;
            if (arg == "--tn-uuid") {
                // Stored unchecked, unlike --zira: the simulator's constructor parses it, and a
                // text that is not a uuid then makes Start fail.
                options.tn_uuid = value;
            } else if (arg == "--mp-version") {
                if (!ps::ParseVersion(value, &options.mp_major, &options.mp_minor)) {
                    std::fprintf(stderr, "bad version '%s'\n", value.c_str());
                    return ps::OptionResult::kBadValue;
                }
                // A separate flag, so that an explicit 0.0 is still sent while an omitted version
                // is not.
                options.has_mp_version = true;
            } else if (arg == "--zira") {
                Zira z;
                if (!SimCommands::ParseZira(value, &z)) {
                    std::fprintf(stderr, "bad zira '%s'\n", value.c_str());
                    return ps::OptionResult::kBadValue;
                }
                // Each --zira adds one entry, so the list keeps command-line order and duplicates.
                options.ziras.push_back(z);
            } else if (arg == "--log-level") {
                // Writes the log level global directly, so it already applies when the simulator's
                // constructor logs.
                return ps::TakeLogLevel(value, zem::hostsim::tnproxy::sim_log_level);
            } else {
                return ps::OptionResult::kUnknown;
            }
            return ps::OptionResult::kTaken;
        });
    if (ended) return *ended;
    // Must stay ahead of the simulator: a thread inherits the signal mask of its creator, so a
    // mask set later would miss threads already started.
    const sigset_t signals = ps::PrepareMain();

    TnProxySim sim(options);
    // Keeps a reference to sim, so it is declared after it and destroyed before it.
    SimCommands commands(sim);
    return ps::ServeProxy(sim, commands, signals, "tnproxy-sim");
}
