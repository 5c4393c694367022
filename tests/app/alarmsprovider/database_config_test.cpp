// The monitoring configuration from the database: the polling cache's rules, the customisation
// file (golden), the central configuration script and its override, and the handler's batching.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "app/alarmsprovider/config_sync_manager.h"
#include "app/alarmsprovider/polling_config_cache.h"
#include "app/alarmsprovider/tarndb_event_handler.h"
#include "framework/util/shutdown_pipe.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/app/alarmsprovider/collector_recorder.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/flood_script.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

using namespace std::chrono_literals;
namespace db = tarvex::zem::tarndb;
using zem::test_support::DebugLogCapture;
using zem::test_support::Eventually;
using zem::test_support::TempDir;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

db::DataCollectionConfigMsg Default(const std::string& name, const std::string& type, uint64_t i64,
                                    uint32_t i32, const std::string& stats = "") {
    db::DataCollectionConfigMsg m;
    m.set_feature_stack_name(name);
    m.set_client_type(type);
    m.set_poll_interval_64(i64);
    m.set_poll_interval(i32);
    m.set_stats_msg_type(stats);
    return m;
}

TEST(PollingConfigCacheTest, DefaultsFillUserDefinedWinAndForeignClientTypesAreIgnored) {
    DebugLogCapture capture;
    PollingConfigCache cache(1);  // a hypervisor host
    cache.ApplyDataCollectionConfig(Default("A", "zaq-hv", 0, 60));
    cache.ApplyDataCollectionConfig(Default("A", "zaq-hv", 30, 0));
    EXPECT_EQ(cache.GetPollIntervals().at("A"), 60u);
    EXPECT_EQ(capture.Count("default polling config feature_stack_name A"), 1u);
    auto copy = cache.GetPollIntervals();

    db::UserDefinedFeatureStackCollectionConfigurationMsg user;
    user.set_feature_stack_name("A");
    auto* edge = user.add_client_type_configs();
    edge->set_client_type(4);
    edge->add_settings()->set_value(1);
    auto* hv = user.add_client_type_configs();
    hv->set_client_type(1);
    auto* s1 = hv->add_settings();
    s1->set_value(10);
    s1->set_kind(1);
    auto* s2 = hv->add_settings();
    s2->set_value(20);
    s2->set_kind(1);
    auto* s3 = hv->add_settings();
    s3->set_value(99);
    s3->set_kind(2);
    cache.ApplyUserDefinedConfig(user);
    EXPECT_EQ(cache.GetPollIntervals().at("A"), 20u);  // the last kind-1 before the first other kind
    cache.ApplyDataCollectionConfig(Default("A", "zaq-hv", 0, 5));
    EXPECT_EQ(cache.GetPollIntervals().at("A"), 20u);
    EXPECT_EQ(copy.at("A"), 60u);  // copies do not follow

    cache.ApplyDataCollectionConfig(Default("B", "zaq-edge", 0, 5));
    cache.ApplyDataCollectionConfig(Default("C", "zaq-other", 0, 5));
    EXPECT_EQ(capture.Count("Ignoring as client_type zaq-other not supported"), 1u);
    cache.ApplyDataCollectionConfig(
        Default("D", "zaq-hv", 0, 5, "com.tarvex.zem.management.agg.messaging.SummationStatsResponseMsg"));
    cache.ApplyDataCollectionConfig(Default("E", "zaq-hv", 0x100000007ULL, 0));
    auto map = cache.GetPollIntervals();
    EXPECT_EQ(map.count("B") + map.count("C") + map.count("D"), 0u);
    EXPECT_EQ(map.at("E"), 7u);  // the low 32 bits

    db::UserDefinedFeatureStackCollectionConfigurationMsg leadingKind2;
    leadingKind2.set_feature_stack_name("F");
    auto* entry = leadingKind2.add_client_type_configs();
    entry->set_client_type(1);
    auto* first = entry->add_settings();
    first->set_kind(2);
    auto* later = entry->add_settings();
    later->set_kind(1);
    later->set_value(3);
    cache.ApplyUserDefinedConfig(leadingKind2);
    EXPECT_EQ(cache.GetPollIntervals().count("F"), 0u);
}

db::EventConfigMsg Customisation(const std::string& key) {
    db::EventConfigMsg m;
    m.set_key(key);
    m.set_sampling_interval(30);
    m.set_sensitivity(2);
    m.set_suppress_alarm(true);
    return m;
}

