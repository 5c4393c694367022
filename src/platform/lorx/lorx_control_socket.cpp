// The control socket of the stand-in library: when ZEM_LORX_CONTROL names a path as the library
// loads, one thread serves the commands of lorx_control.h there, one client at a time, until the
// library unloads.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>

#include <string>
#include <thread>

#include "platform/lorx/lorx_control.h"
#include "platform/lorx/lorx_model.h"

namespace {

class ControlServer {
  public:
    ControlServer() {
        lorx::Model::Get();
        const char* path = getenv(kLorxControlSocketEnv);
        if (path == nullptr || *path == '\0') return;
        sockaddr_un addr{};
        if (strlen(path) >= sizeof(addr.sun_path)) {
            fprintf(stderr, "liblorxPublic: control socket path too long: %s\n", path);
            return;
        }
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, path);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || pipe2(stop_, O_CLOEXEC) != 0) {
            if (fd >= 0) close(fd);
            return;
        }
        unlink(path);
        const mode_t old = umask(077);
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        umask(old);
        if (!bound || listen(fd, 4) != 0) {
            fprintf(stderr, "liblorxPublic: cannot serve control socket %s: %s\n", path, strerror(errno));
            close(fd);
            return;
        }
        listen_ = fd;
        path_ = path;
        thread_ = std::thread([this] { Serve(); });
    }

    ~ControlServer() {
        if (!thread_.joinable()) return;
        const char b = 1;
        (void)!write(stop_[1], &b, 1);
        thread_.join();
        close(listen_);
        close(stop_[0]);
        close(stop_[1]);
        unlink(path_.c_str());
    }

  private:
    // Waits for `fd` or the stop pipe; true when `fd` is readable.
    bool Wait(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (poll(fds, 2, -1) < 0) {
            if (errno != EINTR) return false;
        }
        return (fds[1].revents & POLLIN) == 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }

    void Serve() {
        while (Wait(listen_)) {
            int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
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
            char buf[4096];
            bool open = true;
            while (open && Wait(client)) {
                ssize_t n = read(client, buf, sizeof(buf));
                if (n <= 0) break;
                pending.append(buf, static_cast<size_t>(n));
                // A runaway line is cut off rather than buffered without end.
                if (pending.size() > 1 << 20) break;
                size_t nl;
                while (open && (nl = pending.find('\n')) != std::string::npos) {
                    std::string reply = lorx::Model::Get().Command(pending.substr(0, nl)) + ".\n";
                    pending.erase(0, nl + 1);
                    open = WriteAll(client, reply);
                }
            }
            close(client);
        }
    }

    static bool WriteAll(int fd, const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    int listen_ = -1;
    int stop_[2] = {-1, -1};
    std::string path_;
    std::thread thread_;
};

ControlServer server;

}  // namespace
