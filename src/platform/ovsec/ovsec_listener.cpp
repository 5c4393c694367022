#include "platform/ovsec/ovsec_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ovsec/ovsec.h"
#include "platform/ovsec/ovsec_model.h"
#include "platform/rpc/impl/listener_rules.h"
#include "platform/rpc/net/peer_user.h"
#include "platform/runtime/platform_log.h"

namespace ovsec {
namespace {

constexpr const char* kComp = "ovsec";
constexpr size_t kMaxLine = 4096;

std::string Decode(const std::string& word) {
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '%' && i + 2 < word.size()) {
            const std::string hex = word.substr(i + 1, 2);
            char* end = nullptr;
            long v = strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out.push_back(static_cast<char>(v));
                i += 2;
                continue;
            }
        }
        out.push_back(word[i]);
    }
    return out;
}

struct Args {
    std::vector<std::string> words;  // positional
    std::map<std::string, std::string> kv;

    bool Has(const char* key) const { return kv.count(key) != 0; }
    std::string Text(const char* key, const std::string& fallback = std::string()) const {
        auto it = kv.find(key);
        return it == kv.end() ? fallback : it->second;
    }
    // A decimal or fallback; *ok false when present but not a number.
    long long Number(const char* key, long long fallback, bool* ok) const {
        auto it = kv.find(key);
        if (it == kv.end()) return fallback;
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(it->second.c_str(), &end, 10);
        if (it->second.empty() || *end != '\0' || errno != 0) *ok = false;
        return v;
    }
};

Args Parse(const std::string& line) {
    Args a;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos) {
            a.words.push_back(Decode(word));
        } else {
            a.kv[word.substr(0, eq)] = Decode(word.substr(eq + 1));
        }
    }
    return a;
}

std::vector<std::string> List(const std::string& text) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

bool Ids(const std::string& text, std::vector<uint32_t>* out) {
    for (const auto& item : List(text)) {
        char* end = nullptr;
        unsigned long v = strtoul(item.c_str(), &end, 10);
        if (*end != '\0' || v > UINT32_MAX) return false;
        out->push_back(static_cast<uint32_t>(v));
    }
    return true;
}

bool Hex(const std::string& text, std::string* out) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        long v = strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) return false;
        out->push_back(static_cast<char>(v));
    }
    return true;
}

