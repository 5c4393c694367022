// The health check's input from outside: a management-plane or SmartNIC message as the
// messaging client delivers it (the first byte picks the type, the next two the header's
// length, then header and payload). The node is a host with two SmartNICs, and the app runs
// with its VLAN/MTU checker over the switch library stand-in, which holds the switch "dvs-a";
// the demultiplexer names both SmartNICs and an invalid id as the switch's active ones, so that
// a request for "dvs-a" goes through the SmartNIC relay (which has no client: every relay fails
// and the round is answered by the host). The passes run after each message; the clock moves
// past a round's longest life (which runs every timer of the app on the way, some thousands)
// whenever a round is still in the table, so that the table keeps taking rounds, and at the first
// input and every 64th after it, so that the checker's rounds end and their reports are made.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "app/healthcheck/healthcheck.h"
#include "framework/logger.h"
#include "platform/lorx/lorx_control.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/smartnic_demux/sn_demux_util.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/fuzz_pmq_message.h"

namespace {

constexpr const char* kSwitch = "5011223344556677-8899aabbccddeeff";
constexpr const char* kSnA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kSnB = "22222222-2222-4222-8222-222222222222";
constexpr const char* kInvalid = "bbbbbbbb-0000-4000-8000-000000000000";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    if (size < 3) return 0;
    static zem::AsioZemProvider provider = [] {
        boost::property_tree::ptree c;
        c.put("provider.manual_clock", true);
        return zem::AsioZemProvider(c, "fuzz");
    }();
    static boost::intrusive_ptr<zem::Korvel::HealthCheck> app = [] {
        SNUtilControl::SetNodePersona(SNUtil::kPersonaHostWithSmartNICs);
        SNUtilControl::SetSmartNICs({{kSnA, "10.0.0.1", "u1", "d1"}, {kSnB, "10.0.0.2", "u2", "d2"}});
        static lorx::Control lorx;
        if (!lorx.Reset() || !lorx.AddSwitch(kSwitch, "dvs-a")) std::abort();  // the stand-in must load
        auto demux = boost::make_shared<zem::smartnic::demux::SNDemuxUtil>();
        demux->SetActiveSmartNICs(zem::smartnic::demux::SN_ENTITY_SWITCH, kSwitch, {kSnA, kInvalid, kSnB});
        boost::intrusive_ptr<zem::Korvel::HealthCheck> made(new zem::Korvel::HealthCheck(demux, &provider));
        made->Start();
        return made;
    }();
    zem::test_support::FuzzPmqMessage msg(data, size, 14, true);
    app->OnVekMessage(msg.get());
    app->DispatchPendingRequests();
    static unsigned inputs = 0;
    if (app->PendingRounds() > 0 || inputs++ % 64 == 0) {
        provider.manual_timers()->Advance(std::chrono::seconds(1801));
        app->EvictRequests();
    }
    return 0;
}
