// zem-idps-sim (process name "zem-idps"): the host's IDS engine for a plain Linux machine.
// Writes JSON events to the agent's event socket (--socket, default
// "/var/log/zem-idps/eve.socket") and capture files into --pcap-dir (default
// "/var/log/zem-idps/pcaps"); with --extlog PATH it listens for the agent's external log
// (--extlog-close: closes each connection at once). Takes control commands (see "help") from
// standard input, one per line, answering each on standard output; stops at its end, or on
// SIGINT or SIGTERM (status 0).
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <string>

#include "hostsim/idps/idps_sim.h"
#include "hostsim/proxysim/sim_main.h"

int main(int argc, char** argv) {
    std::string socketPath = "/var/log/zem-idps/eve.socket";
    std::string pcapDir = "/var/log/zem-idps/pcaps";
    std::string extLog;
    bool extLogClose = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (arg == "--pcap-dir" && i + 1 < argc) {
            pcapDir = argv[++i];
        } else if (arg == "--extlog" && i + 1 < argc) {
            extLog = argv[++i];
        } else if (arg == "--extlog-close") {
            extLogClose = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--socket PATH] [--pcap-dir DIR] [--extlog PATH [--extlog-close]]\n%s",
                         argv[0], zem::hostsim::idps::IdpsSim::Help().c_str());
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    prctl(PR_SET_NAME, "zem-idps", 0, 0, 0);
    signal(SIGPIPE, SIG_IGN);
    const sigset_t signals = zem::hostsim::proxysim::PrepareMain();
    zem::hostsim::idps::IdpsSim sim(socketPath, pcapDir);
    if (!extLog.empty() && !sim.StartExtLog(extLog, extLogClose)) {
        std::fprintf(stderr, "cannot listen on %s\n", extLog.c_str());
        return 1;
    }
    zem::hostsim::proxysim::ServeAndExit(
        signals, "zem-idps-sim", [&sim](const std::string& line) { return sim.Run(line); },
        [&sim] { sim.StopExtLog(); });
}
