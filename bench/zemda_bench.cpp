// A discovery full sync of 2000 VMs with two NICs each: the helper's lines parsed into the
// OxaMsg, with every NIC's VIF record looked up and written through the database client to the
// database simulator in process (ZemdaFullSync). Beside it (ZemdaFullSync_Floor), the bare
// floor: the same VIF reads and writes (two reads and one write per NIC, each read waited for)
// through the database client alone. The ratio is ZemdaFullSync over ZemdaFullSync_Floor (time
// per full sync).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>

#include "app/zemda/sync_data_parser.h"
#include "app/zemda/tarndb_writers.h"
#include "hostsim/tarndb/tarndb_sim.h"
#include "tests/tarndb/tarndb_test_server.h"

namespace {

using namespace std::chrono_literals;
// Shared by both benchmarks, so an iteration of either covers 2000 * 2 = 4000 VIFs and the two
// times can be divided.
constexpr int kVms = 2000;

// The helper's full-sync answer; `run` keeps the VIF ids of every iteration apart.
std::list<std::string> FullSyncLines(int run) {
    std::list<std::string> lines;
    for (int vm = 0; vm < kVms; ++vm) {
        const std::string id = "vm-" + std::to_string(vm);
        lines.insert(lines.end(), {"UpdateType=enter", "ObjectType=VM", "MoId=" + id, "Name=web-" + id});
        for (int nic = 0; nic < 2; ++nic) {
            char mac[32];
            // The VM number is split over two bytes and the NIC is the last one: vm 300, nic 1
            // gives 300 >> 8 = 1 and 300 & 0xff = 0x2c, so "02:4b:7d:01:2c:01". Addresses stay
            // distinct within a run but repeat from run to run; only the attachment id carries
            // `run`.
            std::snprintf(mac, sizeof(mac), "02:4b:7d:%02x:%02x:%02x", vm >> 8, vm & 0xff, nic);
            lines.insert(
                lines.end(),
                {std::string("MacAddress=") + mac, "MacKey=" + std::to_string(4000 + nic), "DevName=eth",
                 "LportAttachmentId=lp-" + std::to_string(run) + "-" + id + "-" + std::to_string(nic),
                 "BackingType=opaque", "BackingName=None", "BackingPortSwitchUuid=None",
                 "BackingPortPortgroupKey=None", "BackingPortPortKey=None",
                 "BackingPortConnectionCookie=None", "config.hardware.device.yoxv2Enabled=false"});
        }
        lines.insert(lines.end(), {"ChangeDataStart", "Name=vmExternalId", "Operation=assign",
                                   "Value=ext-" + id, "ChangeDataEnd"});
    }
    lines.push_back("done");
    return lines;
}

// One simulator and one client connected to it, fresh for each benchmark function. Members are
// destroyed in reverse order, so the client reference goes first, then its side, then the
// simulator.
struct Database {
    Database() {
        zem::hostsim::tarndb::TarnDbSimOptions options;
        // Port 0 lets the system pick a free port, which is why the client takes its address from
        // the simulator after Start().
        options.endpoint = "tcp://127.0.0.1:0";
        sim = std::make_unique<zem::hostsim::tarndb::TarnDbSim>(options);
        sim->Start();
        client = side.Make(sim->endpoint().text());
        client->StartAsync();
        // The connection comes up asynchronously. Each round moves the client side's time on by 1
        // s but sleeps only 1 ms, for at most 2000 rounds.
        for (int i = 0; i < 2000 && client->state() != zem::tarndb::TarnDbClient::CONNECTED; ++i) {
            side.Advance(1s);
            std::this_thread::sleep_for(1ms);
        }
    }
    std::unique_ptr<zem::hostsim::tarndb::TarnDbSim> sim;
    zem::tarndb::testing::ClientSide side;
    boost::shared_ptr<zem::tarndb::TarnDbClient> client;
};

void ZemdaFullSync(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_ERROR;
    Database db;
    // The parser is given no client of its own, so the handler singleton has to hold this one
    // before the first parse.
    ZemUlvoDa::TarnDBConnectionHandler::GetInstance().connect(db.client);
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Building the input is kept out of the measured time. A new run number gives every
        // iteration VIF ids that the database has not seen.
        const auto lines = FullSyncLines(run++);
        ZemUlvoDa::SyncDataParser parser;
        state.ResumeTiming();
        tarvex::zem::oxa::OxaMsg msg;
        parser.ParseFullSyncData(lines, msg);
        // Keeps the parse result observable. The message, parser and lines are destroyed at the
        // end of the loop body, with the timer running.
        benchmark::DoNotOptimize(msg.inventory_objects_size());
    }
    // The singleton outlives this function, so it is reset before `db` goes out of scope.
    ZemUlvoDa::TarnDBConnectionHandler::GetInstance().Reset();
    state.counters["vifs"] = 2 * kVms;
}
// Wall-clock time is reported because much of the work is waiting for other threads. The fixed
// count makes both benchmarks store the same number of VIFs.
BENCHMARK(ZemdaFullSync)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void ZemdaFullSync_Floor(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_ERROR;
    Database db;
    std::mutex mu;
    std::condition_variable cv;
    int run = 0;
    for (auto _ : state) {
        for (int vm = 0; vm < kVms; ++vm) {
            for (int nic = 0; nic < 2; ++nic) {
                tarvex::zem::tarndb::DaVifMsg vif;
                vif.set_vif_id("floor-" + std::to_string(run) + "-" + std::to_string(vm) + "-" +
                               std::to_string(nic));
                tarvex::zem::tarndb::ObjectRequestMsg query;
                query.set_object_type(static_cast<tarvex::zem::tarndb::ObjectType>(56));
                // At this point only the id is set, so the query is a VIF message holding just
                // that field.
                query.set_query(vif.SerializePartialAsString());
                for (int read = 0; read < 2; ++read) {
                    bool done = false;
                    db.client->Get(
                        {query},
                        [&](const std::list<tarvex::zem::tarndb::TypedObjectMsg>&, const zem::rpc::Status&) {
                            std::lock_guard<std::mutex> lock(mu);
                            done = true;
                            cv.notify_one();
                        },
                        0);
                    std::unique_lock<std::mutex> lock(mu);
                    // The predicate covers a callback that ran before the wait began. Waiting here
                    // also keeps `done` alive until the callback has set it.
                    cv.wait(lock, [&] { return done; });
                }
                vif.add_owner_vm_local_ids("vm-" + std::to_string(vm));
                tarvex::zem::tarndb::ModifyRequestMsg write;
                auto* object = write.add_modify()->mutable_put()->mutable_object();
                object->set_object_type(static_cast<tarvex::zem::tarndb::ObjectType>(56));
                object->set_value(vif.SerializePartialAsString());
                // The empty callback means that nothing waits for the write; the loop goes
                // straight on to the next NIC.
                db.client->Modify({write}, zem::tarndb::TarnDbClientInterface::ModifyCallback());
            }
        }
        ++run;
    }
    state.counters["vifs"] = 2 * kVms;
}
BENCHMARK(ZemdaFullSync_Floor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
