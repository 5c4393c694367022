#include "hostsim/proxysim/sim_main.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "hostsim/proxysim/sim_text.h"
#include "platform/runtime/platform_log.h"

namespace zem::hostsim::proxysim {

std::optional<int> ParseOptions(
    int argc, char** argv, void (*usage)(const char* argv0),
    const std::function<OptionResult(const std::string& option, const std::string& value)>& take) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(argv[0]);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "missing value after %s\n", arg.c_str());
            usage(argv[0]);
            return 2;
        }
        switch (take(arg, argv[++i])) {
            case OptionResult::kTaken:
                break;
            case OptionResult::kBadValue:
                return 2;
            case OptionResult::kUnknown:
                std::fprintf(stderr, "unknown option %s\n", arg.c_str());
                usage(argv[0]);
                return 2;
        }
    }
    return std::nullopt;
}

OptionResult TakeLogLevel(const std::string& value, int& level) {
    uint32_t parsed = 0;
    if (!ParseU32(value, &parsed) || parsed > 6) {
        std::fprintf(stderr, "bad log level '%s'\n", value.c_str());
        return OptionResult::kBadValue;
    }
    level = static_cast<int>(parsed);
    return OptionResult::kTaken;
}

sigset_t PrepareMain() {
    platform::SetLogSink(&StderrSink);
    // Signals are taken by sigwait on the main thread only.
    return BlockStopSignals();
}

void ServeAndExit(const sigset_t& signals, const char* name,
                  const std::function<std::string(const std::string&)>& command,
                  const std::function<void()>& stop) {
    const int signo = ServeUntilStopped(signals, command);
    std::fprintf(stderr, "%s: signal %d, stopping\n", name, signo);
    stop();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace zem::hostsim::proxysim
