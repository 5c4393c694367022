// One full VM configuration load through the multiplexer configuration (MuxVmFullLoad): the
// profile service's full sync of 1,000 VMs, each with two guest-introspection profiles, becomes
// one MuxConfigMsg (VmConfig's build), is serialised and pushed to the guest-introspection
// stand-in, which keeps the configuration as the multiplexer received it. Beside it
// (MuxVmFullLoad_Floor), the bare floor: the same message, built once beforehand, only
// serialised and pushed. The ratio is MuxVmFullLoad over MuxVmFullLoad_Floor (time per load).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/ctxteng/muxconfig/pelgi_config.h"
#include "app/ctxteng/muxconfig/vm_config.h"
#include "framework/logger.h"
#include "platform/ovsec/ovsec.h"
#include "platform/ovsec/ovsec_model.h"
#include "proto/pelgi.pb.h"
#include "proto/tarndb.pb.h"

namespace {

constexpr int kVms = 1000;

std::vector<zem::olk::ProfileUpdate> FullSync() {
    std::vector<zem::olk::ProfileUpdate> updates;
    for (int i = 0; i < kVms; ++i) {
        zem::olk::ProfileUpdate u;
        u.entityType = zem::olk::ENTITY_VM;
        u.entityId = "50112233-4455-6677-8899-" + std::to_string(100000000000 + i);
        for (const char* solution : {"6341068275337662001", "6341068275337662002"}) {
            auto p = std::make_shared<tarvex::zem::tarndb::ProfileMsg>();
            p->set_profile_type(5);
            p->mutable_gi_service()->set_tag(std::string("profile-") + std::to_string(i % 200));
            p->mutable_gi_service()->set_solution_id(solution);
            u.newProfiles.push_back(p);
        }
        updates.push_back(std::move(u));
    }
    return updates;
}

void MuxVmFullLoad(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_ERROR;
    const auto updates = FullSync();
    for (auto _ : state) {
        auto msg = Ctxt::VmConfig::BuildVmConfigMessage(updates);
        msg->set_full_config(true);
        msg->set_config_kind(1);
        if (Ctxt::PelgiConfig::PushMuxConfig(msg) != 0) state.SkipWithError("push refused");
        state.PauseTiming();
        ovsec::Model::Instance().ResetMux();
        state.ResumeTiming();
    }
}

void MuxVmFullLoad_Floor(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_ERROR;
    auto msg = Ctxt::VmConfig::BuildVmConfigMessage(FullSync());
    for (auto _ : state) {
        std::string bytes;
        msg->SerializeToString(&bytes);
        if (OVSecConfigureMux(reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<uint32_t>(bytes.size())) != 0)
            state.SkipWithError("push refused");
        state.PauseTiming();
        ovsec::Model::Instance().ResetMux();
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(MuxVmFullLoad)->UseRealTime();
BENCHMARK(MuxVmFullLoad_Floor)->UseRealTime();
BENCHMARK_MAIN();
