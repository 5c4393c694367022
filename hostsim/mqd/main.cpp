// zem-mqd: the message-queue daemon of the simulated host. Listens for the message-queue library's
// clients on "<socket-dir>/pmq.<port>.sock" for each --port (default 6666) and, with --control, for
// the far end. Logs every record to standard error; prints "zem-mqd ready" once it listens; stops
// on SIGTERM or SIGINT, sending every client a close record.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostsim/mqd/mq_daemon.h"
#include "platform/runtime/platform_log.h"

namespace {

void Usage(const char* prog) {
    std::fprintf(stderr,
                 "usage: %s [--socket-dir DIR] [--port N]... [--control PATH] [--no-auto-ack]\n"
                 "          [--mp-version MAJOR.MINOR] [--log-level 0-6]\n"
                 "  --socket-dir  directory of the client sockets (default %s)\n"
                 "  --port        agent port to serve; repeatable (default %d)\n"
                 "  --control     path of the far end's control socket (default: none)\n"
                 "  --no-auto-ack do not acknowledge registrations by themselves\n"
                 "  --mp-version  management-plane version in acknowledgements (default 1.0)\n"
                 "  --log-level   0 off ... 4 info (default) ... 6 trace\n",
                 prog, zem::pmq::kPmqDefaultSocketDir, PMQ_DEFAULT_AGENT_PORT);
}

bool ParseInt(const char* text, long min, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

void StderrSink(int level, const char* component, const std::string& text) {
    std::fprintf(stderr, "[%d] %s %s\n", level, component, text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    zem::hostsim::MqDaemon::Options options;
    bool portsGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        long v = 0;
        if (arg == "--socket-dir" && hasValue) {
            options.socketDir = argv[++i];
        } else if (arg == "--port" && hasValue && ParseInt(argv[i + 1], 1, 65535, &v)) {
            if (!portsGiven) options.ports.clear();
            portsGiven = true;
            options.ports.push_back(static_cast<uint16_t>(v));
            ++i;
        } else if (arg == "--control" && hasValue) {
            options.controlPath = argv[++i];
        } else if (arg == "--no-auto-ack") {
            options.autoAck = false;
        } else if (arg == "--mp-version" && hasValue) {
            std::string text = argv[++i];
            size_t dot = text.find('.');
            long major = 0, minor = 0;
            if (dot == std::string::npos || !ParseInt(text.substr(0, dot).c_str(), 0, 0x7fffffff, &major) ||
                !ParseInt(text.substr(dot + 1).c_str(), 0, 0x7fffffff, &minor)) {
                std::fprintf(stderr, "bad --mp-version %s\n", text.c_str());
                Usage(argv[0]);
                return 2;
            }
            options.mpMajorVersion = static_cast<int32_t>(major);
            options.mpMinorVersion = static_cast<int32_t>(minor);
        } else if (arg == "--log-level" && hasValue && ParseInt(argv[i + 1], 0, 6, &v)) {
            zem::hostsim::mqd_log_level = static_cast<int>(v);
            ++i;
        } else {
            std::fprintf(stderr, "bad argument %s\n", arg.c_str());
            Usage(argv[0]);
            return 2;
        }
    }
    zem::platform::SetLogSink(&StderrSink);

    // Block the stop signals before any thread starts, then wait for them here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto daemon = zem::hostsim::MqDaemon::Start(options, &error);
    if (daemon == nullptr) {
        std::fprintf(stderr, "zem-mqd: %s\n", error.c_str());
        return 1;
    }
    std::printf("zem-mqd ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    daemon->Stop();
    return 0;
}
