// zem-alarmlib-sim: alarm client libraries of a node for a plain Linux machine, played against the
// alarms provider (--provider, default tcp://127.0.0.1:9100). Takes control commands (see "help")
// from standard input, one per line, and answers each on standard output; stops at the end of
// standard input or on SIGTERM/SIGINT. With --commands FILE it runs the file's commands instead
// and then keeps its clients until SIGTERM/SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "hostsim/alarmlib/alarmlib_sim.h"

int main(int argc, char** argv) {
    std::string provider = "tcp://127.0.0.1:9100";
    std::string commands;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--provider" && i + 1 < argc) {
            provider = argv[++i];
        } else if (arg == "--commands" && i + 1 < argc) {
            commands = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--provider ENDPOINT] [--commands FILE]\n%s", argv[0],
                         zem::hostsim::alarmlib::AlarmLibSim::Help().c_str());
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (!commands.empty()) pthread_sigmask(SIG_BLOCK, &set, nullptr);
    zem::hostsim::alarmlib::AlarmLibSim sim(provider);
    if (commands.empty()) {
        std::string line;
        while (std::getline(std::cin, line)) std::cout << sim.Run(line) << std::flush;
        return 0;
    }
    std::ifstream in(commands);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", commands.c_str());
        return 2;
    }
    for (std::string line; std::getline(in, line);) {
        std::cout << "> " << line << "\n" << sim.Run(line) << std::flush;
    }
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
