// The control socket: when ZEM_MONITORING_CONTROL names a path as the first source is created,
// one thread ("MonitoringCtl") serves EventSourceControl::Command there, a client at a time, until
// the process ends. The socket is made readable and writable by its owner only.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/monitoring/event_source_control.h"
#include "platform/runtime/platform_log.h"

namespace zem::monitoring {
namespace {

constexpr size_t kMaxLine = 4096;

class ControlServer {
  public:
    ControlServer() {
        const char* path = getenv(kMonitoringControlEnv);
        if (path == nullptr || *path == '\0') return;
        sockaddr_un addr{};
        if (strlen(path) >= sizeof(addr.sun_path) || pipe2(stop_, O_CLOEXEC) != 0) {
            zem::platform::Log(2, "monitoring", "cannot serve the control socket %s", path);
            return;
        }
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path, strlen(path));
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        unlink(path);
        const mode_t old = umask(077);
        const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        umask(old);
        if (!bound || listen(fd, 4) != 0) {
            zem::platform::Log(2, "monitoring", "cannot serve the control socket %s: %s", path,
                               strerror(errno));
            if (fd >= 0) close(fd);
            return;
        }
        listen_ = fd;
        path_ = path;
        thread_ = std::thread([this] { Serve(); });
    }

    ~ControlServer() {
        if (thread_.joinable()) {
            (void)!write(stop_[1], "x", 1);
            thread_.join();
            close(listen_);
            unlink(path_.c_str());
        }
        for (int fd : stop_) {
            if (fd >= 0) close(fd);
        }
    }

  private:
    // True when `fd` is readable before the stop pipe is.
    bool Readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (poll(fds, 2, -1) < 0) {
            if (errno != EINTR) return false;
        }
        return fds[1].revents == 0 && fds[0].revents != 0;
    }

    void Serve() {
        pthread_setname_np(pthread_self(), "MonitoringCtl");
        while (Readable(listen_)) {
            const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                // Out of descriptors or memory the listener stays readable: pause (for the stop
                // pipe only) rather than spin.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    pollfd stop{stop_[0], POLLIN, 0};
                    (void)poll(&stop, 1, 100);
                }
                continue;
            }
            std::string pending;
            char buf[1024];
            bool open = true;
            while (open && Readable(client)) {
                const ssize_t n = read(client, buf, sizeof(buf));
                if (n <= 0) break;
                pending.append(buf, static_cast<size_t>(n));
                size_t nl;
                while (open && (nl = pending.find('\n')) != std::string::npos) {
                    const std::string answer = EventSourceControl::Command(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                    open = send(client, answer.data(), answer.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(answer.size());
                }
                if (pending.size() > kMaxLine) {
                    zem::platform::Log(2, "monitoring", "control line longer than %zu bytes, closing",
                                       kMaxLine);
                    open = false;
                }
            }
            close(client);
        }
    }

    int listen_ = -1;
    int stop_[2] = {-1, -1};
    std::string path_;
    std::thread thread_;
};

}  // namespace

void StartControlSocket() {
    static ControlServer server;
}

}  // namespace zem::monitoring
