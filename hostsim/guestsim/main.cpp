// zem-guest-sim: sends guest and multiplexer events to the guest-introspection stand-in.
//
//   zem-guest-sim --port <port> [--host 127.0.0.1] [--keep-going] [file]
//
// Reads commands, one a line, from the file (or standard input) and sends each to the
// stand-in's loopback listener (the protocol is in src/platform/ovsec/ovsec_listener.h),
// printing every answer. Blank lines and lines starting with "#" are skipped. Stops at the
// first "err" answer (exit 1) unless --keep-going; exit 2 when it cannot connect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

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
    while (std::getline(input, line)) {
        if (line.empty() || line[0] == '#') continue;
        line.push_back('\n');
        if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            fprintf(stderr, "zem-guest-sim: the library closed the connection\n");
            return 2;
        }
        std::string answer;
        if (!ReadLine(fd, &answer)) {
            fprintf(stderr, "zem-guest-sim: the library closed the connection\n");
            return 2;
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
