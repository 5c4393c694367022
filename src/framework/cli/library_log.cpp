#include "framework/cli/library_log.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "framework/logger.h"
#include "framework/util/error_text.h"
#include "openvswitch/vlog.h"

namespace zem::Korvel {
namespace {

std::once_flag g_routed;
std::atomic<int> g_receiveFd{-1};

// What the library writes to its syslog destination once RouteLibraryLog has set the pattern:
// "<priority>module|text".
constexpr const char* kPattern = "%c|%m";

LibraryLogLevel LevelOf(int severity) {
    switch (severity) {
        case LOG_EMERG:
        case LOG_ALERT:
        case LOG_CRIT:
            return LOG_LEVEL_FATAL;
        case LOG_ERR:
            return LOG_LEVEL_ERROR;
        case LOG_WARNING:
            return LOG_LEVEL_WARNING;
        case LOG_NOTICE:
        case LOG_INFO:
            return LOG_LEVEL_INFO;
        default:
            return LOG_LEVEL_DEBUG;
    }
}

void WriteLine(const std::string& datagram) {
    int severity = LOG_DEBUG;
    size_t at = 0;
    if (!datagram.empty() && datagram[0] == '<') {
        const size_t close = datagram.find('>');
        if (close != std::string::npos) {
            severity = std::atoi(datagram.c_str() + 1) & LOG_PRIMASK;
            at = close + 1;
        }
    }
    std::string module = "ovs";
    const size_t bar = datagram.find('|', at);
    if (bar != std::string::npos) {
        module = datagram.substr(at, bar - at);
        at = bar + 1;
    }
    const std::string text = datagram.substr(at);
    const std::string moduleTag = "ovsModule:" + module;
    const LibraryLogLevel level = LevelOf(severity);
    if (level <= LOG_LEVEL_ERROR) {
        ZEM_LOG(level, "framework")
            .tag(Logger::ErrorCodeTag("OPS00307").c_str())
            .tag(moduleTag.c_str())
            .put("%s", text.c_str());
    } else {
        ZEM_LOG(level, "framework").tag(moduleTag.c_str()).put("%s", text.c_str());
    }
}

// A bound datagram socket in a fresh private directory. The library connects to it by path
// when its syslog destination is set; after that the path is removed again, the connection
// stays. -1 (errno set) when it cannot be made.
int BindPrivateSocket(std::string* path, std::string* dir) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zem-ovslog.XXXXXX";
    if (pattern.size() + 4 >= sizeof(sockaddr_un::sun_path)) pattern = "/tmp/zem-ovslog.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return -1;
    *dir = pattern;
    *path = pattern + "/log";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        rmdir(dir->c_str());
        errno = error;
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int error = errno;
        close(fd);
        rmdir(dir->c_str());
        errno = error;
        return -1;
    }
    return fd;
}

void Route() {
    // Nothing of the library goes to standard error or a file of its own.
    vlog_set_levels(nullptr, VLF_CONSOLE, VLL_OFF);
    vlog_set_levels(nullptr, VLF_FILE, VLL_OFF);
    vlog_set_pattern(VLF_SYSLOG, kPattern);
    std::string path;
    std::string dir;
    const int fd = BindPrivateSocket(&path, &dir);
    if (fd < 0) {
        const int error = errno;
        vlog_set_syslog_method("null");
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS00307").c_str())
            .put("Open vSwitch library log not routed, its messages are dropped: %s",
                 Util::GetErrMsg(error).c_str());
        return;
    }
    // The library connects here and now; its own openlog then only records the facility.
    vlog_set_syslog_method(("unix:" + path).c_str());
    unlink(path.c_str());
    rmdir(dir.c_str());
    g_receiveFd.store(fd);
}

}  // namespace

void RouteLibraryLog() {
    std::call_once(g_routed, Route);
}

void DrainLibraryLog() {
    const int fd = g_receiveFd.load();
    if (fd < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        WriteLine(std::string(buffer, static_cast<size_t>(n)));
    }
}

int LibraryLogFd() {
    return g_receiveFd.load();
}

}  // namespace zem::Korvel
