// zem-dfw-ctl: sends one command to the simulated firewall's control socket and prints the
// answer (see src/platform/fwlib/fw_control.h for the commands).
//   zem-dfw-ctl [--socket <path>] <command> [arguments...]
// The socket defaults to $ZEM_DFW_CONTROL. Exit status 0 for an "ok" answer, 1 for a refused
// command, 2 when the socket cannot be reached or the usage is wrong.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    std::string path = getenv("ZEM_DFW_CONTROL") != nullptr ? getenv("ZEM_DFW_CONTROL") : "";
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "--socket") == 0) {
        path = argv[i + 1];
        i += 2;
    }
    if (i >= argc || path.empty()) {
        fprintf(stderr, "usage: zem-dfw-ctl [--socket <path>] <command> [arguments...]\n");
        return 2;
    }
    std::string line;
    for (; i < argc; ++i) line += std::string(line.empty() ? "" : " ") + argv[i];
    line += "\n";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        fprintf(stderr, "zem-dfw-ctl: socket path too long\n");
        return 2;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        fprintf(stderr, "zem-dfw-ctl: cannot reach %s: %s\n", path.c_str(), strerror(errno));
        return 2;
    }
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        fprintf(stderr, "zem-dfw-ctl: write failed\n");
        return 2;
    }
    std::string answer;
    char buf[4096];
    ssize_t n;
    while (answer.find('\n') == std::string::npos && (n = read(fd, buf, sizeof(buf))) > 0)
        answer.append(buf, n);
    close(fd);
    if (answer.empty()) {
        fprintf(stderr, "zem-dfw-ctl: no answer\n");
        return 2;
    }
    fputs(answer.c_str(), stdout);
    return answer.compare(0, 2, "ok") == 0 ? 0 : 1;
}
