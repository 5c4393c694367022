// zem-alarmlib-sim: alarm client libraries of a node for a plain Linux machine, played against the
// alarms provider (--provider, default tcp://127.0.0.1:9100). Takes control commands (see "help")
// from standard input, one per line, and answers each on standard output. Stops at the end of
// standard input or on SIGTERM/SIGINT.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "hostsim/alarmlib/alarmlib_sim.h"

int main(int argc, char** argv) {
    std::string provider = "tcp://127.0.0.1:9100";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--provider" && i + 1 < argc) {
            provider = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--provider ENDPOINT]\n%s", argv[0],
                         zem::hostsim::alarmlib::AlarmLibSim::Help().c_str());
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    zem::hostsim::alarmlib::AlarmLibSim sim(provider);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::cout << sim.Run(line) << std::flush;
    }
    return 0;
}
