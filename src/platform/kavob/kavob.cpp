#include "platform/kavob/kavob.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/kavob/kavob_control.h"

namespace {

struct Switch {
    std::string mac;
    int getVmacErr = 0;
    bool failPlumb = false;
    int unplumbCode = 0;
    std::optional<KavobPlumbedPort> plumbed;
};

struct Model {
    std::mutex mutex;
    std::map<std::string, Switch> switches;
    int pendingChecks = 0;
    int checkFailure = 0;
    std::vector<std::string> calls;
};

// A whole-agent run scripts its failures from the environment: ZEM_KAVOB_UNPLUMB_FAIL names
// switch ids (separated by ",") whose router port cannot be unplumbed (EIO).
void ReadEnvironment(Model& m) {
    const char* ids = std::getenv("ZEM_KAVOB_UNPLUMB_FAIL");
    if (ids == nullptr) return;
    std::stringstream list(ids);
    for (std::string id; std::getline(list, id, ',');) {
        if (!id.empty()) m.switches[id].unplumbCode = EIO;
    }
}

Model& TheModel() {
    static Model model;
    static const bool scripted = [] {
        ReadEnvironment(model);
        return true;
    }();
    (void)scripted;
    return model;
}

bool ParseMac(const std::string& text, uint8_t* mac) {
    unsigned v[6];
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
    return true;
}

}  // namespace

extern "C" int KAVOBRAK_GetVMAC(const char* dvsId, uint8_t* mac) {
    if (dvsId == nullptr || mac == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.calls.push_back(std::string("GetVMAC ") + dvsId);
    Switch& s = m.switches[dvsId];
    if (s.getVmacErr != 0) {
        errno = s.getVmacErr;
        s.getVmacErr = 0;
        return -1;
    }
    if (s.mac.empty() || !ParseMac(s.mac, mac)) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

extern "C" int KAVOBRAK_PlumbKavoConnection(const char* dvsId, const char* portName, int flags,
                                            const char* vmac, const char* teaming, const char* uplinks,
                                            int32_t ecmpMode) {
    if (dvsId == nullptr || portName == nullptr || vmac == nullptr || teaming == nullptr ||
        uplinks == nullptr || flags != 0) {
        return -1;
    }
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.calls.push_back(std::string("Plumb ") + dvsId + " " + vmac + " " + teaming + " " + uplinks + " " +
                      std::to_string(ecmpMode));
    Switch& s = m.switches[dvsId];
    if (s.failPlumb) return -1;
    s.plumbed = KavobPlumbedPort{portName, vmac, teaming, uplinks, ecmpMode};
    s.mac = vmac;
    return 0;
}

extern "C" int KAVOBRAK_UnPlumbKavoConnection(const char* dvsId) {
    if (dvsId == nullptr) return EINVAL;
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.calls.push_back(std::string("UnPlumb ") + dvsId);
    Switch& s = m.switches[dvsId];
    if (s.unplumbCode != 0) return s.unplumbCode;
    s.plumbed.reset();
    return 0;
}

extern "C" int KAVOBRAK_KAVODevCheckConnDeletion(int32_t* pending) {
    if (pending == nullptr) return EINVAL;
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.calls.push_back("Check");
    if (m.checkFailure != 0) return m.checkFailure;
    if (m.pendingChecks > 0) {
        --m.pendingChecks;
        *pending = 1;
    } else {
        *pending = 0;
    }
    return 0;
}

void KavobControl::SetRouterMac(const std::string& dvsId, const std::string& mac) {
    std::lock_guard<std::mutex> lock(TheModel().mutex);
    TheModel().switches[dvsId].mac = mac;
}

void KavobControl::FailGetVmac(const std::string& dvsId, int err) {
    std::lock_guard<std::mutex> lock(TheModel().mutex);
    TheModel().switches[dvsId].getVmacErr = err;
}

void KavobControl::FailPlumb(const std::string& dvsId, bool fail) {
    std::lock_guard<std::mutex> lock(TheModel().mutex);
    TheModel().switches[dvsId].failPlumb = fail;
}

void KavobControl::FailUnplumb(const std::string& dvsId, int code) {
    std::lock_guard<std::mutex> lock(TheModel().mutex);
    TheModel().switches[dvsId].unplumbCode = code;
}

void KavobControl::SetPendingDeletions(int checks, int failure) {
    std::lock_guard<std::mutex> lock(TheModel().mutex);
    TheModel().pendingChecks = checks;
    TheModel().checkFailure = failure;
}

std::optional<KavobPlumbedPort> KavobControl::Plumbed(const std::string& dvsId) {
    std::lock_guard<std::mutex> lock(TheModel().mutex);
    auto it = TheModel().switches.find(dvsId);
    if (it == TheModel().switches.end()) return std::nullopt;
    return it->second.plumbed;
}

std::vector<std::string> KavobControl::Calls() {
    std::lock_guard<std::mutex> lock(TheModel().mutex);
    return TheModel().calls;
}

void KavobControl::Reset() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.switches.clear();
    m.calls.clear();
    m.pendingChecks = 0;
    m.checkFailure = 0;
}