TEST(ConfigSyncManagerTest, TheFileHoldsEveryEventOnceInFirstAddedOrderWithOneThreshold) {
    DebugLogCapture capture;
    TempDir dir("alarms");
    ConfigSyncManager sync(dir.Path("event_customizations.json"), "/bin/false", dir.Path("override"));
    db::EventConfigMsg a = Customisation("feature.a.event");
    a.set_threshold(90);
    a.set_threshold_floating_point(1.5);
    sync.UpdateEventCustomization(a);
    db::EventConfigMsg b = Customisation("b");
    b.set_threshold_floating_point(0.1);
    sync.UpdateEventCustomization(b);
    db::EventConfigMsg c = Customisation("c");
    sync.UpdateEventCustomization(c);
    db::EventConfigMsg a2 = Customisation("feature.a.event");
    a2.set_is_disabled(true);
    a2.set_threshold(7);
    sync.UpdateEventCustomization(a2);  // replaces in place
    EXPECT_FALSE(sync.DeleteEventCustomization("x|y"));
    sync.UpdateEventCustomization(Customisation("split|key"));  // refused: "|" splits a member
    EXPECT_TRUE(sync.DeleteEventCustomization("not-there"));
    ASSERT_TRUE(sync.WriteEventCustomizations());
    EXPECT_EQ(ReadFile(dir.Path("event_customizations.json")),
              "{\n"
              "    \"feature.a.event\": {\n"
              "        \"is_disabled\": \"true\",\n"
              "        \"sampling_interval\": \"30\",\n"
              "        \"sensitivity\": \"2\",\n"
              "        \"suppress_alarm\": \"true\",\n"
              "        \"suppress_snmp_trap\": \"false\",\n"
              "        \"threshold\": \"7\"\n"
              "    },\n"
              "    \"b\": {\n"
              "        \"is_disabled\": \"false\",\n"
              "        \"sampling_interval\": \"30\",\n"
              "        \"sensitivity\": \"2\",\n"
              "        \"suppress_alarm\": \"true\",\n"
              "        \"suppress_snmp_trap\": \"false\",\n"
              "        \"threshold_floating_point\": \"0.10000000000000001\"\n"
              "    },\n"
              "    \"c\": {\n"
              "        \"is_disabled\": \"false\",\n"
              "        \"sampling_interval\": \"30\",\n"
              "        \"sensitivity\": \"2\",\n"
              "        \"suppress_alarm\": \"true\",\n"
              "        \"suppress_snmp_trap\": \"false\",\n"
              "        \"threshold\": \"0\"\n"
              "    }\n"
              "}\n");
    EXPECT_EQ(capture.Count("threshold and threshold_floating_point both are configured"), 1u);
    EXPECT_EQ(capture.Count("threshold and threshold_floating_point both are not configured"), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("event_customizations.tmp")));

    sync.ClearEventCustomizations();
    ASSERT_TRUE(sync.WriteEventCustomizations());
    EXPECT_EQ(ReadFile(dir.Path("event_customizations.json")), "{\n}\n");
    // An unwritable place keeps the old file.
    ConfigSyncManager broken(dir.Path("missing/dir/event_customizations.json"), "/bin/false", dir.Path("o"));
    EXPECT_FALSE(broken.WriteEventCustomizations());
}

