#include "hostsim/proxysim/sim_text.h"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

namespace zem::hostsim::proxysim {

namespace {

template <class T>
bool ParseWhole(const std::string& text, T* out) {
    T v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return false;
    *out = v;
    return true;
}

}  // namespace

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool ParseU32(const std::string& text, uint32_t* out) {
    return ParseWhole(text, out);
}

bool ParseI32(const std::string& text, int32_t* out) {
    return ParseWhole(text, out);
}

bool ParseVersion(const std::string& text, uint32_t* major, uint32_t* minor) {
    size_t dot = text.find('.');
    uint32_t a = 0, b = 0;
    if (dot == std::string::npos || !ParseU32(text.substr(0, dot), &a) || !ParseU32(text.substr(dot + 1), &b))
        return false;
    *major = a;
    *minor = b;
    return true;
}

std::string Error(const std::string& text) {
    return "error: " + text + "\n";
}

std::string Ok(bool ok, const std::string& what) {
    return ok ? "ok\n" : Error(what);
}

void StderrSink(int level, const char* component, const std::string& text) {
    std::fprintf(stderr, "%s[%d]: %s\n", component, level, text.c_str());
}

sigset_t BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

int ServeUntilStopped(const sigset_t& signals,
                      const std::function<std::string(const std::string&)>& command) {
    // The reader may still block on standard input at the stop; the program ends without it.
    std::thread reader([command] {
        for (std::string line; std::getline(std::cin, line);) {
            std::string reply = command(line);
            std::fputs(reply.c_str(), stdout);
            std::fflush(stdout);
        }
    });
    reader.detach();
    int signo = 0;
    sigwait(&signals, &signo);
    return signo;
}

}  // namespace zem::hostsim::proxysim
