// DPU failovers per second through SmartNICManager::ProcessFailOverEvent (the checks, the
// in-progress record written to the local database, the helper's "ApplyDPUFailoverOnDvs"
// command against the real "zemaLumo.py", the cleared record) beside its floor: the same
// command sent through LumoHandler::InvokeCommand alone ("_Floor"). An item is one failover;
// each flips the switch between its two DPUs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/smartnic_manager.h"
#include "bench/bench_lumo.h"
#include "framework/logger.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/tarndb/tarndb_test_server.h"

namespace {

using zem::zema::SmartNICManager;

const std::string kDvs = "50 0e 2a 1b 3c 4d 5e 6f-70 81 92 a3 b4 c5 d6 e7";
const std::string kSnActive = "11111111-2222-3333-4444-555555555555";
const std::string kSnStandby = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kUlvoActive = "01010101-0202-0303-0404-050505050505";
const std::string kUlvoStandby = "0a0a0a0a-0b0b-0c0c-0d0d-0e0e0e0e0e0e";

struct Bench {
    std::string dir;
    std::unique_ptr<zem::tarndb::testing::TestDbServer> server;
    std::unique_ptr<zem::tarndb::testing::ClientSide> side;
    std::unique_ptr<zem::zema::LumoHandler> lumo;
};

std::string Command(int k) {
    return "ApplyDPUFailoverOnDvs(" + kDvs + "|" + (k % 2 == 0 ? kUlvoStandby : kUlvoActive) +
           "|crash|bench-" + std::to_string(k) + ")";
}

Bench& Setup() {
    static Bench* bench = [] {
        zem::Logger::logLevel = 0;
        auto* b = new Bench;
        b->dir = zem::bench_support::FolderRemovedAtExit("zem-failover-bench", &b->lumo);
        std::ofstream(b->dir + "/state.json")
            << "{\"snic_ulvo_ids\": {\"" << kSnActive << "\": \"" << kUlvoActive << "\", \"" << kSnStandby
            << "\": \"" << kUlvoStandby << "\"}}";
        SNUtilControl::SetNodePersona(1);
        b->server = std::make_unique<zem::tarndb::testing::TestDbServer>();
        b->side = std::make_unique<zem::tarndb::testing::ClientSide>();
        auto client = b->side->Make(b->server->endpoint());
        client->Start();
        zem::zema::LumoHandlerOptions o;
        o.script = std::string(ZEM_SOURCE_DIR) + "/hostsim/zemalumo/zemaLumo.py";
        o.extraArgs = {"--socket", b->dir + "/lumo.sock", "--state", b->dir + "/state.json", "--log",
                       "/dev/null"};
        o.socketPath = b->dir + "/lumo.sock";
        o.errorLog = b->dir + "/lumo.err";
        o.killLog = b->dir + "/lumo.ps";
        b->lumo = std::make_unique<zem::zema::LumoHandler>(o);
        b->lumo->SetLogin("zem-user", "");
        if (b->lumo->Start() != 0) {
            fprintf(stderr, "zemaLumo.py did not start\n");
            exit(1);
        }
        SmartNICManager::Dependencies deps;
        zem::zema::LumoHandler* lumo = b->lumo.get();
        deps.invokeCommand = [lumo](const std::string& c, const std::string& e, std::string& r) {
            return lumo->InvokeCommand(c, e, r);
        };
        deps.tarnDbClient = [client] {
            return boost::shared_ptr<zem::tarndb::TarnDbClientInterface>(client);
        };
        deps.backingFilePath = b->dir + "/hs_backing_msgs.bin";
        SmartNICManager::SetDependencies(deps);
        SmartNICManager::GetInstance()->UpdateHostSwitchSmartNICInfo(kDvs, kSnActive, kSnStandby, true);
        return b;
    }();
    return *bench;
}

void BM_DpuFailover(benchmark::State& state) {
    Setup();
    SmartNICManager* manager = SmartNICManager::GetInstance();
    int k = 0;
    for (auto _ : state) {
        std::string error;
        if (!manager->ProcessFailOverEvent(kDvs, "x", k % 2 == 0 ? kUlvoStandby : kUlvoActive, "crash",
                                           "bench-" + std::to_string(k), error)) {
            fprintf(stderr, "failover failed: %s\n", error.c_str());
            exit(1);
        }
        ++k;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DpuFailover)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DpuFailover_Floor(benchmark::State& state) {
    Bench& b = Setup();
    int k = 0;
    for (auto _ : state) {
        std::string reply;
        if (b.lumo->InvokeCommand(Command(k++), "ok", reply) != 0) exit(1);
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DpuFailover_Floor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
