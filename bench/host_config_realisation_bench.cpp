// One host configuration of 16 switches with 8 tunnel endpoints each realised by
// HostConfigTaskUlvo::ConfigureDvses (parameter strings, "applyDvses", teaming, mode, "applyVtep"
// and its write-back, the endpoint-id order, ECMP) against the real helper "zemaLumo.py" and the
// switch-library stand-in, beside its floor: the same command texts, taken from the helper's log
// of one apply, sent through LumoHandler::InvokeCommand alone ("_Floor"). An item is one apply,
// timed by the wall clock: most of either side's work is done by the helper's process.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/ops_manager.h"
#include "bench/bench_lumo.h"
#include "framework/logger.h"
#include "platform/snutil/sn_util_control.h"

namespace {

namespace sw = ::tarvex::zem::switching;
using zem::zema::HostConfigTaskUlvo;

// Builds one host configuration in memory, brings up the helper process and the switch library
// once, and times repeated applies of that configuration, with a new task for each. Setup applies
// the configuration twice ahead of the timing: the first apply yields the filled-in message that
// the measured benchmark starts from, the second leaves in the helper's log the commands that the
// floor replays. Both benchmarks share that one Bench and its helper, so whichever runs first pays
// for the startup, before its timed loop. A failed startup or apply ends the process.
constexpr int kSwitches = 16;
constexpr int kVteps = 8;

// Allocated once and never freed, so a raw pointer to the handler it owns, such as the one put in
// the realisation slots, stays valid for later applies.
struct Bench {
    std::string dir;
    std::unique_ptr<zem::zema::LumoHandler> lumo;
    sw::HostConfigMsg realised;
    std::vector<std::string> commands;
};

sw::HostConfigMsg Config() {
    sw::HostConfigMsg msg;
    msg.set_config_phase(2);
    for (int s = 0; s < kSwitches; ++s) {
        sw::HostSwitchMsg* hs = msg.add_host_switches();
        hs->set_uuid("hs-" + std::to_string(s));
        hs->set_name("switch-" + std::to_string(s));
        hs->set_host_switch_type(2);
        hs->add_transport_zone_ids("tz-" + std::to_string(s));
        for (int p = 0; p < 2; ++p) {
            auto* pnic = hs->add_pnics();
            pnic->set_device_name("pravnic" + std::to_string(2 * s + p));
            pnic->set_uplink_name("up" + std::to_string(p));
        }
        auto* profile = hs->mutable_profiles()->mutable_uplink_profile();
        profile->add_active_uplinks()->set_uplink_name("up0");
        profile->add_standby_uplinks()->set_uplink_name("up1");
        hs->set_static_ip_assignment(true);
        hs->set_default_gateway("10.0.0.1");
        hs->set_subnet_mask("255.255.0.0");
        for (int v = 0; v < kVteps; ++v)
            hs->add_vteps()->set_ip_address("10.0." + std::to_string(s) + "." + std::to_string(v + 10));
    }
    return msg;
}

// Copies the task's message back into msg, so the caller sees what the apply wrote there; a caller
// that needs its input unchanged must pass a copy.
void Apply(sw::HostConfigMsg& msg) {
    HostConfigTaskUlvo task;
    task.Message() = msg;
    zem::zema::BrakMigrationMap map;
    // A failure can show in the return value or in the task's result, so both are tested.
    if (task.ConfigureDvses(false, false, false, map, false) != 0 || task.Result() != 0) {
        fprintf(stderr, "apply failed: %s\n", task.Errors().empty() ? "" : task.Errors().front().c_str());
        exit(1);
    }
    msg = task.Message();
}

Bench& Setup() {
    // The initialiser of a local static runs once, which matters because the benchmark library may
    // call a benchmark function several times while it settles the iteration count.
    static Bench* bench = [] {
        zem::Logger::logLevel = 0;
        auto* b = new Bench;
        // Takes the address of the owning pointer, which is still empty here and is filled further
        // down.
        b->dir = zem::bench_support::FolderRemovedAtExit("zem-hostcfg-bench", &b->lumo);
        std::ofstream(b->dir + "/model.json") << "{}";
        std::ofstream(b->dir + "/state.json") << "{}";
        setenv("ZEM_HOST_MODEL", (b->dir + "/model.json").c_str(), 1);
        SNUtilControl::SetNodePersona(3);
        zem::zema::OpsManager::Init();
        if (zem::zema::OpsManager::OpenSwitchLibrary() != 0) {
            fprintf(stderr, "liblorxPublic.so not found on the loader's path\n");
            exit(1);
        }
        zem::zema::LumoHandlerOptions o;
        o.script = std::string(ZEM_SOURCE_DIR) + "/hostsim/zemalumo/zemaLumo.py";
        o.extraArgs = {"--socket", b->dir + "/lumo.sock", "--state",      b->dir + "/state.json",
                       "--log",    b->dir + "/lumo.log",  "--host-model", b->dir + "/model.json"};
        o.socketPath = b->dir + "/lumo.sock";
        o.errorLog = b->dir + "/lumo.err";
        o.killLog = b->dir + "/lumo.ps";
        b->lumo = std::make_unique<zem::zema::LumoHandler>(o);
        b->lumo->SetLogin("zem-user", "");
        if (b->lumo->Start() != 0) {
            fprintf(stderr, "zemaLumo.py did not start\n");
            exit(1);
        }
        zem::zema::HostConfigRealisationSlots().lumo = b->lumo.get();
        // The first apply creates the kernel NICs; the one measured re-applies what it realised.
        b->realised = Config();
        Apply(b->realised);
        // Opened at its end, the log gives its current size, which marks where the second apply's
        // entries begin; without it the first apply's commands would be replayed too.
        const auto before = std::ifstream(b->dir + "/lumo.log", std::ios::ate).tellg();
        sw::HostConfigMsg again = b->realised;
        Apply(again);
        std::ifstream log(b->dir + "/lumo.log");
        log.seekg(before);
        for (std::string line; std::getline(log, line);) {
            // The prefix is 11 characters long, so substr(11) keeps just the command text; rfind
            // with position 0 matches at the start of the line only.
            if (line.rfind("request 10 ", 0) == 0) b->commands.push_back(line.substr(11));
        }
        return b;
    }();
    return *bench;
}

void BM_RealiseHostConfig16x8(benchmark::State& state) {
    Bench& b = Setup();
    for (auto _ : state) {
        // A fresh copy keeps one iteration's write-back out of the next; the copy itself is timed.
        sw::HostConfigMsg msg = b.realised;
        Apply(msg);
        benchmark::DoNotOptimize(msg);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["commands"] = static_cast<double>(b.commands.size());
}
BENCHMARK(BM_RealiseHostConfig16x8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RealiseHostConfig16x8_Floor(benchmark::State& state) {
    Bench& b = Setup();
    for (auto _ : state) {
        std::string reply;
        for (const std::string& command : b.commands) b.lumo->InvokeCommand(command, "", reply);
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RealiseHostConfig16x8_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
