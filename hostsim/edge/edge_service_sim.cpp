/*
 * Runs a small scripted HTTP server on one thread, which takes a connection, reads a request,
 * records it, answers and closes. Serve drives that path through ReadRequest and Answer, and both
 * wait in WaitReadable, which also watches a pipe that Stop writes to. The script, the file names,
 * the maintenance state and the request list are shared with callers under mutex_. Start must
 * succeed before requests arrive, while the script may be changed before or during serving.
 */
#include "hostsim/edge/edge_service_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zem::hostsim {

namespace {

constexpr size_t kMaxRequest = 64 * 1024;

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a departed client into an error return instead of a SIGPIPE. send may
        // take fewer bytes than offered, so done marks where the next call resumes.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The Content-Length the headers name; 0 when none or not a number.
size_t ContentLength(const std::string& headers) {
    const std::string lower = Lower(headers);
    // The leading CR LF ties the match to the start of a header line, so a longer name that merely
    // ends in "content-length" is not taken.
    const size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    size_t i = at + std::strlen("\r\ncontent-length:");
    while (i < lower.size() && lower[i] == ' ') ++i;
    // Digits stop being read once the value reaches the limit, so a long number cannot overflow:
    // "70000" is read in full, then capped to 65536.
    size_t value = 0;
    while (i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])) && value < kMaxRequest)
        value = value * 10 + static_cast<size_t>(lower[i++] - '0');
    return std::min(value, kMaxRequest);
}

}  // namespace

EdgeServiceSim::~EdgeServiceSim() {
    Stop();
}

bool EdgeServiceSim::Start(const std::string& host, uint16_t port) {
    if (listenFd_ >= 0) return false;
    // The pipe has to exist before the thread starts, because the thread's first wait already
    // polls its read end.
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) return false;
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listenFd_, 8) != 0) {
        Stop();
        return false;
    }
    // With port 0 the kernel picks the port at bind, so the real one is read back here for Port().
    socklen_t len = sizeof(addr);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void EdgeServiceSim::Stop() {
    // The byte is never read back, so the pipe stays readable and each later wait in the server
    // thread ends too. Joining comes before closing, otherwise the thread could poll descriptors
    // already closed or reused. Resetting them to -1 makes a second Stop harmless and lets Start
    // run again.
    if (wakeFds_[1] >= 0) (void)!::write(wakeFds_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&listenFd_, &wakeFds_[0], &wakeFds_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void EdgeServiceSim::SetScript(const Script& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = script;
}

void EdgeServiceSim::SetStatusLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.statusLine = line;
}

void EdgeServiceSim::SetBody(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.body = body;
    // The flag tells a body deliberately set to empty text from no scripted body, which gets
    // DefaultBody.
    script_.bodySet = true;
}

void EdgeServiceSim::SetBehaviour(Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.behaviour = behaviour;
}

void EdgeServiceSim::ResetScript() {
    // SetScript takes the lock itself; mutex_ is not recursive, so locking here as well would
    // deadlock.
    SetScript(Script());
}

void EdgeServiceSim::UseFiles(const std::string& path, const std::string& logPath) {
    std::lock_guard<std::mutex> lock(mutex_);
    scriptFile_ = path;
    logFile_ = logPath;
}

EdgeServiceSim::Script EdgeServiceSim::ParseScript(const std::string& text) {
    Script script;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The first "=" splits the line, so a value may hold more of them: "body=a=b" gives the
        // body "a=b". Lines without one are skipped, and a repeated key keeps its last value.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "behaviour") {
            script.behaviour = value == "close"   ? Behaviour::kCloseEarly
                               : value == "stall" ? Behaviour::kStall
                                                  : Behaviour::kAnswer;
        } else if (key == "status") {
            script.statusLine = value;
        } else if (key == "body") {
            script.body = value;
            script.bodySet = true;
        }
    }
    return script;
}

bool EdgeServiceSim::InMaintenanceMode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return maintenance_;
}

