// zem-trevd-sim --socket PATH --control PATH [--vifdvp PATH] [--log FILE]: the simulated host
// management daemon. Listens on the opaque-network socket (default
// "/var/run/tarvex/opaquenetwork_trevd_service") and takes orders on a control socket, one line
// each, answered with one line "ok ..." or "error ...":
//   attach OPID VIF LS [PENDO]     op 1 with a 1010-byte payload (detach: op 2; tovif: op 8)
//   send OPID OPCODE SIZE [MAGIC [VERSION [RESERVED_HEX]]]   a header and SIZE zero bytes
//   raw HEX                        bytes as given (half frames, garbage)
//   reply [SECONDS]                the next reply: "ok result=R size=N opcode=C opid=ID text=T"
//   close | vanish | return        drop the connection | remove the socket | listen again
//   connections                    "ok N" (connections accepted so far)
//   vnic HEX...                    frames to the vNIC-update socket (--vifdvp, default
//                                  "/etc/tarvex/zemaVifDvp"), one body per argument
// Every reply the agent sends is appended to --log as a line. SIGINT or SIGTERM ends it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim/trevd/trevd_sim.h"

namespace {

volatile sig_atomic_t stopping = 0;
void OnSignal(int) {
    stopping = 1;
}

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Handle(zem::hostsim::TrevdSim& sim, const std::string& vifdvp, const std::string& line,
                   std::ofstream& log) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    using zem::hostsim::TrevdSim;
    if (cmd == "attach" || cmd == "detach" || cmd == "tovif") {
        std::string opId, vif, ls, pendo;
        in >> opId >> vif >> ls >> pendo;
        const uint32_t code = cmd == "attach" ? 1 : cmd == "detach" ? 2 : 8;
        return sim.SendRequest(opId, code, TrevdSim::VifPayload(vif, ls, pendo)) ? "ok"
                                                                                 : "error not connected";
    }
    if (cmd == "send") {
        std::string opId, reserved;
        uint32_t code = 0, size = 0, magic = zem::zema::kOpaqueNetworkMagic, version = 1;
        in >> opId >> code >> size;
        if (!(in >> magic)) magic = zem::zema::kOpaqueNetworkMagic;
        if (!(in >> version)) version = 1;
        in >> reserved;
        auto header = TrevdSim::MakeHeader(opId, code, size);
        header.magic = magic;
        header.version = version;
        const std::string r = FromHex(reserved);
        std::memcpy(header.reserved, r.data(), std::min(r.size(), sizeof(header.reserved)));
        return sim.Send(header, std::vector<uint8_t>(size, 0)) ? "ok" : "error not connected";
    }
    if (cmd == "raw") {
        std::string hex;
        in >> hex;
        const std::string bytes = FromHex(hex);
        return sim.SendRaw(bytes.data(), bytes.size()) ? "ok" : "error not connected";
    }
    if (cmd == "reply") {
        int seconds = 5;
        in >> seconds;
        zem::hostsim::TrevdReply reply;
        // The stop ends the wait: SIGTERM is never held for the order's seconds.
        if (!sim.NextReply(reply, std::chrono::seconds(seconds), [] { return stopping != 0; }))
            return stopping != 0 ? "error stopped" : "error no reply";
        std::ostringstream out;
        out << "ok result=" << reply.header.result << " size=" << reply.header.payloadSize
            << " opcode=" << reply.header.opCode << " opid="
            << std::string(reply.header.opId, zem::zema::BoundedTextLength(reply.header.opId, 256))
            << " text=" << reply.Text();
        log << out.str().substr(3) << std::endl;
        return out.str();
    }
    if (cmd == "close") {
        sim.CloseConnection();
        return "ok";
    }
    if (cmd == "vanish") {
        sim.Vanish();
        return "ok";
    }
    if (cmd == "return") return sim.Listen() ? "ok" : "error cannot listen";
    if (cmd == "connections") return "ok " + std::to_string(sim.Connections());
    if (cmd == "vnic") {
        std::vector<std::string> bodies;
        std::string hex;
        while (in >> hex) bodies.push_back(FromHex(hex));
        return TrevdSim::SendVnicFrames(vifdvp, bodies) ? "ok" : "error cannot send";
    }
    return "error unknown command";
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath = "/var/run/tarvex/opaquenetwork_trevd_service";
    std::string control;
    std::string vifdvp = "/etc/tarvex/zemaVifDvp";
    std::string logPath = "/dev/null";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--socket")
            socketPath = argv[i + 1];
        else if (opt == "--control")
            control = argv[i + 1];
        else if (opt == "--vifdvp")
            vifdvp = argv[i + 1];
        else if (opt == "--log")
            logPath = argv[i + 1];
    }
    if (control.empty()) {
        std::fprintf(stderr, "usage: %s --socket PATH --control PATH [--vifdvp PATH] [--log FILE]\n",
                     argv[0]);
        return 2;
    }
    // No SA_RESTART: a signal ends a blocking read on the control connection too.
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The simulator's reader thread starts with the stop signals blocked (it inherits the mask),
    // so they always reach this thread: it alone runs the handler, reads its flag and has its
    // blocking read ended by them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    zem::hostsim::TrevdSim sim(socketPath);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    if (!sim.Listen()) {
        std::fprintf(stderr, "cannot listen on %s\n", socketPath.c_str());
        return 1;
    }
    ::unlink(control.c_str());
    const int ctl = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, control.c_str(), sizeof(addr.sun_path) - 1);
    if (ctl < 0 || ::bind(ctl, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(ctl, 4) != 0) {
        std::fprintf(stderr, "cannot listen on %s\n", control.c_str());
        return 1;
    }
    std::ofstream log(logPath, std::ios::app);
    while (!stopping) {
        struct pollfd pfd = {ctl, POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0) continue;
        const int conn = ::accept4(ctl, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::string buffer;
        char chunk[4096];
        ssize_t n;
        while (!stopping && (n = ::read(conn, chunk, sizeof(chunk))) > 0) {
            buffer.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                const std::string answer = Handle(sim, vifdvp, buffer.substr(0, nl), log) + "\n";
                buffer.erase(0, nl + 1);
                if (::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
            }
        }
        ::close(conn);
    }
    sim.Vanish();
    ::unlink(control.c_str());
    return 0;
}
