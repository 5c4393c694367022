/*
 * Turns text lines into calls on the firewall model and serves them over a Unix socket.
 * StartControl binds the socket and starts a thread running Serve, which collects bytes per
 * client, cuts them at newlines and passes each line to ControlCommand, whose answer goes back on
 * the same connection. ApplyInitFile feeds a file's lines through the same parser without a
 * socket. The listener, the wake pipe and the thread live in one static Server guarded by its
 * mutex; StopControl writes to the pipe to end the loop before anything is closed.
 */
#include "platform/fwlib/fw_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fwlib/fw_model_control.h"
#include "platform/runtime/platform_log.h"

namespace fwlib {
namespace {

constexpr const char* kComp = "fwlib";
constexpr size_t kMaxLine = 4096;

// An absent key counts as success and leaves *out alone, so the caller's initial value serves as
// the default. A present value must be decimal to its last character: "12" is taken, "12x", "" and
// a number beyond 64 bits are refused.
bool Number(const std::map<std::string, std::string>& kv, const char* key, uint64_t* out) {
    auto it = kv.find(key);
    if (it == kv.end()) return true;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0' || errno != 0) return false;
    *out = v;
    return true;
}

struct Server {
    std::mutex mutex;
    // -1 means not serving; StartControl and StopControl both decide by this field.
    int fd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::string path;
    // At exit: the serving thread ends before its thread object goes.
    ~Server() {
        // Destroying a std::thread that is still joinable would terminate the process, hence the
        // wake byte and the join here.
        if (!thread.joinable()) return;
        const char b = 1;
        const ssize_t n = write(wake[1], &b, 1);
        (void)n;
        thread.join();
        unlink(path.c_str());
    }
};

Server& S() {
    static Server s;
    return s;
}

void Serve(int listener, int wake) {
    std::vector<int> clients;
    std::map<int, std::string> pending;
    for (;;) {
        // Rebuilt each round with fixed places: 0 the listener, 1 the wake pipe, clients from 2. A
        // client accepted in this round is not in fds yet and is first read in the next.
        std::vector<pollfd> fds = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        for (int c : clients) fds.push_back({c, POLLIN, 0});
        // After EINTR the revents fields are still zero, so the round does nothing and polls
        // again.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) break;
        if (fds[0].revents & POLLIN) {
            const int c = accept(listener, nullptr, nullptr);
            if (c >= 0) {
                clients.push_back(c);
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The listener stays readable: pause (for the wake pipe only) rather than spin.
                pollfd stop{wake, POLLIN, 0};
                (void)poll(&stop, 1, 100);
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            // The loop walks fds, not clients, so erasing a closed client below does not disturb
            // the iteration.
            const int c = fds[i].fd;
            char buf[1024];
            const ssize_t n = read(c, buf, sizeof(buf));
            bool close_it = n <= 0;
            if (n > 0) {
                std::string& line = pending[c];
                line.append(buf, static_cast<size_t>(n));
                size_t nl;
                // One read may carry several commands or part of one: "clear\ndu" answers clear
                // and keeps "du" until the rest arrives.
                while ((nl = line.find('\n')) != std::string::npos) {
                    const std::string answer = ControlCommand(line.substr(0, nl)) + "\n";
                    line.erase(0, nl + 1);
                    if (write(c, answer.data(), answer.size()) < 0) close_it = true;
                }
                // Measures only the unfinished remainder, since complete lines have been cut off
                // above; this bounds what a client that sends no newline can make the process
                // hold.
                if (line.size() > kMaxLine) {
                    zem::platform::Log(2, kComp, "firewall control line longer than %zu bytes, closing",
                                       kMaxLine);
                    close_it = true;
                }
            }
            if (close_it) {
                close(c);
                pending.erase(c);
                clients.erase(std::remove(clients.begin(), clients.end(), c), clients.end());
            }
        }
    }
    for (int c : clients) close(c);
}

}  // namespace

std::string ControlCommand(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::map<std::string, std::string> kv;
    std::string w;
    // Words with "=" become options in any position, the others stay positional: "filter vm1
    // vnic=3 drop=5" gives words {filter, vm1} and vnic=3, drop=5. A repeated key keeps its last
    // value.
    while (in >> w) {
        const size_t eq = w.find('=');
        if (eq == std::string::npos) {
            words.push_back(w);
        } else {
            kv[w.substr(0, eq)] = w.substr(eq + 1);
        }
    }
    if (words.empty()) return "err empty command";
    const std::string& cmd = words[0];
    if (cmd == "filter" || cmd == "counters") {
        if (words.size() != 2 || kv.count("vnic") == 0) return "err usage: " + cmd + " <vm> vnic=<n> ...";
        uint64_t vnic = 0, bypass = 0, drop = 0, vif = 1;
        // The vnic limit is the 24 bits that a filter spec has for the index; a larger one could
        // never be matched by a library call.
        if (!Number(kv, "vnic", &vnic) || !Number(kv, "bypass", &bypass) || !Number(kv, "drop", &drop) ||
            !Number(kv, "vif", &vif) || vnic > 0xffffff) {
            return "err bad number";
        }
        if (cmd == "counters") {
            // An omitted counter is set to 0, not kept, and the answer is "ok" even when no filter
            // matches.
            FwModelControl::SetCounters(words[1], static_cast<uint32_t>(vnic), bypass, drop);
            return "ok";
        }
        Filter f;
        f.vmUuid = words[1];
        f.vnic = static_cast<uint32_t>(vnic);
        f.vifId = vif != 0;
        f.bypass = bypass;
        f.drop = drop;
        if (kv.count("name") != 0) f.name = kv["name"];
        FwModelControl::AddFilter(f);
        return "ok";
    }
    if (cmd == "fail") {
        uint64_t status = 0;
        // Wraps the positional status in a one-entry map so that Number can check it. Zero is
        // refused because the model reads a scripted 0 as no failure.
        std::map<std::string, std::string> s;
        if (words.size() == 3) s["s"] = words[2];
        if (words.size() != 3 || !Number(s, "s", &status) || status == 0 || status > 0xffffffffu)
            return "err usage: fail <function> <status>";
        FwModelControl::FailNext(words[1], static_cast<uint32_t>(status));
        return "ok";
    }
    if (cmd == "clear") {
        FwModelControl::Reset();
        return "ok";
    }
    if (cmd == "dump") {
        std::string out = "ok";
        const std::vector<std::string> lines = FwModelControl::Dump();
        for (size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? " " : " | ") + lines[i];
        return out;
    }
    return "err unknown command " + cmd;
}

bool ApplyInitFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        zem::platform::Log(2, kComp, "firewall init file %.200s cannot be read", path.c_str());
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::string answer = ControlCommand(line);
        // A refused line does not stop the file: later lines still apply and the result stays
        // true.
        if (answer.compare(0, 2, "ok") != 0)
            zem::platform::Log(2, kComp, "firewall init file %.200s: '%.200s' refused: %.200s", path.c_str(),
                               line.c_str(), answer.c_str());
    }
    return true;
}

