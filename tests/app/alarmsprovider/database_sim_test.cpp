// The database event handler against the simulated configuration database: a customisation
// written into the database appears in the file, a deletion leaves it, and after a database
// restart the monitor's snapshot refills the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "app/alarmsprovider/tarndb_event_handler.h"
#include "hostsim/tarndb/tarndb_sim.h"
#include "platform/rpc/timer_factory_scheduler.h"
#include "tests/fixtures/endpoints.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/tarndb/tarndb_test_server.h"

namespace zem::Korvel {
namespace {

using namespace std::chrono_literals;
namespace db = tarvex::zem::tarndb;
using hostsim::tarndb::TarnDbSim;
using hostsim::tarndb::TarnDbSimOptions;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

db::ModifyRequestMsg Put(const db::EventConfigMsg& config) {
    db::ModifyRequestMsg r;
    auto* put = r.add_modify()->mutable_put();
    put->mutable_object()->set_object_type(db::EVENT_CONFIG);
    put->mutable_object()->set_value(config.SerializeAsString());
    return r;
}

db::ModifyRequestMsg Delete(const std::string& key) {
    db::EventConfigMsg config;
    config.set_key(key);
    db::ModifyRequestMsg r;
    auto* del = r.add_modify()->mutable_delete_();
    del->mutable_object()->set_object_type(db::EVENT_CONFIG);
    del->mutable_object()->set_value(config.SerializeAsString());
    return r;
}

// Polls `done`, stepping the client's clock to each timer it arms (no retry is longer than 30 s).
bool WaitFor(const std::function<bool()>& done, tarndb::testing::ClientSide& side) {
    return side.EventuallyAdvancing(done, 30s);
}

TEST(TarndbEventHandlerSimTest, CustomisationsFollowTheDatabaseAcrossARestart) {
    test_support::TempDir dir("alarms-db");
    // A socket path of its own: the restarted simulator comes back at the same address.
    test_support::UnusedEndpoint endpoint("tarndb.sock");
    TarnDbSimOptions options;
    options.endpoint = endpoint.text();
    TarnDbSim sim(options);
    ASSERT_TRUE(sim.Start());
    tarndb::testing::ClientSide side;
    auto client = side.Make(sim.endpoint().text());
    TarndbEventHandlerPaths paths;
    paths.customizationsFile = dir.Path("event_customizations.json");
    paths.overrideFile = dir.Path("override");
    paths.clientType = 1;
    TarndbEventHandler handler(client, nullptr, paths);
    handler.Start();
    client->Start();

    db::EventConfigMsg config;
    config.set_key("feature.event.one");
    config.set_sampling_interval(45);
    config.set_threshold(3);
    ASSERT_TRUE(sim.Modify(Put(config)).ok());
    const std::string file = paths.customizationsFile;
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(file).find("\"feature.event.one\"") != std::string::npos; }, side));
    EXPECT_NE(ReadFile(file).find("\"sampling_interval\": \"45\""), std::string::npos);

    db::EventConfigMsg two;
    two.set_key("two");
    ASSERT_TRUE(sim.Modify(Put(two)).ok());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("\"two\"") != std::string::npos; }, side));
    ASSERT_TRUE(sim.Modify(Delete("two")).ok());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("\"two\"") == std::string::npos; }, side));

    // Restarted without its contents but the first customisation written again: the channel
    // comes up, the set is emptied, and the snapshot of the new monitor refills the file.
    ASSERT_TRUE(sim.Restart(false));
    ASSERT_TRUE(sim.Modify(Put(two)).ok());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("\"two\"") != std::string::npos; }, side))
        << ReadFile(file);
    EXPECT_EQ(ReadFile(file).find("feature.event.one"), std::string::npos) << ReadFile(file);
    handler.Stop();
}

db::ModifyRequestMsg PutCentralConfig(const std::string& text) {
    db::GlobalConfigMsg config;
    config.mutable_central_config()->set_text(text);
    db::ModifyRequestMsg r;
    auto* put = r.add_modify()->mutable_put();
    put->mutable_object()->set_object_type(db::GLOBAL_CONFIG);
    put->mutable_object()->set_value(config.SerializeAsString());
    return r;
}

// A change of the central configuration is fetched from the database at the batch's end and
// handed to the update script; an answer that comes after the handler is gone reaches nothing,
// not even the handler made in its place (at the gone one's address).
TEST(TarndbEventHandlerSimTest, CentralConfigurationIsFetchedAndALateAnswerReachesNothing) {
    test_support::TempDir dir("alarms-db");
    // An update script that appends what it is given to `log`.
    const auto scriptLogging = [&dir](const std::string& name, const std::string& log) {
        const std::string script = dir.Write(name, "#!/bin/sh\n{ cat; echo; } >> " + log + "\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return script;
    };
    const std::string log = dir.Path("script.log");
    const std::string script = scriptLogging("update.sh", log);
    ManualTimerFactory simClock;
    rpc::TimerFactoryScheduler scheduler(simClock);
    TarnDbSimOptions options;
    options.endpoint = "tcp://127.0.0.1:0";
    options.scheduler = &scheduler;
    TarnDbSim sim(options);
    ASSERT_TRUE(sim.Start());
    tarndb::testing::ClientSide side;
    auto client = side.Make(sim.endpoint().text());
    TarndbEventHandlerPaths paths;
    paths.customizationsFile = dir.Path("event_customizations.json");
    paths.updateScript = script;
    paths.overrideFile = dir.Path("override");
    paths.clientType = 1;
    std::optional<TarndbEventHandler> handler;
    handler.emplace(client, nullptr, paths);
    handler->Start();
    client->Start();

    ASSERT_TRUE(sim.Modify(PutCentralConfig("central-1")).ok());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log) == "central-1\n"; }, side)) << ReadFile(log);

    // The next answer waits for the simulator's clock; the handler goes before it comes.
    ASSERT_TRUE(sim.faults().Delay("Get", 1000ms));
    const size_t gets = sim.CallCount("Get");
    ASSERT_TRUE(sim.Modify(PutCentralConfig("central-2")).ok());
    ASSERT_TRUE(
        WaitFor([&] { return sim.CallCount("Get") == gets + 1 && simClock.PendingCount() == 1; }, side));
    handler->Stop();
    handler.reset();
    // The next handler, in the same place, runs its sync only (it registers nothing of its own).
    const std::string nextLog = dir.Path("next-script.log");
    paths.updateScript = scriptLogging("next-update.sh", nextLog);
    handler.emplace(client, nullptr, paths);
    handler->sync().Start();
    simClock.Advance(1000ms);
    // A later call on the same connection is answered after the late one was delivered.
    ASSERT_TRUE(sim.faults().Delay("Get", 0ms));
    std::atomic<bool> answered{false};
    db::ObjectRequestMsg request;
    request.set_object_type(db::GLOBAL_CONFIG);
    ASSERT_TRUE(client->Get(
        {request}, [&](const std::list<db::TypedObjectMsg>&, const rpc::Status&) { answered = true; }, 0));
    ASSERT_TRUE(WaitFor([&] { return answered.load(); }, side));
    // The next handler's own update runs after anything the late answer would have handed it.
    handler->sync().UpdateCentralConfig("central-3");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(nextLog).find("central-3\n") != std::string::npos; }, side))
        << ReadFile(nextLog);
    EXPECT_EQ(ReadFile(log), "central-1\n");
    EXPECT_EQ(ReadFile(nextLog), "central-3\n");
}

}  // namespace
}  // namespace zem::Korvel
