// The guest-context aggregator over guest values: a VM, connection and session event whose
// texts (addresses, UUIDs, SIDs, names, command lines) and codes come from the input, split at
// newlines, go through the handlers, one pass, the message build and its dump. A bad value
// costs a log line and its field; nothing may throw out of the pass or crash.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/ctxteng/aggregator/kiral.h"
#include "framework/logger.h"
#include "proto/kiral.pb.h"
#include "proto/tarndb.pb.h"
#include "tests/fixtures/kiral_profiles.h"

namespace {

using Ctxt::KiralClient::Kiral;

// The client lives until exit, so that its queues' nodes are freed: they are held through
// tagged pointers, which the leak checker cannot follow.
Kiral& Client() {
    static Kiral kiral;
    static const bool enabled = [] {
        zem::test_support::EnableKiralCollection(kiral);
        return true;
    }();
    (void)enabled;
    return kiral;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    std::vector<std::string> f;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    for (std::string line; std::getline(in, line);) f.push_back(line);
    f.resize(10);
    const uint8_t code = size > 0 ? data[0] : 0;

    for (const std::string& text : f) {
        tarvex::zem::IpAddressMsg address;
        Ctxt::KiralClient::FillIpAddress(text, &address);
        (void)Ctxt::KiralClient::IpAddressToString(address);
    }

    Kiral& kiral = Client();
    VmData vm;
    vm.kqUuid = f[0];
    vm.biosUuid = f[1];
    vm.pendoPath = f[2];
    vm.guestInfo.osType = code % 4;
    vm.guestInfo.giInfoValid = (code & 4) != 0;
    vm.guestInfo.windows.terminalSvcEnabled = (code & 8) != 0;
    vm.guestInfo.windows.majorVersion = f[3];
    vm.guestInfo.linux.distributionId = f[3];
    kiral.VmPowerOnEventHandler(&vm);
    kiral.GiEventHandler(&vm);

    auto conn = std::make_shared<Ctxt::ConnInfo>();
    conn->kqUuid = f[0];
    conn->srcIp = f[4];
    conn->connType = (code >> 4) % 7;
    conn->protocol = (code & 16) ? 1 : 58;
    conn->processName = f[5];
    conn->cmdline = f[6];
    conn->user.sid = f[7];
    conn->user.uid = static_cast<int32_t>(code) - 128;
    conn->user.dfwKey = f[7];
    conn->missedLogin = (code & 32) != 0;
    kiral.NetworkEventHandler(conn, &vm);

    auto session = std::make_shared<Ctxt::UserSessionInfo>();
    session->kqUuid = f[8].empty() ? f[0] : f[8];
    session->type = code % 10;
    session->sid = f[7];
    session->uid = (code & 64) ? -1 : 1000;
    session->dfwKey = f[7];
    session->clientIp = f[9];
    kiral.SystemEventHandler(session, &vm);

    kiral.AggregateOnce();
    std::unique_ptr<tarvex::zem::kiral::KiralContextInfoMsg> msg = kiral.BuildContextInfoMsg();
    zem::Logger::logLevel = zem::LOG_LEVEL_TRACE;
    kiral.DumpContextInfoMsg(*msg);
    zem::Logger::logLevel = 0;
    std::string wire;
    msg->SerializeToString(&wire);
    kiral.ClearAggregates();
    return 0;
}
