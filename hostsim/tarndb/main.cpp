// zem-tarndb-sim: the host's configuration database for a plain Linux machine. Serves
// TarnDb, TarnDbOps and DaemonHealth on --listen (default tcp://127.0.0.1:2480) and
// takes control commands (see "help") from standard input and, with --control PATH,
// from a Unix stream socket, one command per line. Stops on SIGTERM or SIGINT.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "hostsim/tarndb/sim_commands.h"
#include "hostsim/tarndb/sim_log.h"
#include "hostsim/tarndb/tarndb_sim.h"
#include "platform/runtime/platform_log.h"

namespace {

using zem::hostsim::tarndb::SimCommands;

// Limits a line from standard input and the unfinished text kept for a control connection.
constexpr size_t kMaxLine = 4096;

// Global because a signal handler receives nothing but the signal number. OnSignal writes to [1],
// main reads from [0]; the pipe must exist before the handlers are installed.
int g_signal_pipe[2] = {-1, -1};

// Does no more than write(), which is allowed inside a signal handler; logging or locking here
// could deadlock. The byte carries the signal number, for example 15 for SIGTERM.
void OnSignal(int sig) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = ::write(g_signal_pipe[1], &b, 1);
    (void)n;
}

void Usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--listen ENDPOINT] [--control PATH] [--schema-version V]\n"
                 "          [--max-object-type N] [--no-snapshot] [--log-level 0-6]\n"
                 "  --listen           endpoint to serve (default tcp://127.0.0.1:2480)\n"
                 "  --control          Unix socket for control commands (mode 0600; default: none)\n"
                 "  --schema-version   what GetSchemaVersion answers (default 3.3.0)\n"
                 "  --max-object-type  last object type served (1-250, default 250)\n"
                 "  --no-snapshot      new monitor streams do not start with the current objects\n"
                 "  --log-level        0 off ... 4 info (default) ... 6 trace\n",
                 argv0);
}