void EdgeServiceSim::SetMaintenanceMode(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    maintenance_ = on;
}

std::vector<std::string> EdgeServiceSim::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool EdgeServiceSim::WaitRequests(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count covers all requests since construction, so ones that arrived before the call
    // satisfy it at once. On timeout the result is whether the count was reached by then.
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::string EdgeServiceSim::DefaultBody(bool on) {
    return on ? "{\"maintenance_mode\": \"enabled\"}" : "{\"maintenance_mode\": \"disabled\"}";
}

bool EdgeServiceSim::WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    while (true) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // The stop pipe is checked before fd, so a busy client cannot delay Stop.
        if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
        // Any event counts, including a hang-up or an error, which the caller's next recv then
        // reports.
        if (fds[0].revents != 0) return true;
    }
}

bool EdgeServiceSim::ReadRequest(int fd, std::string& request) {
    char chunk[4096];
    size_t headerEnd = std::string::npos;
    while (true) {
        if (headerEnd == std::string::npos) headerEnd = request.find("\r\n\r\n");
        // The request is complete once the blank line and the named body are in: with headerEnd at
        // 100 and a Content-Length of 24, at 100 + 4 + 24 = 128 bytes.
        if (headerEnd != std::string::npos &&
            request.size() >= headerEnd + 4 + ContentLength(request.substr(0, headerEnd + 2)))
            return true;
        if (request.size() >= kMaxRequest || !WaitReadable(fd)) return false;
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !request.empty();
        request.append(chunk, static_cast<size_t>(n));
    }
}

void EdgeServiceSim::Answer(int fd, const std::string& request) {
    Script script;
    bool on = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!scriptFile_.empty()) {
            std::ifstream in(scriptFile_);
            std::stringstream text;
            text << in.rdbuf();
            // While a script file is in use it replaces whatever the setters stored, at each
            // request. An unreadable file gives empty text and so a default Script.
            script_ = ParseScript(text.str());
        }
        // The copy lets the lock go before any network wait; a stalled connection would otherwise
        // block every setter and reader.
        script = script_;
        const bool put = request.rfind("PUT /api/v1/node/maintenance-mode ", 0) == 0;
        // A scripted status line, early close or stall leaves the state alone, so a scripted
        // failure does not switch the mode. A scripted body by itself does not prevent the change.
        if (put && script.behaviour == Behaviour::kAnswer && script.statusLine.empty()) {
            if (request.find("\"maintenance_mode\": true") != std::string::npos) maintenance_ = true;
            if (request.find("\"maintenance_mode\": false") != std::string::npos) maintenance_ = false;
        }
        // Read after the update, so the log and the default body both show the new state.
        on = maintenance_;
        if (!logFile_.empty()) {
            std::ofstream log(logFile_, std::ios::app);
            log << "request " << request.size() << "\n"
                << request << "\nstate " << (on ? "enabled" : "disabled") << "\n";
        }
    }
    if (script.behaviour == Behaviour::kCloseEarly) return;
    if (script.behaviour == Behaviour::kStall) {
        // Hold the connection until the client leaves or the service stops.
        char chunk[256];
        while (WaitReadable(fd)) {
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            // Whatever the client still sends is discarded.
            if (n == 0 || (n < 0 && errno != EINTR)) return;
        }
        return;
    }
    const std::string status = script.statusLine.empty() ? "HTTP/1.1 200 OK" : script.statusLine;
    const std::string body = script.bodySet ? script.body : DefaultBody(on);
    std::string out = status + "\r\n";
    out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += body;
    WriteAll(fd, out);
}

void EdgeServiceSim::Serve() {
    while (WaitReadable(listenFd_)) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string request;
        const bool whole = ReadRequest(fd, request);
        if (!request.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the answer is made, so a caller woken from WaitRequests may run
            // before the client has its reply and before a PUT has changed the maintenance state.
            requests_.push_back(request);
            changed_.notify_all();
        }
        if (whole) Answer(fd, request);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

}  // namespace zem::hostsim
