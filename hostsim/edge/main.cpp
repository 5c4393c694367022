// zem-edge-sim [--host ADDR] [--port PORT] [--script FILE] [--log FILE]: the simulated local edge
// service of an edge node (default 127.0.0.1:7441). The script file is re-read before every
// request (lines "behaviour=answer|close|stall", "status=LINE", "body=TEXT"); every request is
// appended to the log with the maintenance state after it ("request N", the N bytes, "state
// enabled|disabled"). SIGINT or SIGTERM ends it.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hostsim/edge/edge_service_sim.h"

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 7441;
    std::string script;
    std::string logPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--host") {
            host = argv[i + 1];
        } else if (opt == "--port") {
            port = std::atoi(argv[i + 1]);
        } else if (opt == "--script") {
            script = argv[i + 1];
        } else if (opt == "--log") {
            logPath = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: %s [--host ADDR] [--port PORT] [--script FILE] [--log FILE]\n",
                         argv[0]);
            return 2;
        }
    }
    if (port < 0 || port > 65535) {
        std::fprintf(stderr, "bad port %d\n", port);
        return 2;
    }
    // The two signals are blocked in every thread (the service's thread inherits the mask) and
    // taken by sigwait here: a signal handled on another thread would leave this one waiting.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    zem::hostsim::EdgeServiceSim sim;
    sim.UseFiles(script, logPath);
    if (!sim.Start(host, static_cast<uint16_t>(port))) {
        std::fprintf(stderr, "cannot listen on %s:%d\n", host.c_str(), port);
        return 1;
    }
    int taken = 0;
    sigwait(&stop, &taken);
    sim.Stop();
    return 0;
}
