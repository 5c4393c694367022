// The frame of a simulated proxy's program: its option loop (each option takes one value) and
// its run from start-up to the signal that stops it, with control commands read from standard
// input. Used by the mains of zem-snproxy-sim and zem-tnproxy-sim; main thread only.
#pragma once

#include <signal.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace zem::hostsim::proxysim {

// What an option's handler made of its value.
enum class OptionResult {
    kTaken,
    kBadValue,  // the handler said why on standard error
    kUnknown,   // not an option of this program
};

// Walks argv: "--help" or "-h" prints the usage and ends with 0; an option without a value, an
// unknown one or a bad value end with 2 (the first two with the usage). Nullopt when every option
// was taken.
std::optional<int> ParseOptions(
    int argc, char** argv, void (*usage)(const char* argv0),
    const std::function<OptionResult(const std::string& option, const std::string& value)>& take);

// "--log-level" of a simulator: 0 to 6 into `level`; kBadValue (said) for anything else.
OptionResult TakeLogLevel(const std::string& value, int& level);

// Sends the platform log to standard error and blocks SIGINT and SIGTERM (before any thread
// starts); the signals to hand to ServeAndExit.
sigset_t PrepareMain();

// Runs the control commands of standard input through `command` until SIGINT or SIGTERM, says so
// on standard error as "<name>: signal N, stopping", calls `stop` and ends the process with 0
// (the reader may still block on standard input; the process ends without it).
[[noreturn]] void ServeAndExit(const sigset_t& signals, const char* name,
                               const std::function<std::string(const std::string&)>& command,
                               const std::function<void()>& stop);

// "--listen" and "--gateway" of a proxy simulator (its options' info_endpoint and
// gateway_endpoint); kUnknown for any other option.
template <class Options>
OptionResult TakeEndpoints(const std::string& option, const std::string& value, Options& options) {
    if (option == "--listen") {
        options.info_endpoint = value;
    } else if (option == "--gateway") {
        options.gateway_endpoint = value;
    } else {
        return OptionResult::kUnknown;
    }
    return OptionResult::kTaken;
}

// Starts the proxy simulator (1 when it does not start), prints its two endpoints, then serves
// its control commands as ServeAndExit does.
template <class Sim, class Commands>
int ServeProxy(Sim& sim, Commands& commands, const sigset_t& signals, const char* name) {
    if (!sim.Start()) return 1;
    std::printf("information service on %s, gateway on %s\n", sim.info_endpoint().text().c_str(),
                sim.gateway_endpoint().text().c_str());
    std::fflush(stdout);
    ServeAndExit(
        signals, name, [&commands](const std::string& line) { return commands.Run(line); },
        [&sim] { sim.Stop(); });
}

}  // namespace zem::hostsim::proxysim
