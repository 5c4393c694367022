// zem::hostsim::EdgeServiceSim: plays the edge node's local edge service, the HTTP server that
// owns the node's maintenance mode (127.0.0.1:7441 on a node; tests bind port 0 and read the
// port back). It keeps the maintenance state, which a PUT of "/api/v1/node/maintenance-mode"
// with "maintenance_mode": true or false sets, and answers "200 OK" with a body naming the state
// ("enabled" or "disabled"). A test scripts the status line, the body, an early close (the
// request is read, nothing is answered) or a stall (the request is read, the connection held
// open without an answer until the client gives up), and reads every request as received.
// zem-edge-sim wraps one for scripts/run and the whole-agent tests.
//
// Threads: one server thread accepts and serves one connection at a time; every member may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zem::hostsim {

class EdgeServiceSim {
  public:
    enum class Behaviour { kAnswer, kCloseEarly, kStall };
    // How the next requests are answered. Empty texts: the service's own answer.
    struct Script {
        Behaviour behaviour = Behaviour::kAnswer;
        std::string statusLine;  // without CR LF, for example "HTTP/1.1 404 Not Found"
        std::string body;
        bool bodySet = false;
    };

    EdgeServiceSim() = default;
    ~EdgeServiceSim();
    EdgeServiceSim(const EdgeServiceSim&) = delete;
    EdgeServiceSim& operator=(const EdgeServiceSim&) = delete;

    // Listens on `host`:`port` (0: any free port) and starts serving; false when it cannot.
    bool Start(const std::string& host = "127.0.0.1", uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return port_; }

    void SetScript(const Script& script);
    void SetStatusLine(const std::string& line);
    void SetBody(const std::string& body);
    void SetBehaviour(Behaviour behaviour);
    // Back to the service's own answers; the state and the request log stay.
    void ResetScript();
    // Re-reads the script from `path` before every request (lines "behaviour=answer|close|stall",
    // "status=LINE", "body=TEXT"; a missing file is the service's own answers), and appends
    // each request and the state after it to `logPath` (either may be empty: not used).
    void UseFiles(const std::string& path, const std::string& logPath);
    // The script a file's text gives.
    static Script ParseScript(const std::string& text);

    bool InMaintenanceMode();
    void SetMaintenanceMode(bool on);

    // Every request read so far, whole (request line, headers and as much body as its
    // Content-Length names), in arrival order.
    std::vector<std::string> Requests();
    // Waits until `count` requests have been read in all.
    bool WaitRequests(size_t count, std::chrono::milliseconds limit);

    // The service's answer to one request (pure; `on` is the state after the request).
    static std::string DefaultBody(bool on);

  private:
    void Serve();
    // Reads one request from `fd`; false when the client left first.
    bool ReadRequest(int fd, std::string& request);
    void Answer(int fd, const std::string& request);
    // Waits until `fd` is readable or the stop pipe rings; false on the stop.
    bool WaitReadable(int fd);

    std::mutex mutex_;
    std::condition_variable changed_;
    Script script_;
    std::string scriptFile_;
    std::string logFile_;
    bool maintenance_ = false;
    std::vector<std::string> requests_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace zem::hostsim