TEST(ConfigSyncManagerTest, TheScriptRunsUnlessOverriddenAndAgainWhenTheOverrideGoes) {
    TempDir dir("alarms");
    const std::string log = dir.Path("script.log");
    const std::string script = dir.Write("update.sh", "#!/bin/sh\n{ cat; echo; } >> " + log + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::string override = dir.Path("override");
    ConfigSyncManager sync(dir.Path("c.json"), script, override, testing::ManualClockConfig());
    sync.Start();
    auto* clock = sync.provider().manual_timers();
    ASSERT_NE(clock, nullptr);
    auto lines = [&] {
        std::istringstream in(ReadFile(log));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    };

    sync.UpdateCentralConfig("config-1");
    ASSERT_TRUE(Eventually([&] { return lines().size() == 1; })) << ReadFile(log);
    EXPECT_EQ(lines()[0], "config-1");

    dir.Write("override", "");
    sync.UpdateCentralConfig("config-2");  // stored, not applied
    clock->Advance(30s);                   // the check sees the override
    dir.Write("override", "");
    std::filesystem::remove(override);
    clock->Advance(30s);  // gone: the last text is applied once
    ASSERT_TRUE(Eventually([&] { return lines().size() == 2; })) << ReadFile(log);
    EXPECT_EQ(lines()[1], "config-2");
    clock->Advance(60s);
    dir.Write("override", "");
    clock->Advance(30s);
    std::filesystem::remove(override);
    clock->Advance(30s);
    ASSERT_TRUE(Eventually([&] { return lines().size() == 3; })) << ReadFile(log);

    sync.UpdateCentralConfig("");  // forgets the text: a later removal runs nothing
    dir.Write("override", "");
    clock->Advance(30s);
    std::filesystem::remove(override);
    clock->Advance(30s);
    sync.Stop();
    EXPECT_EQ(lines().size(), 3u);
    EXPECT_FALSE(
        ConfigSyncManager(dir.Path("c.json"), "/bin/false", override).RunCentralConfigUpdateScript("x"));
}

// A script that never ends, or never reads a large text, holds the sync's thread only until the
// agent's shutdown (its process group is killed, SIGTERM ignored or not).
TEST(ConfigSyncManagerTest, AStalledScriptEndsAtTheAgentShutdown) {
    struct Case {
        const char* name;
        std::string body;
        size_t inputSize;
    };
    const std::vector<Case> cases = {
        {"hangs ignoring SIGTERM", "trap '' TERM\ncat > /dev/null\nsleep 60\n", 10},
        {"never reads a large text", "exec sleep 60\n", 4u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("alarms");
        const std::string script = dir.Write("update.sh", "#!/bin/sh\n" + c.body);
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        ConfigSyncManager sync(dir.Path("c.json"), script, dir.Path("override"));
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        std::thread closer([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            Util::CloseShutdownPipe();
        });
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(sync.RunCentralConfigUpdateScript(std::string(c.inputSize, 'c')));
        closer.join();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
    }
}

// A script that prints far past its output cap runs to its end (it changes the host: it must not
// be cut part-way): its own exit code decides, and its failure line holds the kept 64 KiB only,
// with one WARNING for the rest.
TEST(ConfigSyncManagerTest, AScriptThatPrintsPastItsCapRunsToItsEnd) {
    struct Case {
        size_t bytes;
        int code;
        bool succeeds;
        size_t warnings;
    };
    for (const Case& c : {Case{100, 0, true, 0}, Case{2000000, 0, true, 1}, Case{2000000, 3, false, 1}}) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes, exit " + std::to_string(c.code));
        zem::test_support::SyslogCapture capture;
        TempDir dir("alarms");
        const std::string marker = dir.Path("ran-to-its-end");
        const std::string script =
            dir.Write("update.sh", zem::test_support::FloodThenMarkText(marker, c.bytes, "", "", c.code));
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        ConfigSyncManager sync(dir.Path("c.json"), script, dir.Path("override"));
        EXPECT_EQ(sync.RunCentralConfigUpdateScript("{}"), c.succeeds);
        EXPECT_TRUE(std::filesystem::exists(marker));
        EXPECT_EQ(capture.Count("past its output cap"), c.warnings);
        const auto failures =
            capture.MessagesContaining("Failed to call central config update script: exit 3: ");
        ASSERT_EQ(failures.size(), c.succeeds ? 0u : 1u);
        if (!c.succeeds) {
            EXPECT_LT(failures[0].size(), 64u * 1024 + 1024);
        }
    }
}

// A Stop outside the agent's shutdown (a failed start taking the provider down) does not wait
// out the script either: its stop request kills the script's group, and Stop returns.
TEST(ConfigSyncManagerTest, StopCutsARunningScriptShortOutsideTheShutdown) {
    TempDir dir("alarms");
    const std::string started = dir.Path("started");
    const std::string script =
        dir.Write("update.sh", "#!/bin/sh\ntrap '' TERM\ncat > /dev/null\n: > " + started + "\nsleep 60\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ConfigSyncManager sync(dir.Path("c.json"), script, dir.Path("override"), testing::ManualClockConfig());
    sync.Start();
    sync.UpdateCentralConfig("config-1");
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(started); }));
    const auto begin = std::chrono::steady_clock::now();
    sync.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

// The database client as the handler sees it: the monitor callbacks are driven by the test.
db::MonitorUpdateMsg Update(db::ObjectType type, const google::protobuf::Message& object,
                            uint32_t opCode = 1) {
    db::MonitorUpdateMsg u;
    u.set_object_type(type);
    db::EventConfigOpMsg op;
    op.mutable_operation()->set_op_code(opCode);
    u.set_operation(op.SerializeAsString());
    u.set_new_value(object.SerializeAsString());
    return u;
}

