// zem-guest-sim: sends guest and multiplexer events to the guest-introspection stand-in.
//
//   zem-guest-sim --port <port> [--host 127.0.0.1] [--keep-going] [file]
//
// Reads commands, one a line, from the file (or standard input) and sends each to the
// stand-in's loopback listener (the protocol is in src/platform/ovsec/ovsec_listener.h),
// printing every answer. Blank lines and lines starting with "#" are skipped. Stops at the
// first "err" answer (exit 1) unless --keep-going; exit 2 when it cannot connect.
//
// The multiplexer's side, two lines of its own:
//   health-file <path>   sends the file's text as the multiplexer's health report ("health")
//   muxconfigs           fetches the configurations pushed since the last fetch and prints each
//                        decoded, "MuxConfigMsg <n>: <text form>" ("undecodable" when it does not
//                        parse)
//   timers <ms>          the guests' introspection library ticking: from here on, one "timer <vm>"
//                        every <ms> for each VM powered on by the lines before (and not powered
//                        off), until the library closes the connection; the lines after it are not
//                        read. Only the answers that are not "ok" are printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "proto/pelgi.pb.h"

namespace {

// Whitespace, '%' and '=' would split or reinterpret the word: sent as %xx.
std::string EncodeWord(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c <= ' ' || c == '%' || c == '=' || c >= 0x7f) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

bool FromHex(const std::string& hex, std::string* out) {
    if (hex == "-") return true;
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long v = strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) return false;
        out->push_back(static_cast<char>(v));
    }
    return true;
}

// Prints the configurations of a "muxconfigs" answer; returns the next index to fetch from.
size_t PrintMuxConfigs(const std::string& answer, size_t from) {
    std::istringstream words(answer);
    size_t total = 0;
    words >> total;
    std::string hex;
    size_t n = from;
    while (words >> hex) {
        std::string bytes;
        tarvex::zem::pelgi::MuxConfigMsg msg;
        if (FromHex(hex, &bytes) && msg.ParseFromString(bytes)) {
            printf("MuxConfigMsg %zu: %s\n", n, msg.ShortDebugString().c_str());
        } else {
            printf("MuxConfigMsg %zu: undecodable\n", n);
        }
        ++n;
    }
    return total > n ? total : n;
}

bool ReadLine(int fd, std::string* line) {
    line->clear();
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        line->push_back(c);
    }
}

// Sends one line and reads its answer; false when the library closed the connection.
bool Ask(int fd, std::string line, std::string* answer) {
    line.push_back('\n');
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()) ||
        !ReadLine(fd, answer)) {
        fprintf(stderr, "zem-guest-sim: the library closed the connection\n");
        return false;
    }
    return true;
}

// The VM a "poweron <vm>" / "poweroff <vm>" line names, in `vm`; false for any other line.
bool PowerLine(const std::string& line, const char* verb, std::string* vm) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first) || first != verb || !(words >> *vm)) return false;
    return true;
}

// Ticks every `everyMs` for each VM of `vms` until the library closes the connection (which it
// does when the agent unloads it, so the simulator ends with the agent's take-down). Returns the
// exit status: 0 when the library closed the connection between ticks, 2 when a tick was cut.
int Tick(int fd, const std::set<std::string>& vms, int everyMs) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, everyMs);
        if (ready < 0 && errno != EINTR) return 2;
        if (ready > 0) {
            char c;
            if (read(fd, &c, 1) <= 0) return 0;  // an unasked byte is no answer: ignored
        }
        if (ready != 0) continue;
        for (const std::string& vm : vms) {
            std::string answer;
            if (!Ask(fd, "timer " + vm, &answer)) return 2;
            if (answer != "ok") {
                printf("timer %s: %s\n", vm.c_str(), answer.c_str());
                fflush(stdout);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0;
    bool keepGoing = false;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--host") == 0 && i + 1 < argc) {
            host = argv[++i];
        } else if (strcmp(argv[i], "--keep-going") == 0) {
            keepGoing = true;
        } else if (argv[i][0] != '-') {
            file = argv[i];
        } else {
            fprintf(stderr, "usage: zem-guest-sim --port <port> [--host <ip>] [--keep-going] [file]\n");
            return 2;
        }
    }
    if (port <= 0 || port > 65535) {
        fprintf(stderr, "zem-guest-sim: --port is required\n");
        return 2;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        fprintf(stderr, "zem-guest-sim: cannot connect to %s:%d: %s\n", host.c_str(), port, strerror(errno));
        return 2;
    }
    std::ifstream in;
    if (file != nullptr) {
        in.open(file);
        if (!in) {
            fprintf(stderr, "zem-guest-sim: cannot read %s\n", file);
            return 2;
        }
    }
    std::istream& input = file != nullptr ? static_cast<std::istream&>(in) : std::cin;
    int rc = 0;
    std::string line;
    size_t nextConfig = 0;
    std::set<std::string> poweredOn;
    while (std::getline(input, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("timers ", 0) == 0) {
            const int everyMs = atoi(line.c_str() + 7);
            if (everyMs <= 0) {
                fprintf(stderr, "zem-guest-sim: %s: the period is a number of milliseconds\n", line.c_str());
                return 2;
            }
            printf("ticking every %d ms for %zu VMs\n", everyMs, poweredOn.size());
            fflush(stdout);
            const int ticked = Tick(fd, poweredOn, everyMs);
            close(fd);
            return ticked != 0 ? ticked : rc;
        }
        const bool fetchConfigs = line == "muxconfigs";
        if (fetchConfigs) line = "muxconfigs from=" + std::to_string(nextConfig);
        if (line.rfind("health-file ", 0) == 0) {
            std::ifstream report(line.substr(12));
            if (!report) {
                fprintf(stderr, "zem-guest-sim: cannot read %s\n", line.substr(12).c_str());
                return 2;
            }
            std::stringstream text;
            text << report.rdbuf();
            line = "health " + EncodeWord(text.str());
        }
        std::string answer;
        if (!Ask(fd, line, &answer)) return 2;
        std::string vm;
        if (answer == "ok" && PowerLine(line, "poweron", &vm)) poweredOn.insert(vm);
        if (answer == "ok" && PowerLine(line, "poweroff", &vm)) poweredOn.erase(vm);
        if (fetchConfigs && answer.compare(0, 3, "err") != 0) {
            nextConfig = PrintMuxConfigs(answer, nextConfig);
            answer = "ok";
        }
        printf("%s\n", answer.c_str());
        fflush(stdout);
        if (answer.compare(0, 3, "err") == 0) {
            rc = 1;
            if (!keepGoing) break;
        }
    }
    close(fd);
    return rc;
}
