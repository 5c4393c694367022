#include "app/pktcap/pktcap_lookups.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>

#include "app/pktcap/pktcap_runner.h"
#include "framework/logger.h"

namespace zem::Korvel {

namespace {

std::mutex& ToolsMutex() {
    static std::mutex mutex;
    return mutex;
}

PktcapTools& Tools() {
    static PktcapTools tools;
    return tools;
}

std::atomic<bool>& LookupsStopping() {
    static std::atomic<bool> stopping{false};
    return stopping;
}

}  // namespace

PktcapTools GetPktcapTools() {
    std::lock_guard<std::mutex> lock(ToolsMutex());
    return Tools();
}

void SetPktcapLookupsStopping(bool stopping) {
    LookupsStopping().store(stopping);
}

void SetPktcapTools(const PktcapTools& tools) {
    std::lock_guard<std::mutex> lock(ToolsMutex());
    Tools() = tools;
}

namespace {

// Runs the helper for one question; its output in *out. 0, or the failure (logged).
int RunFindPortId(const std::string& kind, const std::string& value, std::string* out) {
    if (!value.empty() && value[0] == '-') {
        ZEM_LOG(LOG_LEVEL_WARNING, "pktcap").put("%s: refused value %s", "FindSwitchPortId", value.c_str());
        return -1;
    }
    const PktcapTools tools = GetPktcapTools();
    std::string err;
    int rc = InvokeCmd({tools.python, tools.findPortId, "--" + kind, value}, "", out, &err,
                       kPktcapLookupTimeout, &LookupsStopping());
    if (rc != 0) ZEM_LOG(LOG_LEVEL_WARNING, "pktcap").put("%s: error %s", "FindSwitchPortId", err.c_str());
    return rc;
}

}  // namespace

int FindSwitchPortId(const std::string& kind, const std::string& value, std::string* port) {
    std::string out;
    int rc = RunFindPortId(kind, value, &out);
    if (rc != 0) return rc;
    const std::string found = ParseSwitchPortId(out);
    if (port != nullptr) *port = found;
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap")
        .put("%s: found switchport=%s from %s=%s", "FindSwitchPortId", found.c_str(), kind.c_str(),
             value.c_str());
    return 0;
}

int FindSwitchPortId(const std::string& kind, const std::string& value, std::string* port,
                     std::string* switchId) {
    std::string out;
    int rc = RunFindPortId(kind, value, &out);
    if (rc != 0) return rc;
    std::string first, second;
    const int n = ParseSwitchPortIdAndSwitch(out, &first, &second);
    if (n < 2) {
        ZEM_LOG(LOG_LEVEL_WARNING, "pktcap")
            .put("%s: not found switchport and switch id: ret %d", "FindSwitchPortId", n);
        return -1;
    }
    if (port != nullptr) *port = first;
    if (switchId != nullptr) *switchId = second;
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap")
        .put("%s: found switchport=%s switch=%s from %s=%s", "FindSwitchPortId", first.c_str(),
             second.c_str(), kind.c_str(), value.c_str());
    return 0;
}

int FindIfIndex(const std::string& name, int* index) {
    if (name.size() >= IFNAMSIZ) {
        ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
            .put("%s: interface name is too long: %s", "FindIfIndex", name.c_str());
        return -1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ZEM_LOG(LOG_LEVEL_WARNING, "pktcap").put("%s: failed to open socket", "FindIfIndex");
        return -1;
    }
    struct ifreq req {};
    std::memcpy(req.ifr_name, name.c_str(), name.size());
    int rc = ioctl(fd, SIOCGIFINDEX, &req);
    close(fd);
    if (rc != 0) {
        ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
            .put("%s: interface name not found: %s", "FindIfIndex", name.c_str());
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("%s: found ifindex=%d", "FindIfIndex", req.ifr_ifindex);
    if (index != nullptr) *index = req.ifr_ifindex;
    return 0;
}

bool FindSkerraProcess() {
    std::string out, err;
    if (InvokeCmd({GetPktcapTools().ps, "-C"}, "", &out, &err, kPktcapLookupTimeout, &LookupsStopping()) !=
        0) {
        ZEM_LOG(LOG_LEVEL_WARNING, "pktcap").put("%s: error %s", "FindSkerraProcess", err.c_str());
        return false;
    }
    std::string pid;
    if (!ParseSkerraProcess(out, &pid)) return false;
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("%s: found Skerra pid=%s", "FindSkerraProcess", pid.c_str());
    return true;
}

std::string ParseSwitchPortId(const std::string& out) {
    return out.substr(0, out.find_first_of(" \t\r\n"));
}

int ParseSwitchPortIdAndSwitch(const std::string& out, std::string* port, std::string* switchId) {
    std::istringstream words(out);
    std::string first, second;
    int n = 0;
    if (words >> first) ++n;
    if (words >> second) ++n;
    if (n < 2) return n;
    for (char& c : second) {
        if (c == 'H') c = ' ';
        if (c == 'I') c = '-';
    }
    if (port != nullptr) *port = first;
    if (switchId != nullptr) *switchId = second;
    return n;
}

bool ParseSkerraProcess(const std::string& listing, std::string* pid) {
    // One line per process, "WID CID WORLDNAME COMMAND": only the name column tells which
    // program a process is; its command line may name any file.
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string wid, cid, name;
        if (!(words >> wid >> cid >> name) || name != "tarvex-skerra") continue;
        if (pid != nullptr) *pid = cid;
        return true;
    }
    return false;
}

}  // namespace zem::Korvel
