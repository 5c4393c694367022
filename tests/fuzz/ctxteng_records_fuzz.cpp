// The record builders over guest data: a connection and a session event whose fields come from
// the input (split at newlines) are delivered by the guest-introspection stand-in and turned
// into records; a refused query raises OVSecApiError, nothing else may escape or crash.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/ctxteng/ctxt_context.h"
#include "app/ctxteng/ctxt_exception.h"
#include "framework/logger.h"
#include "platform/ovsec/ovsec.h"
#include "platform/ovsec/ovsec_model.h"

namespace {

// Shared by the input function, which fills it, and by the handlers, which pass it to the record
// builders.
VmData g_vm;
// Set by a handler that catches anything but OVSecApiError and never cleared; the input function
// reads it after waiting for the events.
bool g_escaped = false;

int OnNetwork(uint32_t type, uint64_t event, void*) {
    try {
        // The last flag follows the lowest bit of the event type, so odd and even types take
        // different values.
        Ctxt::BuildConnInfo(type, event, &g_vm, true, (type & 1) != 0);
    } catch (const Ctxt::OVSecApiError&) {
    } catch (...) {
        g_escaped = true;
    }
    return 1;
}

void OnSystem(uint32_t type, uint64_t event, void*) {
    try {
        Ctxt::BuildUserSessionInfo(type, event, &g_vm);
    } catch (const Ctxt::OVSecApiError&) {
    } catch (...) {
        g_escaped = true;
    }
}

void OnTimer(void*) {
    Ctxt::FetchUserSessions(&g_vm);
}

void OnVm(uint32_t, uint64_t event, void*) {
    OVSecSetVMData(event, &g_vm);
}

// Runs the setup as one chain that stops at the first failure. Callbacks are enabled only after
// all four handlers are registered, and the unload is left to process exit.
bool Init() {
    const char* keys[] = {"OVSecPort", "OVSecWorkerThreads", nullptr};
    const char* values[] = {"0", "1", nullptr};
    return OVSecLibInit(1, keys, values, nullptr) == 0 && OVSecRegisterVMEventHandler(OnVm) == 0 &&
           OVSecRegisterNetworkEventHandler(OnNetwork) == 0 &&
           OVSecRegisterSystemEventHandler(OnSystem) == 0 && OVSecRegisterTimerEventHandler(OnTimer) == 0 &&
           OVSecEnableCallbacks() == 0 && atexit([] { OVSecLibUnload(); }) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    static const bool ready = Init();
    if (!ready) std::abort();
    std::vector<std::string> f;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    for (std::string line; std::getline(in, line);) f.push_back(line);
    // Missing fields become empty and extra ones are dropped, so every index from 0 to 11 below is
    // valid.
    f.resize(12);
    // Takes a field's first byte as a number from 0 to 255, or 0 if empty. A field "5" gives 53,
    // hence osFamily 2 and rdsh true.
    auto num = [&](size_t i) {
        return f[i].empty() ? 0u : static_cast<uint32_t>(static_cast<uint8_t>(f[i][0]));
    };
    ovsec::Model& model = ovsec::Model::Instance();
    ovsec::Guest guest;
    guest.osFamily = num(0) % 3;
    guest.rdsh = (num(0) & 4) != 0;
    // The same f[3] is the SID of the user, session, connection and event, so lookups between them
    // can match.
    guest.users[f[3]] = {f[4], f[5]};
    ovsec::Session s;
    s.id = num(6);
    s.state = num(6) & 1;
    s.userName = f[4];
    s.sid = f[3];
    s.groupSids = {f[7], f[8]};
    s.groupIds = {num(7), num(8)};
    // The same session is listed twice to exercise duplicate ids.
    guest.sessions = {s, s};
    model.SetGuest("vm", guest);
    g_vm.osType = guest.osFamily;
    g_vm.rdsh = guest.rdsh;
    g_vm.kqUuid = f[9];
    g_vm.ncKqUuid = f[9];
    model.PowerOn("vm");
    ovsec::Connection c;
    c.protocol = num(1) % 4;
    c.family = num(2) % 3;
    c.source = f[10];
    c.destination = f[11];
    c.sid = f[3];
    c.uid = num(5);
    c.pid = num(2) % 6;
    c.processName = f[4];
    c.cmdline = f[5];
    c.hash = f[8];
    c.groupSids = {f[7]};
    c.groupIds = {num(7)};
    model.Network("vm", num(1) % 7, c);
    ovsec::SessionEvent e;
    e.userName = f[4];
    e.domainName = f[5];
    e.sid = f[3];
    // Ranges from -1, for an empty field, to 254.
    e.uid = static_cast<int32_t>(num(5)) - 1;
    e.sessionId = num(6);
    e.clientFamily = num(2) % 3;
    e.clientIp = f[10];
    model.System("vm", num(11) % 10, e);
    model.Timer("vm");
    model.PowerOff("vm");
    // The wait is evaluated first, so the flag is read only after it succeeds; a timeout aborts as
    // well.
    if (!model.WaitIdle(10000) || g_escaped) std::abort();
    return 0;
}
