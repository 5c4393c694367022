// The logical-switch full sync of 10,000 switches in 20 transport zones: the database thread
// decodes the stored switches, sorts them by zone, fills 100 bulks of 100 and sends each as RPC 11
// through LumoHandler to the real helper (hostsim/zemalumo/zemaLumo.py); beside the same 100 bulks,
// serialised beforehand, sent by LumoHandler::InvokeRPC to the same helper ("_Floor"). The agent
// logs at warning level, as on a quiet host.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "app/zema/common/db_svc_task_thread.h"
#include "app/zema/tarndb/db_tasks.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "framework/logger.h"
#include "framework/util/shutdown_pipe.h"
#include "framework/util/uuid_msg.h"

namespace {

// Prepares a list of serialised database updates and a running helper once, then times how the
// sync task turns that list into helper calls. The task reaches the helper through a slot function
// that World installs, and this function can also record each bulk passing through it. The floor
// runs one untimed sync with recording on, then sends the recorded bulks straight to the handler.
// Both benchmarks use the same World and report an error if its helper did not start.
constexpr int kSwitches = 10000;
constexpr int kZones = 20;

// Writes the prefix as 8 hex digits and the index as 12 decimal ones: Uuid(0x5a, 42) gives
// 0000005a-0000-4000-8000-000000000042. That is 36 characters and a terminator, within the 40 of
// the buffer.
std::string Uuid(int prefix, int i) {
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-%012d", prefix, i);
    return text;
}

struct World {
    World() {
        zem::Logger::logLevel = zem::LOG_LEVEL_WARNING;
        Util::OpenShutdownPipe();
        // The process id in the name keeps two simultaneous runs from sharing a socket or state
        // file.
        dir = std::filesystem::temp_directory_path() / ("zem-ls-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        // The script is found relative to the executable, not the working directory: a binary in
        // /build/bench looks in /build/hostsim/zemalumo.
        const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        zem::zema::LumoHandlerOptions o;
        o.script = (exe.parent_path() / "hostsim/zemalumo/zemaLumo.py").string();
        o.socketPath = (dir / "lumo.sock").string();
        o.extraArgs = {"--socket", o.socketPath, "--state", (dir / "state.json").string()};
        o.errorLog = (dir / "lumo.err").string();
        o.killLog = (dir / "lumo.ps").string();
        lumo = std::make_unique<zem::zema::LumoHandler>(o);
        lumo->SetLogin("zem-user", "");
        // A failed start is only recorded, as a constructor has no benchmark state to report it
        // to; the benchmarks test it before their loops.
        ok = lumo->Start() == 0;
        // The function holds this World's address, so the slot must not outlive it; the destructor
        // resets the slots for that reason.
        zem::zema::DbSlots().invokeHelperRpc = [this](uint32_t fn, const std::string& data,
                                                      std::string& reply) {
            if (capture) bulks.push_back(data);
            return lumo->InvokeRPC(fn, data.data(), static_cast<uint32_t>(data.size()), reply);
        };
        tarvex::zem::tarndb::TransportNodeConfigMsg tn;
        Util::StringToUuidMsg(Uuid(0x7e, 1), *tn.mutable_id());
        tarvex::zem::tarndb::MonitorUpdateMsg tnUpdate;
        tnUpdate.set_object_type(tarvex::zem::tarndb::TRANSPORT_NODE_CONFIG);
        tnUpdate.set_new_value(tn.SerializeAsString());
        updates.push_back(tnUpdate);
        for (int i = 0; i < kSwitches; ++i) {
            tarvex::zem::tarndb::OpaqueLogSwitchConfigMsg ls;
            Util::StringToUuidMsg(Uuid(0x5a, i), *ls.mutable_uuid());
            // As 7 and 20 share no factor, neighbouring switches land in different zones (i = 0,
            // 1, 2, 3 give 0, 7, 14, 1) and each zone gets 500. The list is thus unsorted by zone,
            // and each zone fills exactly 5 bulks of 100.
            Util::StringToUuidMsg(Uuid(0x10 + (i * 7) % kZones, 0), *ls.mutable_transport_zone_uuid());
            ls.set_revision(i + 1);
            ls.set_name("segment-" + std::to_string(i));
            ls.set_segment_path("/infra/segments/segment-" + std::to_string(i));
            tarvex::zem::tarndb::MonitorUpdateMsg update;
            update.set_object_type(tarvex::zem::tarndb::OPAQUE_LOG_SWITCH_CONFIG);
            update.set_new_value(ls.SerializeAsString());
            updates.push_back(update);
        }
    }
    ~World() {
        // The helper is stopped first, because its socket and state file lie in the directory
        // removed last.
        lumo->TerminateZemaLumoPy();
        zem::zema::DbSlots() = zem::zema::DbTaskSlots();
        std::filesystem::remove_all(dir);
    }
    bool ok = false;
    bool capture = false;
    std::filesystem::path dir;
    std::unique_ptr<zem::zema::LumoHandler> lumo;
    std::list<tarvex::zem::tarndb::MonitorUpdateMsg> updates;
    std::vector<std::string> bulks;
};

World& TheWorld() {
    static World world;
    return world;
}

void BM_LogicalSwitchFullSync(benchmark::State& state) {
    World& w = TheWorld();
    if (!w.ok) {
        state.SkipWithError("the helper did not start");
        return;
    }
    zem::zema::DbSvcTaskThread thread;
    for (auto _ : state) {
        state.PauseTiming();
        // Each sync gets its own copy of the whole list, made with the clock stopped so that
        // copying 10,000 updates is not counted.
        thread.PendingUpdates() = w.updates;
        state.ResumeTiming();
        thread.ProcessLogicalSwitchFullSyncMsg(1);
        if (thread.FullSyncPending()) state.SkipWithError("a batch failed");
    }
    state.counters["switches"] = kSwitches;
}

void BM_LogicalSwitchFullSync_Floor(benchmark::State& state) {
    World& w = TheWorld();
    if (!w.ok) {
        state.SkipWithError("the helper did not start");
        return;
    }
    // The World outlives a single call of this function, so the bulks are recorded on the first
    // call only; recording again would append a second set and double the floor's work.
    if (w.bulks.empty()) {
        zem::zema::DbSvcTaskThread thread;
        thread.PendingUpdates() = w.updates;
        w.capture = true;
        thread.ProcessLogicalSwitchFullSyncMsg(1);
        // Switched off again so that later syncs neither grow the list nor pay for copying their
        // bulks.
        w.capture = false;
    }
    for (auto _ : state) {
        for (const std::string& bulk : w.bulks) {
            std::string reply;
            if (w.lumo->InvokeRPC(11, bulk.data(), static_cast<uint32_t>(bulk.size()), reply) != 0)
                state.SkipWithError("a bulk failed");
        }
    }
    state.counters["bulks"] = static_cast<double>(w.bulks.size());
}

BENCHMARK(BM_LogicalSwitchFullSync)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogicalSwitchFullSync_Floor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
