// PortOpsManager::FindPortByVifUuid on a switch of 4096 ports with the VIF on the last one (two
// property reads per port), beside its floor: the same port listing and 8192 DVSBRAK_PortDataGet
// calls made straight through the resolved pointers ("_Floor"). Both run against the switch
// library stand-in, loaded by name as the agent loads it, with its call log off.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/zema/ulvo/ops_manager.h"
#include "app/zema/ulvo/port_ops_manager.h"
#include "framework/logger.h"
#include "platform/lorx/lorx_control.h"

namespace {

using zem::zema::portOpsTable;
constexpr int kPorts = 4096;
constexpr const char* kDvs = "dvs-bench";

std::string Key(int i) {
    char key[32];
    snprintf(key, sizeof(key), "port-%05d", i);
    return key;
}

// Binds the stand-in once and fills the switch.
zem::zema::PortOpsManager& Ports() {
    static zem::zema::PortOpsManager* ports = [] {
        zem::Logger::logLevel = 0;
        zem::zema::OpsManager::Init();
        if (zem::zema::OpsManager::OpenSwitchLibrary() != 0) {
            fprintf(stderr, "liblorxPublic.so not found on the loader's path\n");
            exit(1);
        }
        static lorx::Control control;
        control.Reset();
        control.Run("call-log off");
        control.AddSwitch(kDvs);
        for (int i = 0; i < kPorts; ++i) {
            const std::string key = Key(i);
            control.AddPort(kDvs, key);
            control.SetPortProp(kDvs, key, zem::zema::kPropOpaqueNetworkId, std::string("ls-1\0", 5));
            const std::string vif = i == kPorts - 1 ? "vif-last" : "vif-" + std::to_string(i);
            control.SetPortProp(kDvs, key, zem::zema::kPropVnicExternalId, vif + std::string(1, '\0'));
        }
        auto* p = zem::zema::PortOpsManager::Instance();
        p->SetTzToDvsCache({{"tz-1", {kDvs, "LORX"}}});
        return p;
    }();
    return *ports;
}

void BM_FindPortByVifUuid(benchmark::State& state) {
    zem::zema::PortOpsManager& ports = Ports();
    for (auto _ : state) {
        std::string pendo, dvs, key;
        if (ports.FindPortByVifUuid("vif-last", "ls-1", "true", pendo, dvs, key) != 0)
            state.SkipWithError("not found");
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindPortByVifUuid)->Unit(benchmark::kMicrosecond);

void BM_FindPortByVifUuid_Floor(benchmark::State& state) {
    Ports();
    for (auto _ : state) {
        void* list = nullptr;
        uint32_t len = 0;
        portOpsTable.DVSBRAK_SwitchPortList(kDvs, &list, &len, 1);
        const int32_t count = *static_cast<int32_t*>(list);
        for (int32_t i = 0; i < count; ++i) {
            const char* key = static_cast<char*>(list) + 8 + 52 * i;
            for (const char* prop : {zem::zema::kPropOpaqueNetworkId, zem::zema::kPropVnicExternalId}) {
                void* buf = nullptr;
                uint32_t n = 0;
                portOpsTable.DVSBRAK_PortDataGet(kDvs, key, prop, &buf, &n);
                benchmark::DoNotOptimize(buf);
                free(buf);
            }
        }
        free(list);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindPortByVifUuid_Floor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