std::string Apply(const std::string& line) {
    Model& m = Model::Instance();
    Args a = Parse(line);
    if (a.words.empty()) return "err empty command";
    const std::string cmd = a.words[0];
    const std::string vm = a.words.size() > 1 ? a.words[1] : std::string();
    bool ok = true;
    auto needVm = [&]() { return !vm.empty(); };

    if (cmd == "guest") {
        if (!needVm()) return "err missing vm";
        Guest g;
        g.biosUuid = a.Text("bios");
        g.kqUuid = a.Text("kq");
        g.configPath = a.Text("path");
        g.osFamily = static_cast<uint32_t>(a.Number("os", 1, &ok));
        g.rdsh = a.Number("rdsh", 0, &ok) != 0;
        g.productType = static_cast<uint8_t>(a.Number("ptype", g.productType, &ok));
        g.majorVersion = static_cast<uint32_t>(a.Number("major", g.majorVersion, &ok));
        g.minorVersion = static_cast<uint32_t>(a.Number("minor", g.minorVersion, &ok));
        g.buildNumber = static_cast<uint32_t>(a.Number("build", g.buildNumber, &ok));
        g.servicePack = a.Text("sp");
        g.servicePackMajor = static_cast<uint16_t>(a.Number("spmajor", 0, &ok));
        g.servicePackMinor = static_cast<uint16_t>(a.Number("spminor", 0, &ok));
        g.agentStatus = static_cast<uint32_t>(a.Number("agent", 0, &ok));
        g.osInfoStatus = static_cast<uint32_t>(a.Number("osstatus", 0, &ok));
        g.hostTypeKnown = a.Number("hosttype", 1, &ok) != 0;
        if (a.Has("dist")) g.linuxTexts = List(a.Text("dist"));
        g.giTexts = List(a.Text("gi"));
        const long long notReady = a.Number("giwait", 0, &ok);
        if (!ok || notReady < 0 || notReady > 1000) return "err bad number";
        g.giAnswers.assign(static_cast<size_t>(notReady), OVSEC_ERROR_GUEST_NOT_READY);
        m.SetGuest(vm, g);
        return "ok";
    }
    if (cmd == "user" || cmd == "session") {
        if (!needVm()) return "err missing vm";
        if (cmd == "user") {
            if (!a.Has("key")) return "err missing key";
            m.AddUser(vm, a.Text("key"), a.Text("name"), a.Text("domain"));
            return "ok";
        }
        Session s;
        s.id = static_cast<uint32_t>(a.Number("id", 0, &ok));
        s.state = static_cast<uint32_t>(a.Number("state", 0, &ok));
        s.userName = a.Text("name");
        s.domainName = a.Text("domain");
        s.sid = a.Text("sid");
        s.groupSids = List(a.Text("groups"));
        if (!ok || !Ids(a.Text("gids"), &s.groupIds)) return "err bad number";
        m.SetSession(vm, s);
        return "ok";
    }
    if (cmd == "poweron") return needVm() && m.PowerOn(vm) ? "ok" : "err not delivered";
    if (cmd == "poweroff") return needVm() && m.PowerOff(vm) ? "ok" : "err not delivered";
    if (cmd == "timer") return needVm() && m.Timer(vm) ? "ok" : "err not delivered";
    if (cmd == "net") {
        if (!needVm()) return "err missing vm";
        Connection c;
        const uint32_t eventClass = static_cast<uint32_t>(a.Number("class", 0, &ok));
        c.protocol = static_cast<uint32_t>(a.Number("proto", c.protocol, &ok));
        c.family = static_cast<uint32_t>(a.Number("family", c.family, &ok));
        c.source = a.Text("src", c.source);
        c.sourcePort = static_cast<uint16_t>(a.Number("sport", c.sourcePort, &ok));
        c.destination = a.Text("dst", c.destination);
        c.destinationPort = static_cast<uint16_t>(a.Number("dport", c.destinationPort, &ok));
        c.sid = a.Text("sid");
        c.uid = static_cast<uint32_t>(a.Number("uid", 0, &ok));
        c.pid = static_cast<uint64_t>(a.Number("pid", static_cast<long long>(c.pid), &ok));
        c.creationTime =
            static_cast<uint64_t>(a.Number("ctime", static_cast<long long>(c.creationTime), &ok));
        c.processName = a.Text("name", c.processName);
        c.cmdline = a.Text("cmd", c.cmdline);
        c.groupSids = List(a.Text("groups"));
        if (!ok || !Ids(a.Text("gids"), &c.groupIds)) return "err bad number";
        if (!Hex(a.Text("hash"), &c.hash)) return "err bad hash";
        return m.Network(vm, eventClass, c) ? "ok" : "err not delivered";
    }
    if (cmd == "sys") {
        if (!needVm()) return "err missing vm";
        SessionEvent s;
        const uint32_t type = static_cast<uint32_t>(a.Number("type", 0, &ok));
        s.userName = a.Text("name");
        s.domainName = a.Text("domain");
        s.sid = a.Text("sid");
        s.uid = static_cast<int32_t>(a.Number("uid", -1, &ok));
        s.sessionId = static_cast<uint32_t>(a.Number("session", s.sessionId, &ok));
        s.clientFamily = static_cast<uint32_t>(a.Number("family", s.clientFamily, &ok));
        s.clientIp = a.Text("ip");
        if (!ok) return "err bad number";
        return m.System(vm, type, s) ? "ok" : "err not delivered";
    }
    if (cmd == "mux" || cmd == "error") {
        if (vm.empty()) return "err missing event";
        char* end = nullptr;
        unsigned long v = strtoul(vm.c_str(), &end, 10);
        if (*end != '\0' || v > UINT32_MAX) return "err bad number";
        if (cmd == "error") {
            m.Error(static_cast<uint32_t>(v));
            return "ok";
        }
        if (a.Has("solution")) m.SetSolutionId(a.Text("solution"));
        m.Mux(static_cast<uint32_t>(v));
        return "ok";
    }
    if (cmd == "muxstatus") {
        bool ok = true;
        const long long times = a.Number("times", 1, &ok);
        char* end = nullptr;
        const unsigned long v = strtoul(vm.c_str(), &end, 0);
        if (vm.empty() || *end != '\0' || v > UINT32_MAX || !ok || times < 0 || times > 1000)
            return "err usage: muxstatus <status> [times=<n>]";
        m.ScriptMuxStatus(static_cast<uint32_t>(v), static_cast<int>(times));
        return "ok";
    }
    if (cmd == "health") {
        // The report is one word, %-encoded like every value.
        m.SetHealthReport(vm);
        return "ok";
    }
    if (cmd == "muxconfigs") {
        // "<next index> <hex of each configuration from `from` on>"
        bool ok = true;
        const long long from = a.Number("from", 0, &ok);
        if (!ok || from < 0) return "err bad number";
        const std::vector<std::string> configs = m.MuxConfigs();
        static const char kHex[] = "0123456789abcdef";
        std::string out = std::to_string(configs.size());
        for (size_t i = static_cast<size_t>(from); i < configs.size(); ++i) {
            out.push_back(' ');
            for (unsigned char c : configs[i]) {
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
            }
            if (configs[i].empty()) out.push_back('-');
        }
        return out;
    }
    if (cmd == "fail") {
        if (a.words.size() != 3) return "err usage: fail <function> <status>";
        char* end = nullptr;
        unsigned long v = strtoul(a.words[2].c_str(), &end, 10);
        if (*end != '\0' || v > UINT32_MAX) return "err bad number";
        m.FailNext(a.words[1], static_cast<uint32_t>(v));
        return "ok";
    }
    if (cmd == "idle") {
        long ms = vm.empty() ? 10000 : strtol(vm.c_str(), nullptr, 10);
        if (ms <= 0 || ms > 60000) return "err bad timeout";
        return m.WaitIdle(static_cast<int>(ms)) ? "ok" : "err busy";
    }
    if (cmd == "stats") {
        return "delivered=" + std::to_string(m.Delivered()) + " dropped=" + std::to_string(m.Dropped());
    }
    return "err unknown command " + cmd;
}