bool StartControl(const std::string& path) {
    Server& s = S();
    std::lock_guard<std::mutex> guard(s.mutex);
    // Already serving: succeeds without looking at the path, so a different one has no effect
    // until StopControl.
    if (s.fd >= 0) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        zem::platform::Log(2, kComp, "firewall control socket path unusable: %.200s", path.c_str());
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind fails on a path that already exists, so a socket file left by an earlier run has to go
    // first.
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0 ||
        pipe(s.wake) != 0) {
        zem::platform::Log(2, kComp, "firewall control socket %.200s: %s", path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    s.fd = fd;
    s.path = path;
    // The thread gets copies of the descriptors and so never reads Server fields, which are
    // guarded by a mutex it does not take.
    s.thread = std::thread([fd, w = s.wake[0]] {
        pthread_setname_np(pthread_self(), "FwControl");
        Serve(fd, w);
    });
    return true;
}

void StopControl() {
    Server& s = S();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.fd < 0) return;
    const char b = 1;
    const ssize_t n = write(s.wake[1], &b, 1);
    (void)n;
    // Joined with the mutex held, which works because no control command takes this mutex. The
    // descriptors are closed only afterwards, as the thread polls them until it ends.
    if (s.thread.joinable()) s.thread.join();
    close(s.fd);
    close(s.wake[0]);
    close(s.wake[1]);
    unlink(s.path.c_str());
    s.fd = -1;
}

}  // namespace fwlib