// Accepts the text only if all of it is a number within lo and hi: for "12x" from_chars stops at
// the x, so ptr differs from end. On failure *out keeps its value.
bool ParseInt(const char* s, int lo, int hi, int* out) {
    int v = 0;
    const char* end = s + std::strlen(s);
    auto [ptr, ec] = std::from_chars(s, end, v);
    if (ec != std::errc() || ptr != end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

void StderrSink(int level, const char* component, const std::string& text) {
    std::fprintf(stderr, "%s[%d]: %s\n", component, level, text.c_str());
}

// Serves the control socket: one connection at a time, one reply (ending with an empty
// line) per command line. Lines longer than kMaxLine close the connection.
class ControlSocket {
  public:
    ControlSocket(std::string path, SimCommands& commands) : path_(std::move(path)), commands_(commands) {}
    // The thread must be joined before fd_ is closed, since it polls that descriptor; it notices
    // stop_ within about 200 ms when idle. The socket file is removed only if Open succeeded, so
    // an unopened object leaves the path alone.
    ~ControlSocket() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(path_.c_str());
        }
    }

    bool Open() {
        sockaddr_un addr{};
        // A length equal to the array size is refused too, because the copy below also takes the
        // terminating zero.
        if (path_.size() >= sizeof(addr.sun_path)) {
            std::fprintf(stderr, "control socket path too long: %s\n", path_.c_str());
            return false;
        }
        struct stat st {};
        // Only a stale socket is removed, never another kind of file.
        if (::lstat(path_.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                std::fprintf(stderr, "%s exists and is not a socket\n", path_.c_str());
                return false;
            }
            ::unlink(path_.c_str());
        }
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        // bind creates the socket file with mode 0777 less the umask: without the 0177 bits that
        // is 0600, from the moment the file exists. The umask belongs to the whole process, so it
        // is restored at once.
        mode_t old = ::umask(0177);
        int rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::umask(old);
        if (rc != 0 || ::listen(fd_, 4) != 0) {
            std::fprintf(stderr, "cannot listen on %s: %s\n", path_.c_str(), std::strerror(errno));
            ::close(fd_);
            // Back to "not open", so that the destructor neither closes the descriptor again nor
            // unlinks the path.
            fd_ = -1;
            return false;
        }
        thread_ = std::thread([this] { Run(); });
        return true;
    }

  private:
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout lets the loop look at stop_ five times a second; a blocking accept would
            // hold up the join in the destructor.
            if (::poll(&p, 1, 200) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            Serve(c);
            ::close(c);
        }
    }

    // Runs on the accepting thread, so further clients wait in the listen queue until this one
    // disconnects, fails or is stopped.
    void Serve(int c) {
        std::string buffer;
        char chunk[512];
        while (!stop_) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            ssize_t n = ::read(c, chunk, sizeof(chunk));
            if (n <= 0) return;
            // A read may bring part of a command or several. After "a\nb" the loop executes "a"
            // and keeps "b" until its newline arrives.
            buffer.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::string reply = commands_.Execute(line) + "\n\n";
                // With MSG_NOSIGNAL a client that has gone gives an error here and ends the
                // connection, not a SIGPIPE.
                if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
            }
            // Checked after the complete lines are taken out, so many short commands in one read
            // do not add up; it bounds what a client can send without a newline.
            if (buffer.size() > kMaxLine) {
                SIM_LOG(zem::LOG_LEVEL_WARNING, "control command longer than %zu bytes; closing", kMaxLine);
                return;
            }
        }
    }

    std::string path_;
    SimCommands& commands_;
    int fd_ = -1;
    // Atomic because the destroying thread sets it while Run and Serve read it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    zem::hostsim::tarndb::TarnDbSimOptions options;
    std::string control;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option without its value matches no branch and ends as a bad argument. The numeric
        // options step i only after ParseInt has accepted the value, so a number out of range is
        // reported under the option's name.
        bool has_value = i + 1 < argc;
        int v = 0;
        if (arg == "--listen" && has_value) {
            options.endpoint = argv[++i];
        } else if (arg == "--control" && has_value) {
            control = argv[++i];
        } else if (arg == "--schema-version" && has_value) {
            options.schema_version = argv[++i];
        } else if (arg == "--max-object-type" && has_value && ParseInt(argv[i + 1], 1, 250, &v)) {
            options.max_object_type = v;
            ++i;
        } else if (arg == "--no-snapshot") {
            options.monitor_snapshot = false;
        } else if (arg == "--log-level" && has_value && ParseInt(argv[i + 1], 0, 6, &v)) {
            zem::hostsim::tarndb::sim_log_level = v;
            ++i;
        } else {
            std::fprintf(stderr, "bad argument: %s\n", arg.c_str());
            Usage(argv[0]);
            return 2;
        }
    }
    // Set before the simulator is created, so its log lines already go to stderr.
    zem::platform::SetLogSink(&StderrSink);

    // SIGTERM and SIGINT only write to a pipe that the main thread waits on (any thread
    // may take the signal).
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = &OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Each object refers to the one before it: commands to sim, the socket to commands. Keep this
    // order.
    zem::hostsim::tarndb::TarnDbSim sim(options);
    if (!sim.Start()) return 1;
    SimCommands commands(sim);
    // Created even without --control; it is then never opened, and resetting it does nothing.
    auto socket = std::make_unique<ControlSocket>(control, commands);
    if (!control.empty() && !socket->Open()) return 1;

    // Standard input: a thread that ends at end of input (the server keeps running).
    std::thread([&commands] {
        // This detached thread uses commands from main's stack frame. The reference stays valid
        // because main, once here, leaves through _exit and never returns.
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.size() > kMaxLine) {
                std::cout << "error: command too long" << std::endl;
                continue;
            }
            if (line.empty()) continue;
            std::cout << commands.Execute(line) << std::endl;
        }
    }).detach();

    unsigned char sig = 0;
    // The handler may interrupt this very read, which then fails with EINTR; the repeated read
    // finds the byte the handler wrote.
    while (::read(g_signal_pipe[0], &sig, 1) < 0 && errno == EINTR) {
    }
    SIM_LOG(zem::LOG_LEVEL_INFO, "signal %d: stopping", sig);
    sim.Stop();
    // The reset must be explicit: _exit runs no destructors, so the control thread would not be
    // joined and the socket file would stay behind.
    socket.reset();
    // The standard-input thread may still be inside a read: end the process without
    // running the destructors it could race with.
    std::fflush(stdout);
    // _exit does not flush the stdio buffers, so both streams are flushed by hand first.
    std::fflush(stderr);
    _exit(0);
}