TEST(TarndbEventHandlerTest, CustomisationsAreWrittenOncePerBatchAndDeletedByOperation8) {
    TempDir dir("alarms");
    std::vector<std::map<std::string, uint32_t>> forwarded;
    TarndbEventHandlerPaths paths;
    paths.customizationsFile = dir.Path("event_customizations.json");
    paths.overrideFile = dir.Path("override");
    paths.clientType = 1;
    TarndbEventHandler handler(
        boost::shared_ptr<tarndb::TarnDbClientInterface>(),
        [&](const std::map<std::string, uint32_t>& m, bool) { forwarded.push_back(m); }, paths);
    handler.OnMonitorUpdate(Update(db::EVENT_CONFIG, Customisation("a")));
    handler.OnMonitorUpdate(Update(db::EVENT_CONFIG, Customisation("b")));
    EXPECT_FALSE(std::filesystem::exists(paths.customizationsFile));
    handler.OnMonitorBatchEnd();
    EXPECT_NE(ReadFile(paths.customizationsFile).find("\"b\""), std::string::npos);
    auto before = std::filesystem::last_write_time(paths.customizationsFile);

    // A batch without event configuration leaves the file alone.
    db::GlobalCollectionConfigurationMsg global;
    global.set_is_collection_enabled(false);
    handler.OnMonitorUpdate(Update(db::GLOBAL_COLLECTION_CONFIGURATION, global));
    handler.OnMonitorBatchEnd();
    EXPECT_EQ(std::filesystem::last_write_time(paths.customizationsFile), before);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_FALSE(handler.IsCollectionEnabled());

    handler.OnMonitorUpdate(Update(db::EVENT_CONFIG, Customisation("a"), 8));
    db::MonitorUpdateMsg noObject;
    noObject.set_object_type(db::EVENT_CONFIG);
    handler.OnMonitorUpdate(noObject);  // ignored, but the batch still rewrites
    handler.OnMonitorBatchEnd();
    const std::string text = ReadFile(paths.customizationsFile);
    EXPECT_EQ(text.find("\"a\""), std::string::npos);
    EXPECT_NE(text.find("\"b\""), std::string::npos);

    // A channel that comes up empties the set; the file follows at the next batch with an event.
    handler.OnChannelStatus(true);
    EXPECT_EQ(handler.sync().CustomizationCount(), 0u);
    handler.OnMonitorUpdate(Update(db::EVENT_CONFIG, Customisation("c")));
    handler.OnMonitorBatchEnd();
    EXPECT_EQ(ReadFile(paths.customizationsFile).find("\"b\""), std::string::npos);

    // Every 205-207 update forwards the whole map, also when the cache ignored it.
    handler.OnMonitorUpdate(Update(db::DATA_COLLECTION_CONFIG, Default("A", "zaq-hv", 0, 60)));
    handler.OnMonitorUpdate(Update(db::DATA_COLLECTION_CONFIG, Default("A", "zaq-edge", 0, 1)));
    ASSERT_EQ(forwarded.size(), 3u);
    EXPECT_EQ(forwarded[1], forwarded[2]);
    EXPECT_EQ(forwarded[2].at("A"), 60u);

    db::MonitorUpdateMsg unknown;
    unknown.set_object_type(db::RULE);
    DebugLogCapture capture;
    handler.OnMonitorUpdate(unknown);
    EXPECT_EQ(capture.Count("TarndbEventHandler: Received invalid object type: 29"), 1u);
}

TEST(TarndbEventHandlerTest, CentralConfigurationResults) {
    TempDir dir("alarms");
    const std::string log = dir.Path("script.log");
    const std::string script = dir.Write("update.sh", "#!/bin/sh\ncat >> " + log + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    TarndbEventHandlerPaths paths;
    paths.customizationsFile = dir.Path("c.json");
    paths.updateScript = script;
    paths.overrideFile = dir.Path("override");
    paths.clientType = 1;
    TarndbEventHandler handler(boost::shared_ptr<tarndb::TarnDbClientInterface>(), nullptr, paths);
    handler.Start();
    db::GlobalConfigMsg config;
    config.mutable_central_config()->set_text("central");
    std::list<db::TypedObjectMsg> objects(2);
    objects.front().set_object_type(db::GLOBAL_CONFIG);
    objects.front().set_value(config.SerializeAsString());
    objects.back().set_object_type(db::RULE);
    DebugLogCapture capture;
    handler.OnCentralConfig(objects, rpc::Status(1));
    EXPECT_EQ(capture.Count("TarndbEventHandler: Failed to retrieve central config"), 1u);
    handler.OnCentralConfig(objects, rpc::Status(0));
    EXPECT_EQ(capture.Count("get central config request: 29"), 1u);
    ASSERT_TRUE(Eventually([&] { return ReadFile(log) == "central"; }));
    handler.Stop();
}

}  // namespace
}  // namespace zem::Korvel