class Listener {
  public:
    // The most connections held at once; another user than the agent's holds half of them at
    // most (see ListenerRules).
    static constexpr uint32_t kMaxConnections = 64;

    std::mutex mutex;
    int fd = -1;
    int wake[2] = {-1, -1};
    std::atomic<int> port{0};
    std::thread thread;

    void Serve() {
        using zem::rpc::impl::AcceptBackoff;
        using zem::rpc::impl::ListenerRules;
        using zem::rpc::impl::RuleLine;
        pthread_setname_np(pthread_self(), "OVSecListener");
        struct Client {
            uint64_t id;
            int fd;
            std::string buffer;
            uint64_t lines = 0;
        };
        const auto now = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
        // The simulator the agent's own user runs may wait for its operator before its first
        // line: the first-line deadline holds for other users only.
        ListenerRules rules(kMaxConnections, static_cast<long>(::geteuid()), false);
        AcceptBackoff backoff;
        RuleLine ruleLine;
        std::optional<std::chrono::nanoseconds> acceptAgain;  // accepts paused until then
        uint64_t nextId = 1;
        std::vector<Client> clients;
        const auto note = [&](RuleLine::Kind kind) {
            if (auto line = ruleLine.Note(kind, now(), "127.0.0.1:" + std::to_string(port.load()), rules))
                zem::platform::Log(2, kComp, "%s", line->c_str());
        };
        const auto closeId = [&](uint64_t id) {
            for (auto& c : clients)
                if (c.id == id && c.fd >= 0) {
                    close(c.fd);
                    c.fd = -1;
                }
        };
        for (;;) {
            const auto start = now();
            if (acceptAgain && start >= *acceptAgain) acceptAgain.reset();
            const bool accepting = !acceptAgain;
            std::vector<pollfd> fds;
            fds.push_back({wake[0], POLLIN, 0});
            fds.push_back({accepting ? fd : -1, POLLIN, 0});
            for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
            // Wakes for the earliest of the accept pause's end and the rules' next deadline.
            std::optional<std::chrono::nanoseconds> due = rules.NextDeadline();
            if (acceptAgain && (!due || *acceptAgain < *due)) due = acceptAgain;
            int timeout = -1;
            if (due)
                timeout = static_cast<int>(
                    std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*due - start).count()));
            if (poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) break;
            if (fds[1].revents & POLLIN) {
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0 && AcceptBackoff::Exhausted(errno)) {
                    const int error = errno;
                    const AcceptBackoff::Step step = backoff.Failed(now());
                    acceptAgain = now() + step.pause;
                    if (step.log)
                        zem::platform::Log(
                            2, kComp,
                            "accept on 127.0.0.1:%d: %s; accepting again in %lld ms (%llu such "
                            "failures since the last such line)",
                            port.load(), strerror(error), static_cast<long long>(step.pause.count()),
                            static_cast<unsigned long long>(step.failed));
                } else if (c >= 0) {
                    backoff.Succeeded();
                    const uint64_t id = nextId++;
                    const ListenerRules::Admission admission =
                        rules.Admit(id, zem::net::PeerUserOf(c), now());
                    if (!admission.taken()) {
                        close(c);
                        note(RuleLine::Of(admission.verdict));
                    } else {
                        if (admission.verdict == ListenerRules::Verdict::kTakenEvict) {
                            closeId(admission.evict);
                            note(RuleLine::kEvicted);
                        }
                        clients.push_back({id, c, std::string()});
                    }
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                Client& c = clients[i - 2];
                if (c.fd < 0) continue;  // closed to make room
                char buf[2048];
                ssize_t n = read(c.fd, buf, sizeof(buf));
                bool drop = n <= 0;
                if (n > 0) {
                    c.buffer.append(buf, static_cast<size_t>(n));
                    size_t nl;
                    while (!drop && (nl = c.buffer.find('\n')) != std::string::npos) {
                        std::string line = c.buffer.substr(0, nl);
                        c.buffer.erase(0, nl + 1);
                        ++c.lines;
                        if (!line.empty() && line.back() == '\r') line.pop_back();
                        std::string answer = Apply(line);
                        if (answer.compare(0, 4, "err ") == 0) {
                            zem::platform::Log(2, kComp, "guest simulator command refused (%s): %.200s",
                                               answer.c_str() + 4, line.c_str());
                        }
                        answer.push_back('\n');
                        drop = send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL) !=
                               static_cast<ssize_t>(answer.size());
                    }
                    if (c.buffer.size() > kMaxLine) {
                        zem::platform::Log(2, kComp, "guest simulator line longer than %zu bytes, closing",
                                           kMaxLine);
                        const char err[] = "err line too long\n";
                        (void)!send(c.fd, err, sizeof(err) - 1, MSG_NOSIGNAL);
                        drop = true;
                    }
                    rules.Read(c.id, now(), c.lines, !c.buffer.empty(), 0);
                }
                if (drop) {
                    close(c.fd);
                    c.fd = -1;
                }
            }
            for (const ListenerRules::Expired& e : rules.TakeExpired(now())) {
                closeId(e.id);
                note(RuleLine::Of(e.why));
            }
            std::vector<Client> kept;
            for (auto& c : clients) {
                if (c.fd >= 0)
                    kept.push_back(std::move(c));
                else
                    rules.Closed(c.id);
            }
            clients.swap(kept);
        }
        for (auto& c : clients) close(c.fd);
    }
};

Listener& TheListener() {
    static Listener listener;
    return listener;
}

}  // namespace

void StartListener(uint16_t port) {
    Listener& l = TheListener();
    std::lock_guard<std::mutex> guard(l.mutex);
    if (l.fd >= 0) return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe2(l.wake, O_CLOEXEC) != 0) {
        zem::platform::Log(2, kComp, "cannot listen on 127.0.0.1:%u: %s", port, strerror(errno));
        close(fd);
        return;
    }
    l.fd = fd;
    l.port = ntohs(addr.sin_port);
    l.thread = std::thread([&l] { l.Serve(); });
}

void StopListener() {
    Listener& l = TheListener();
    std::lock_guard<std::mutex> guard(l.mutex);
    if (l.fd < 0) return;
    (void)!write(l.wake[1], "x", 1);
    l.thread.join();
    close(l.fd);
    close(l.wake[0]);
    close(l.wake[1]);
    l.fd = -1;
    l.port = 0;
}

int ListeningPort() {
    return TheListener().port;
}

std::string Model::Command(const std::string& line) {
    return Apply(line);
}

}  // namespace ovsec
