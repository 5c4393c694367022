// zem-dp-sim: the local control-plane agent for a plain Linux machine. Listens on --socket
// (default /var/run/tarvex/zem-agent/zema_link) for the agent's data-path link and answers
// packet-path tracing's packet-out requests as scripted. Commands, one a line on standard
// input (`help` lists them), change the script and inject faults. Stops on SIGTERM or SIGINT.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

#include "hostsim/dp/dp_sim.h"
#include "hostsim/dp/sim_log.h"
#include "platform/runtime/platform_log.h"

namespace {

using zem::hostsim::dp::DpScript;
using zem::hostsim::dp::DpSim;
using zem::hostsim::dp::DpSimOptions;
using zem::hostsim::dp::StatusMode;

// Turns command-line options, and later the lines typed on standard input, into settings for one
// running DpSim. Both routes share the same parsers: Apply takes the packet-out settings and
// ApplyGlimra the live-trace ones, with ParseInt, ParseMode and ParseStamp beneath them. main
// blocks the stop signals, starts the simulator, then polls a signalfd and standard input in one
// loop until a signal arrives. Each non-blank command except die gets a reply line that starts
// with ok or failed.
const char* kHelp =
    "status N            answer packet-out requests with status N\n"
    "mode at-once|late|never|twice\n"
    "late-ms N           delay of a late status\n"
    "observations N      observations sent per packet-out request\n"
    "stamp UUID|none     transport-node id stamped into observations\n"
    "glimra-status N|none  answer live-trace requests with status N, or not at all\n"
    "glimra-observations N observations sent per live-trace request\n"
    "glimra-barrier on|off end each live-trace request with a barrier\n"
    "glimra-capture-dir D  where the barrier's capture file is written\n"
    "close               close the agent's connection\n"
    "bad-header          send a frame with a bad header\n"
    "restart             stop listening and listen again\n"
    "die                 exit at once (status 3)\n";

// Installed by main as the platform log sink; writing to stderr keeps log lines out of the command
// replies on stdout.
void StderrSink(int level, const char* component, const std::string& text) {
    std::fprintf(stderr, "%s[%d]: %s\n", component, level, text.c_str());
}

std::optional<int> ParseInt(const std::string& value) {
    int n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The number must fill the whole text: "-5" gives -5, while "12x" stops at the x, "+5" matches
    // nothing, and a number too big for int sets ec.
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
    return n;
}

std::optional<StatusMode> ParseMode(const std::string& value) {
    if (value == "at-once") return StatusMode::kAtOnce;
    if (value == "late") return StatusMode::kLate;
    if (value == "never") return StatusMode::kNever;
    if (value == "twice") return StatusMode::kTwice;
    return std::nullopt;
}

// "none" clears the stamp; otherwise a UUID text (hyphens anywhere, 32 hex digits).
bool ParseStamp(const std::string& value, DpScript& script) {
    if (value == "none") {
        script.stamp_transport_node = false;
        return true;
    }
    std::string hex;
    for (char c : value)
        if (c != '-') hex.push_back(c);
    if (hex.size() != 32) return false;
    uint64_t halves[2] = {0, 0};
    for (size_t i = 0; i < 32; ++i) {
        // A letter makes ParseInt fail and leaves -1 until one of the two range checks replaces
        // it; any other character stays at -1 and is refused. The script is written after the
        // loop, so a bad UUID leaves the old stamp in place.
        int d = ParseInt(std::string(1, hex[i])).value_or(-1);
        if (hex[i] >= 'a' && hex[i] <= 'f') d = hex[i] - 'a' + 10;
        if (hex[i] >= 'A' && hex[i] <= 'F') d = hex[i] - 'A' + 10;
        if (d < 0 || d > 15) return false;
        // Digits 0 to 15 fill the left half and 16 to 31 the right, first digit highest: "1f"
        // gives 0x1, then 0x1 << 4 | 15 = 0x1f.
        halves[i / 16] = (halves[i / 16] << 4) | static_cast<uint64_t>(d);
    }
    script.stamp_transport_node = true;
    script.transport_node_left = halves[0];
    script.transport_node_right = halves[1];
    return true;
}

// Applies one setting of the script; false when the name or value is bad.
bool Apply(const std::string& name, const std::string& value, DpScript& script) {
    if (name == "status" || name == "late-ms" || name == "observations") {
        auto n = ParseInt(value);
        // A status may be negative, a delay or a count may not. Refusing before the assignment
        // keeps the old setting.
        if (!n || (name != "status" && *n < 0)) return false;
        (name == "status" ? script.status : name == "late-ms" ? script.late_ms : script.observations) = *n;
        return true;
    }
    if (name == "mode") {
        auto mode = ParseMode(value);
        if (!mode) return false;
        script.mode = *mode;
        return true;
    }
    if (name == "stamp") return ParseStamp(value, script);
    return false;
}

// Applies one live-trace setting ("glimra-..."); false when the name or value is bad.
bool ApplyGlimra(const std::string& name, const std::string& value,
                 zem::hostsim::dp::GlimraDpScript& script) {
    if (name == "glimra-status") {
        if (value == "none") {
            // The status number is kept; a later numeric value sets the flag again.
            script.answer_status = false;
            return true;
        }
        auto n = ParseInt(value);
        if (!n) return false;
        script.answer_status = true;
        script.status = *n;
        return true;
    }
    if (name == "glimra-observations") {
        auto n = ParseInt(value);
        if (!n || *n < 0) return false;
        script.observations = *n;
        return true;
    }
    if (name == "glimra-barrier" && (value == "on" || value == "off")) {
        script.barrier = value == "on";
        return true;
    }
    if (name == "glimra-capture-dir" && !value.empty()) {
        script.capture_dir = value;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    DpSimOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf(
                "usage: %s [--socket PATH] [--status N] [--mode M] [--late-ms N] [--observations N]\n"
                "          [--stamp UUID|none] [--glimra-capture-dir D] [--glimra-status N|none]\n"
                "          [--log-level 0-6]\ncommands on standard input:\n%s",
                argv[0], kHelp);
            return 0;
        }
        // Every option except help takes a value, so a lone last argument is refused before argv
        // is read past it.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "missing value after %s\n", arg.c_str());
            return 2;
        }
        std::string value = argv[++i];
        if (arg == "--socket") {
            options.socket_path = value;
        } else if (arg == "--log-level") {
            auto level = ParseInt(value);
            if (!level || *level < 0 || *level > 6) {
                std::fprintf(stderr, "bad log level '%s'\n", value.c_str());
                return 2;
            }
            zem::hostsim::dp::sim_log_level = *level;
        } else if (arg.rfind("--glimra-", 0) == 0) {
            // Dropping the two dashes gives the name used on standard input, so "--glimra-status"
            // and the command "glimra-status" meet the same test. This branch comes before the
            // general one because Apply refuses glimra names.
            if (!ApplyGlimra(arg.substr(2), value, options.glimra)) {
                std::fprintf(stderr, "bad option %s %s\n", arg.c_str(), value.c_str());
                return 2;
            }
        } else if (arg.rfind("--", 0) != 0 || !Apply(arg.substr(2), value, options.script)) {
            std::fprintf(stderr, "bad option %s %s\n", arg.c_str(), value.c_str());
            return 2;
        }
    }
    zem::platform::SetLogSink(&StderrSink);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked signals stay pending for the signalfd instead of ending the process. This must
    // precede sim.Start(), because a new thread inherits the mask of the thread that creates it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sigfd = signalfd(-1, &set, SFD_CLOEXEC);

    // Working copies that outlive each command: a command changes one field and the whole script
    // is handed over again, so earlier commands and command-line options stay in force.
    DpScript script = options.script;
    zem::hostsim::dp::GlimraDpScript glimra = options.glimra;
    DpSim sim(options);
    if (!sim.Start()) return 1;
    std::printf("data path on %s\n", sim.socket_path().c_str());
    // Stdout is fully buffered when it is a pipe, so without the flush a waiting parent process
    // would not see that the socket is ready.
    std::fflush(stdout);

    std::string line;
    std::string buffered;
    bool input_open = true;
    while (true) {
        // poll skips a negative descriptor, so once input has ended the loop waits for a signal
        // alone.
        pollfd fds[2] = {{sigfd, POLLIN, 0}, {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) break;
        if (!(fds[1].revents & (POLLIN | POLLHUP))) continue;
        char chunk[512];
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
        if (n <= 0) {
            // End of input does not stop the simulator. Were the descriptor still polled, a closed
            // pipe would report POLLHUP at once each time and the loop would spin.
            input_open = false;
            continue;
        }
        buffered.append(chunk, static_cast<size_t>(n));
        size_t eol;
        // One read may bring part of a line or several lines. A tail without a newline waits in
        // buffered: "sta" followed by "tus 5\n" runs as the single command "status 5".
        while ((eol = buffered.find('\n')) != std::string::npos) {
            std::istringstream words(buffered.substr(0, eol));
            buffered.erase(0, eol + 1);
            std::string name, value;
            words >> name >> value;
            bool ok = true;
            if (name.empty()) continue;
            if (name == "help") {
                std::printf("%s", kHelp);
            } else if (name == "close") {
                sim.CloseConnection();
            } else if (name == "bad-header") {
                ok = sim.SendBadHeader();
            } else if (name == "restart") {
                ok = sim.Restart();
            } else if (name == "die") {
                // _exit skips the stdio flush and the destructors, so replies still in the buffer
                // must be pushed out first and sim.Stop() does not run.
                std::fflush(stdout);
                _exit(3);
            } else if (name.rfind("glimra-", 0) == 0) {
                ok = ApplyGlimra(name, value, glimra);
                if (ok) sim.SetGlimraScript(glimra);
            } else if (Apply(name, value, script)) {
                sim.SetScript(script);
            } else {
                ok = false;
            }
            std::printf("%s %s\n", ok ? "ok" : "failed:", ok ? "" : name.c_str());
            std::fflush(stdout);
        }
    }
    std::fprintf(stderr, "dp-sim: stopping\n");
    sim.Stop();
    return 0;
}
