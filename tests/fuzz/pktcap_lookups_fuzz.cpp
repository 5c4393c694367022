// What the capture host tools print, through the parsing the lookups use: the first byte picks
// the "find_portid" port-only answer, its two-word answer, the "ps -C" listing searched for the
// kernel probe tool, or an interface name asked of the kernel (FindIfIndex). Nothing may crash,
// and what a parser gives comes from the output: a port without white space, two words that
// appear in it, the process id of the first line whose name column is the tool's.
#include <net/if.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/pktcap/pktcap_lookups.h"
#include "framework/logger.h"

namespace {
bool Blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zem::Korvel;
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    if (size == 0 || size > 65536) return 0;
    const std::string out(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            const std::string port = ParseSwitchPortId(out);
            if (out.compare(0, port.size(), port) != 0) std::abort();
            for (char c : port) {
                if (Blank(c)) std::abort();
            }
            if (port.size() < out.size() && !Blank(out[port.size()])) std::abort();
            break;
        }
        case 1: {
            std::string port = "unset", switchId = "unset";
            const int n = ParseSwitchPortIdAndSwitch(out, &port, &switchId);
            if (n < 0 || n > 2) std::abort();
            if (n < 2 && (port != "unset" || switchId != "unset")) std::abort();
            if (n == 2) {
                if (port.empty() || switchId.empty() || out.find(port) == std::string::npos) std::abort();
                if (switchId.find_first_of("HI") != std::string::npos) std::abort();
            }
            break;
        }
        case 2: {
            std::string pid = "unset";
            const bool found = ParseSkerraProcess(out, &pid);
            // The first line whose third word (its process's name) is the tool's, and its second.
            // Words part at any white space, as a stream reads them.
            const auto space = [](char c) { return Blank(c) || c == '\v' || c == '\f'; };
            std::string expected;
            bool listed = false;
            for (size_t begin = 0; !listed && begin <= out.size();) {
                const size_t end = std::min(out.find('\n', begin), out.size());
                std::vector<std::string> words;
                for (size_t i = begin; i < end;) {
                    while (i < end && space(out[i])) ++i;
                    const size_t from = i;
                    while (i < end && !space(out[i])) ++i;
                    if (i > from) words.push_back(out.substr(from, i - from));
                }
                listed = words.size() >= 3 && words[2] == "tarvex-skerra";
                if (listed) expected = words[1];
                begin = end + 1;
            }
            if (found != listed) std::abort();
            if (!found && pid != "unset") std::abort();
            if (found && pid != expected) std::abort();
            break;
        }
        default: {
            int index = -7;
            const int rc = FindIfIndex(out, &index);
            if (rc != 0 && rc != -1) std::abort();
            if (out.size() >= IFNAMSIZ && rc == 0) std::abort();
            if (rc == 0 && index <= 0) std::abort();
            if (rc != 0 && index != -7) std::abort();
            break;
        }
    }
    return 0;
}
