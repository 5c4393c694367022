// Guest network events per second through the context engine (CtxtNetworkEvents): the
// guest-introspection stand-in delivers each event on its worker to the core's callback, the
// client handler's fan-out builds the connection record (event, process, hash and user
// queries), the identity firewall accepts it and the firewall connector programs user context
// into the firewall stand-in. Beside it (CtxtNetworkEvents_Floor), the bare floor: the same
// events delivered by the stand-in to a callback that returns at once. The ratio is
// CtxtNetworkEvents over CtxtNetworkEvents_Floor (time per event).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "app/ctxteng/ctxt_client_handler.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ctxt_start_signal.h"
#include "app/ctxteng/idfw.h"
#include "framework/logger.h"
#include "platform/fwlib/fw_model_control.h"
#include "platform/ovsec/ovsec.h"
#include "platform/ovsec/ovsec_model.h"

namespace {

constexpr int kEvents = 2000;
const char* kVm = "vm1";

int Bare(uint32_t, uint64_t, void*) {
    return 1;
}

// The engine once per process: one Windows VM on, its user logged on (groups programmed).
void SetUpEngine() {
    static bool done = [] {
        zem::Logger::logLevel = zem::LOG_LEVEL_ERROR;
        ovsec::Guest g;
        g.biosUuid = "bios-1";
        g.kqUuid = "4210cb2f1b2a4c6e8e3b5d2a9f0c1e7d";
        g.users["S-1-5-21-1001"] = {"alice", "CORP"};
        ovsec::Session s;
        s.id = 3;
        s.sid = "S-1-5-21-1001";
        s.groupSids = {"S-1-5-32-544", "S-1-1-0"};
        g.sessions = {s};
        ovsec::Model& model = ovsec::Model::Instance();
        model.SetGuest(kVm, g);
        // The VM's firewall filter, which the connector learns from the device at the power-on.
        fwlib::Filter filter;
        filter.vmUuid = g.kqUuid;
        fwlib::FwModelControl::AddFilter(filter);
        static CtxtClientParamBlock params;
        params.TimerInterval = 3600;
        boost::shared_ptr<zem::tarndb::TarnDbClient> db;
        boost::shared_ptr<zem::olk::OLKService> profiles;
        Ctxt::CtxtCore::GetInstance().Initialize("0", "4", "99", Ctxt::kClientIdfw, params, nullptr, db,
                                                 profiles);
        Ctxt::CtxtStartSignal::Instance().Wait();
        Ctxt::Idfw::GetInstance().HandleSecurityFeatureToggle(true, "bench");
        model.PowerOn(kVm);
        ovsec::SessionEvent e;
        e.sid = "S-1-5-21-1001";
        e.sessionId = 3;
        model.System(kVm, 0, e);
        model.WaitIdle(10000);
        // The library's workers end before the process's objects go.
        atexit([] {
            Ctxt::CtxtCore::GetInstance().Shutdown(Ctxt::kClientIdfw);
            Ctxt::Idfw::GetInstance().ReleaseRouter();
        });
        return true;
    }();
    (void)done;
}

void Deliver(benchmark::State& state, OVSecNetworkEventHandler handler) {
    SetUpEngine();
    OVSecRegisterNetworkEventHandler(handler);
    ovsec::Model& model = ovsec::Model::Instance();
    ovsec::Connection c;
    c.sid = "S-1-5-21-1001";
    c.hash = std::string(32, '\x5a');
    uint16_t port = 1024;
    for (auto _ : state) {
        for (int i = 0; i < kEvents; ++i) {
            c.sourcePort = port++;
            if (port == 0) port = 1024;
            // The stand-in's per-VM queue holds 99 events: wait for room.
            while (!model.Network(kVm, 0, c)) model.WaitIdle(10000);
        }
        model.WaitIdle(10000);
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

void CtxtNetworkEvents(benchmark::State& state) {
    Deliver(state, &Ctxt::CtxtCore::NetworkEventCallback);
    if (fwlib::FwModelControl::AttrCount() == 0) state.SkipWithError("nothing was programmed");
}

void CtxtNetworkEvents_Floor(benchmark::State& state) {
    Deliver(state, &Bare);
}

}  // namespace

BENCHMARK(CtxtNetworkEvents)->UseRealTime();
BENCHMARK(CtxtNetworkEvents_Floor)->UseRealTime();
BENCHMARK_MAIN();
