// zem-hostsim-router ENDPOINT...: routes RPC channels by endpoint id between the peers
// that connect to the given endpoints ("tcp://127.0.0.1:4096", "unix:///tmp/r.sock").
// Runs until SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>

#include "hostsim/router/router.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ENDPOINT...\n", argv[0]);
        return 2;
    }
    boost::asio::io_context io;
    zem::hostsim::Router router(io);
    for (int i = 1; i < argc; ++i) {
        zem::net::Endpoint ep(argv[i]);
        if (!ep.valid()) {
            std::fprintf(stderr, "bad endpoint '%s': %s\n", argv[i], ep.error().c_str());
            return 2;
        }
        zem::net::Endpoint bound;
        if (!router.Listen(ep, &bound)) return 1;
        std::printf("listening on %s\n", bound.text().c_str());
        std::fflush(stdout);
    }
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
        router.Stop();
        io.stop();
    });
    io.run();
    return 0;
}
