// The IDS host alarms against the monitoring stand-in: the alarm manager's windows, config
// changes, resets and entities (samplers of the test's own, intervals of 0 seconds, passes run
// directly); the IDPS probes over the simulated host's trosh and gravmon and the host's own ps
// (with a real zem-idps-sim stopped and started); the Kafka transmission alarm; the polled
// alarm reporter over the host's du; and a post that does not wait for a slow pass.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ctxteng/dfw_connector.h"
#include "app/ctxteng/ids/alarm_idps.h"
#include "app/ctxteng/ids/alarm_mgr.h"
#include "app/ctxteng/ids/ids_client.h"
#include "app/ctxteng/ids/ids_poll_alarm.h"
#include "framework/util/shutdown_pipe.h"
#include "platform/fwlib/fw_lib.h"
#include "platform/fwlib/fw_model_control.h"
#include "platform/monitoring/event_source_control.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/app/ctxteng/ids/ids_updates.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/flood_script.h"
#include "tests/fixtures/host_tools.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace Ctxt::Alarm {
namespace {

using zem::monitoring::AlarmInstance;
using zem::monitoring::EventSourceControl;
using zem::test_support::Eventually;

constexpr const char* kEntity = "5b0c7e2a-8d4f-4c61-9a3e-1f2b3c4d5e6f";

// The instance of (event, entity) as the stand-in holds it; `found` false when there is none.
struct Seen {
    bool found = false;
    bool active = false;
    std::string context;
};

Seen InstanceOf(uint16_t eventId, const std::string& entity) {
    EXPECT_TRUE(EventSourceControl::WaitIdle());
    Seen seen;
    for (const AlarmInstance& i : EventSourceControl::Instances()) {
        if (i.eventId == eventId && i.entity == entity) seen = {true, i.active, i.context};
    }
    return seen;
}

// A table entry sampled at every pass, with a fixed sample and a context naming its values. Its
// samples count only in the passes the test runs on its own thread (the manager's thread runs
// passes too), unless `anyThread`.
AlarmEventCfg TestEntry(uint16_t type, uint32_t threshold, std::atomic<uint32_t>* sample,
                        bool anyThread = false) {
    AlarmEventCfg cfg;
    cfg.eventTypeId = type;
    cfg.threshold = threshold;
    cfg.sampleInterval = [](uint32_t) { return 0; };
    const std::thread::id owner = std::this_thread::get_id();
    cfg.sampler = [sample, owner, anyThread](const std::string&, bool& record) {
        record = anyThread || std::this_thread::get_id() == owner;
        return sample->load();
    };
    cfg.contextBuilder = [](const std::string& e, uint32_t v, uint32_t t) {
        return e + "/" + std::to_string(v) + "/" + std::to_string(t);
    };
    return cfg;
}

class AlarmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_.AtLevel(zem::LOG_LEVEL_TRACE);
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        EventSourceControl::Reset();
        Ids::GetInstance().ResetForTest();
        IdpsAlarm::ResetKafkaForTest();
        IdpsAlarm::SetProcessNameForTest("zem-idps");
        ASSERT_TRUE(tools_.Ok());
        savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        const std::string dir = std::filesystem::path(tools_.Path("trosh")).parent_path().string();
        setenv("PATH", (dir + ":" + savedPath_).c_str(), 1);
        IdpsAlarm::IdpsInfo::GetInstance().Reset();
    }
    void TearDown() override {
        AlarmMgrRegistry::Remove(kIdsFeatureId);
        Ids::GetInstance().ResetForTest();
        setenv("PATH", savedPath_.c_str(), 1);
        EventSourceControl::Reset();
        SNUtilControl::Reset();
    }
    std::shared_ptr<AlarmMgr<kIdsFeatureId>> Manager(AlarmCfgTable table, bool start = true) {
        auto mgr = std::make_shared<AlarmMgr<kIdsFeatureId>>("IdpsHostAlarm", std::move(table));
        AlarmMgrRegistry::Add(kIdsFeatureId, mgr);
        if (start) mgr->Start();
        return mgr;
    }
    // The IDS client started with its capture directory and sockets in `pcaps`.
    void InitializeIds(const zem::test_support::TempDir& pcaps) {
        CtxtClientParamBlock params;
        params.ids.pcapDirPath = pcaps.path().string();
        params.ids.idsSocketName = pcaps.Path("eve.socket");
        params.ids.extLogSocketName = pcaps.Path("ext.socket");
        boost::shared_ptr<zem::tarndb::TarnDbClient> none;
        Ids::GetInstance().Initialize(params, none);
    }
    void EnableIds() {
        Ids::GetInstance().HandleSecurityFeatureToggle(
            test::Update(test::db::SECURITY_FEATURE_TOGGLE, test::Toggle(1, {{4, 1}}), 7));
        ASSERT_TRUE(Ids::GetInstance().IsEnabled());
    }
    void AddRule() {
        test::db::RuleMsg rule;
        rule.set_rule_id(1001);
        rule.set_rule_type(6);
        rule.mutable_section_id()->set_left(9);
        rule.mutable_section_id()->set_right(9);
        Ids::GetInstance().HandleRule(test::Update(test::db::RULE, rule, 7));
        ASSERT_EQ(Ids::GetInstance().GetRuleCount(), 1);
    }
    size_t ToolCalls(const std::string& tool) {
        std::ifstream in(tools_.Path("state/" + tool + ".log"));
        size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    zem::test_support::SyslogCapture log_;
    zem::test_support::SimulatedHostTools tools_;
    std::string savedPath_;
};

// ---- The alarm manager ---------------------------------------------------------------------

TEST_F(AlarmTest, AFailedEventSourceLeavesAManagerWithoutThread) {
    EventSourceControl::FailNextCreate();
    auto mgr = Manager(GetEventCfgMap());
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX804\"", "AlarmMgr: Failed to create alarm handle for 33"}));
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX805\"", "AlarmMgr: Alarm service is not started"}));
    EXPECT_FALSE(mgr->HasThread());
    mgr->PostAlarm(kNilEntity, 83, "{}", true);
    EXPECT_TRUE(log_.Has({"PostAlarm: 725: Event Source Handle Null"}));
    EXPECT_TRUE(log_.Has({"AlarmMgr: Raise Alarm failed, status: 4"}));
    mgr->AddEntity(kEntity, 15);  // the state still changes
    AlarmEventState state;
    ASSERT_TRUE(mgr->StateOf(15, &state));
    EXPECT_EQ(state.entities.count(kEntity), 1u);
}

TEST_F(AlarmTest, TheIdsTableTakesItsFirstSamplesAMinuteAfterConstruction) {
    auto mgr = Manager(GetEventCfgMap(), false);
    AlarmEventState state;
    ASSERT_TRUE(mgr->StateOf(13, &state));
    EXPECT_EQ(state.cfg.threshold, 1u);
    EXPECT_FALSE(state.cfg.contextBuilder);
    ASSERT_TRUE(mgr->StateOf(19, &state));
    EXPECT_EQ(state.cfg.threshold, 95u);
    EXPECT_EQ(state.cfg.sampleInterval(7), 60);
    mgr->Start();
    EXPECT_TRUE(mgr->HasThread());
    mgr->AddEntity(kNilEntity, 0);
    mgr->RunSamplingPass(std::chrono::system_clock::now() + std::chrono::hours(1));
    EXPECT_EQ(EventSourceControl::SampleCount(), 0u);
    ASSERT_TRUE(mgr->StateOf(13, &state));
    EXPECT_EQ(state.entities.count(kNilEntity), 1u);
}

TEST_F(AlarmTest, OneSampleIsJudgedAgainstEachThreshold) {
    std::atomic<uint32_t> sample{80};
    AlarmCfgTable table;
    for (auto [type, threshold] : {std::pair<uint16_t, uint32_t>{15, 75}, {17, 85}, {19, 95}}) {
        table.emplace(type, TestEntry(type, threshold, &sample));
        // The library hands its thresholds to the manager once started.
        EventSourceControl::Configure(kIdsFeatureId, type, false, threshold);
    }
    auto mgr = Manager(table);
    mgr->AddEntity(kEntity, 15);
    mgr->AddEntity(kEntity, 17);
    mgr->AddEntity(kEntity, 19);
    mgr->AddEntity(kEntity, 19);  // already tracked
    mgr->RunSamplingPass(std::chrono::system_clock::now());
    struct Case {
        uint16_t type;
        bool active;
        const char* context;
    } cases[] = {{15, true, "/80/75"}, {17, false, "/80/85"}, {19, false, "/80/95"}};
    for (const Case& c : cases) {
        const Seen seen = InstanceOf(c.type, kEntity);
        ASSERT_TRUE(seen.found) << c.type;
        EXPECT_EQ(seen.active, c.active) << c.type;
        EXPECT_EQ(seen.context, std::string(kEntity) + c.context);
    }
    // The next window clears.
    sample = 10;
    mgr->RunSamplingPass(std::chrono::system_clock::now());
    EXPECT_FALSE(InstanceOf(15, kEntity).active);
}

TEST_F(AlarmTest, ConfigChangesDisableAndRethresholdAnEventType) {
    std::atomic<uint32_t> sample{80};
    AlarmCfgTable table;
    table.emplace(15, TestEntry(15, 75, &sample));
    auto mgr = Manager(table);
    mgr->AddEntity(kEntity, 15);
    // Through the library's config callback.
    EventSourceControl::Configure(kIdsFeatureId, 15, true, 75);
    ASSERT_TRUE(EventSourceControl::WaitIdle());
    ASSERT_TRUE(log_.Has({"AlarmMgr: Config change for featureID 33"}));
    mgr->RunSamplingPass(std::chrono::system_clock::now());
    EXPECT_EQ(EventSourceControl::SampleCount(), 0u);
    EXPECT_TRUE(log_.Has({"AlarmMgr: eventType 15 is disabled"}));
    EventSourceControl::Configure(kIdsFeatureId, 15, false, 90);
    ASSERT_TRUE(EventSourceControl::WaitIdle());
    mgr->RunSamplingPass(std::chrono::system_clock::now());
    const Seen seen = InstanceOf(15, kEntity);
    EXPECT_TRUE(seen.found);
    EXPECT_FALSE(seen.active);  // 80 is under the new 90
    EXPECT_EQ(seen.context, std::string(kEntity) + "/80/90");
    // An event type the table does not have changes nothing.
    mgr->UpdateEventConfig(23, 1, 5);
    AlarmEventState state;
    EXPECT_FALSE(mgr->StateOf(23, &state));
}

TEST_F(AlarmTest, TheConfigCallbackNeedsTheIdsManager) {
    zem::monitoring::EventTypeCfgSampleChg change;
    EXPECT_EQ(AlarmMgr<kIdsFeatureId>::OnEventConfigChange(&change, 1), -1);
    AlarmMgrRegistry::Remove(77);  // nothing there: nothing happens
    EXPECT_EQ(AlarmMgrRegistry::GetAlarmMgr(77), nullptr);
    auto mgr = Manager(GetEventCfgMap(), false);
    EXPECT_EQ(AlarmMgr<kIdsFeatureId>::OnEventConfigChange(nullptr, 0), 0);
    EXPECT_TRUE(log_.Has({"AlarmMgr: Config change for featureID 33"}));
}

TEST_F(AlarmTest, ResetAlarmsClearsEveryTypeOfTheHostEntity) {
    ResetAllAlarms();  // no manager yet
    EXPECT_TRUE(log_.Has({"AlarmMgr: ResetAllAlarms feature id: 33 not found"}));
    auto mgr = Manager(GetEventCfgMap());
    ResetAllAlarms();
    const Seen down = InstanceOf(13, kNilEntity);
    ASSERT_TRUE(down.found);
    EXPECT_FALSE(down.active);
    EXPECT_EQ(down.context, "{\"entity_id\":\"00000000-0000-0000-0000-000000000000\"}");
    for (uint16_t type : {15, 17, 19}) {
        const Seen mem = InstanceOf(type, kNilEntity);
        ASSERT_TRUE(mem.found) << type;
        EXPECT_FALSE(mem.active);
        EXPECT_NE(mem.context.find("\"system_resource_usage\": \"0\""), std::string::npos) << mem.context;
    }
    // A manager that is not the registry's has nothing to reset.
    auto stray = std::make_shared<AlarmMgr<kIdsFeatureId>>("IdpsHostAlarm", GetEventCfgMap());
    AlarmMgrRegistry::Remove(kIdsFeatureId);
    stray->ResetAlarms();
    EXPECT_TRUE(log_.Has({"AlarmMgr: Reset Alarms feature id: 33 not found"}));
}

TEST_F(AlarmTest, EntitiesComeAndGo) {
    std::atomic<uint32_t> sample{1};
    AlarmCfgTable table;
    table.emplace(15, TestEntry(15, 75, &sample));
    table.at(15).samplesPerWindow = 3;  // samples accumulate
    auto mgr = Manager(table);
    mgr->AddEntity(kNilEntity, 0);
    mgr->RunSamplingPass(std::chrono::system_clock::now());
    AlarmEventState state;
    ASSERT_TRUE(mgr->StateOf(15, &state));
    EXPECT_EQ(state.entities.at(kNilEntity).size(), 1u);
    mgr->AddEntity(kNilEntity, 0);  // empties the lists
    ASSERT_TRUE(mgr->StateOf(15, &state));
    EXPECT_TRUE(state.entities.at(kNilEntity).empty());

    mgr->RemoveEntity(kEntity, 15);  // not tracked: the library is not told
    ASSERT_TRUE(EventSourceControl::WaitIdle());
    EXPECT_TRUE(EventSourceControl::Deleted().empty());
    mgr->RemoveEntity(kNilEntity, 15);
    ASSERT_EQ(EventSourceControl::Deleted().size(), 1u);
    EXPECT_EQ(EventSourceControl::Deleted()[0].entity, kNilEntity);
    EXPECT_THROW(mgr->PostAlarm("not-a-uuid", 83, "", true), std::invalid_argument);
    // The manager's thread samples `sample`: it ends before the sample does.
    AlarmMgrRegistry::Remove(kIdsFeatureId);
}

TEST_F(AlarmTest, APostDoesNotWaitForAPassRunningASlowSampler) {
    std::mutex lock;
    std::condition_variable cv;
    bool entered = false, release = false;
    AlarmEventCfg cfg;
    cfg.eventTypeId = 13;
    cfg.threshold = 1;
    cfg.sampleInterval = [](uint32_t) { return 0; };
    cfg.sampler = [&](const std::string&, bool& record) {
        std::unique_lock<std::mutex> g(lock);
        entered = true;
        cv.notify_all();
        cv.wait_for(g, std::chrono::seconds(10), [&] { return release; });
        record = true;
        return 0u;
    };
    AlarmCfgTable table;
    table.emplace(13, cfg);
    auto mgr = Manager(table, true);
    mgr->AddEntity(kNilEntity, 0);  // the thread's passes now sample (and block)
    {
        std::unique_lock<std::mutex> g(lock);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return entered; }));
    }
    const auto before = std::chrono::steady_clock::now();
    AlarmMgrRegistry::PostAlarm(kIdsFeatureId, kNilEntity, 83, "{}", true);
    mgr->UpdateEventConfig(13, 0, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(InstanceOf(83, kNilEntity).active);
    {
        std::lock_guard<std::mutex> g(lock);
        release = true;
    }
    cv.notify_all();
    mgr->Stop();
    EXPECT_FALSE(mgr->HasThread());
}

// The configuration delivered at Start is in flight, its manager already taken from the
// registry, when Stop releases the source: the release waits for the callback, which needs the
// manager's state. Stop still returns, and the callback's change is applied.
TEST_F(AlarmTest, AStopThatMeetsAConfigCallbackInFlightReturns) {
    std::atomic<uint32_t> sample{0};
    AlarmCfgTable table;
    table.emplace(15, TestEntry(15, 10, &sample));
    EventSourceControl::HoldNextCallback("IdpsHostAlarm");
    auto mgr = Manager(table);
    ASSERT_TRUE(Eventually([] { return EventSourceControl::CallbackHeld(); }));
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    // The thread lets its reference go before it reports: the manager's last reference (and its
    // destruction, which logs) stays with the test, never on a thread still running at its end.
    std::thread([mgr, stopped]() mutable {
        mgr->Stop();
        mgr.reset();
        stopped->set_value();
    }).detach();
    ASSERT_TRUE(zem::test_support::Ready(done, std::chrono::seconds(5))) << log_.All();
    EXPECT_FALSE(mgr->HasEventSource());
    AlarmEventState state;
    ASSERT_TRUE(mgr->StateOf(15, &state));
    EXPECT_EQ(state.cfg.threshold, 75u);  // the library's threshold, delivered at Start
}

TEST_F(AlarmTest, PassesConfigChangesAndPostsRunTogether) {
    std::atomic<uint32_t> sample{80};
    AlarmCfgTable table;
    table.emplace(15, TestEntry(15, 75, &sample, true));
    table.emplace(17, TestEntry(17, 85, &sample, true));
    auto mgr = Manager(table);
    mgr->AddEntity(kNilEntity, 0);
    std::atomic<bool> stop{false};
    std::thread passes([&] {
        while (!stop) mgr->RunSamplingPass(std::chrono::system_clock::now());
    });
    std::thread posts([&] {
        for (int i = 0; i < 200; ++i) {
            AlarmMgrRegistry::PostAlarm(kIdsFeatureId, kNilEntity, 83, "{}", i % 2 == 0);
            mgr->AddEntity(kEntity, 15);
            mgr->RemoveEntity(kEntity, 15);
        }
    });
    for (int i = 0; i < 100; ++i) {
        EventSourceControl::Configure(kIdsFeatureId, 15, i % 3 == 0, 70 + static_cast<uint32_t>(i % 10));
        sample = static_cast<uint32_t>(i);
    }
    posts.join();
    ASSERT_TRUE(EventSourceControl::WaitIdle());
    stop = true;
    passes.join();
    mgr->Stop();
    EXPECT_FALSE(mgr->HasEventSource());
}

// ---- The IDPS probes -----------------------------------------------------------------------

TEST_F(AlarmTest, MemoryRowsGiveTheUsageInPercent) {
    EnableIds();
    struct Case {
        const char* rows;
        uint32_t usage;
        const char* logged;
    } cases[] = {
        {"   1234 zem-idps 400 300", 75, "IdpsAlarm: new mem usage: 75"},
        {"   1234 zem-idps 400 299", 74, "IdpsAlarm: new mem usage: 74"},
        {"1234 zem-idps 400 300", 0, "Unexpected return size 4 from mem usage cmd"},
        {"   1234 zem-idps 0 300", 0, "IdpsAlarm: gravmon cmd:"},
        {"   1234 zem-idps many 300", 0, "IdpsAlarm: Unknown exception while casting command"},
        {"   12345 other 400 300", 0, "Error in executing command to get gravmon"},
        {"   99 x 1 1\n   1234 zem-idps 100 50", 50, "IdpsAlarm: new mem usage: 50"},
    };
    for (const Case& c : cases) {
        log_.Clear();
        tools_.Set("gravmon.rows", c.rows);
        IdpsAlarm::IdpsInfo::GetInstance().Reset();
        bool record = false;
        EXPECT_EQ(IdpsAlarm::SampleMemUsage(kNilEntity, record), c.usage) << c.rows << log_.All();
        EXPECT_TRUE(record);
        EXPECT_TRUE(log_.Has({c.logged})) << c.rows;
        const std::vector<std::string> argv = tools_.LastArgv("gravmon");
        ASSERT_EQ(argv.size(), 8u);
        EXPECT_EQ(argv[6], "-g");
        EXPECT_EQ(argv[7], "1234");
    }
    // A failed measurement forgets the group id: the next one asks trosh again.
    tools_.Set("gravmon.rows", "1234 zem-idps 400 300");
    IdpsAlarm::IdpsInfo::GetInstance().Reset();
    bool record = false;
    const size_t before = ToolCalls("trosh");
    IdpsAlarm::SampleMemUsage(kNilEntity, record);
    IdpsAlarm::SampleMemUsage(kNilEntity, record);
    EXPECT_EQ(ToolCalls("trosh"), before + 2);
}

TEST_F(AlarmTest, AGroupIdIsOneWordPassedAsOneArgument) {
    EnableIds();
    struct Case {
        const char* output;
        const char* rc;
        std::string id;
    } cases[] = {{"77\n", "0", "77"},
                 {"77 88", "0", ""},
                 {"", "0", ""},
                 {"77", "1", ""},
                 {"'; touch /tmp/x; '", "0", ""}};
    for (const Case& c : cases) {
        tools_.Set("trosh.groupid", c.output);
        tools_.Set("trosh.rc", c.rc);
        EXPECT_EQ(IdpsAlarm::QueryIdpsGroupId(), c.id) << c.output;
    }
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX774\"", "Unexpected return size 2 from GROUPID_CMD"}));
    EXPECT_EQ(tools_.LastArgv("trosh"), (std::vector<std::string>{"-e", "set", "/sched/groupPathNameToID",
                                                                  "host", "lumo", "kelvisor", "zem-idps"}));
    // A group id with shell text reaches gravmon untouched, as one argument.
    tools_.Set("trosh.groupid", "1;id");
    tools_.Set("trosh.rc", "0");
    tools_.Set("gravmon.rows", "   1;id zem-idps 10 5");
    IdpsAlarm::IdpsInfo::GetInstance().Reset();
    bool record = false;
    EXPECT_EQ(IdpsAlarm::SampleMemUsage(kNilEntity, record), 50u);
    EXPECT_EQ(tools_.LastArgv("gravmon").back(), "1;id");
}

TEST_F(AlarmTest, OneCallInThreeMeasures) {
    EnableIds();
    tools_.Set("gravmon.rows", "   1234 zem-idps 100 40");
    auto& info = IdpsAlarm::IdpsInfo::GetInstance();
    info.SetMemUsage(5);
    while (info.GetCachedMemUsage() != 0) {
    }
    info.Reset();
    std::vector<size_t> measured;
    for (size_t call = 1; call <= 9; ++call) {
        const size_t before = ToolCalls("gravmon");
        bool record = false;
        EXPECT_EQ(IdpsAlarm::SampleMemUsage(kNilEntity, record), 40u);
        if (ToolCalls("gravmon") != before) measured.push_back(call);
    }
    EXPECT_EQ(measured, (std::vector<size_t>{1, 3, 6, 9}));
    // A usage of 0 measures at every call.
    tools_.Set("gravmon.rows", "   1234 zem-idps 100 0");
    info.Reset();
    const size_t before = ToolCalls("gravmon");
    for (int i = 0; i < 3; ++i) {
        bool record = false;
        IdpsAlarm::SampleMemUsage(kNilEntity, record);
    }
    EXPECT_EQ(ToolCalls("gravmon"), before + 3);
}

TEST_F(AlarmTest, ProbesRunNothingWhileIdsIsOffOrHasNoRules) {
    bool record = false;
    EXPECT_EQ(IdpsAlarm::SampleMemUsage(kNilEntity, record), 0u);
    EXPECT_TRUE(record);
    EXPECT_TRUE(log_.Has({"IdpsAlarm: IDPS has been disabled. Skip sampling memory usage"}));
    EXPECT_EQ(IdpsAlarm::SampleProcessDown(kNilEntity, record), 0u);
    EnableIds();
    EXPECT_EQ(IdpsAlarm::SampleProcessDown(kNilEntity, record), 0u);  // no rule
    EXPECT_EQ(ToolCalls("gravmon") + ToolCalls("trosh"), 0u);
    EXPECT_FALSE(log_.Has({"idps process is DOWN"}));
}

TEST_F(AlarmTest, StoppingTheEngineRaisesProcessDownAndItsReturnClearsIt) {
    EnableIds();
    AddRule();
    // The simulated engine under a name of this test's own, so that no other engine counts.
    zem::test_support::TempDir bin("idps-bin");
    const std::string name = "zem-idps-" + std::to_string(getpid() % 100000);
    ASSERT_EQ(symlink(ZEM_BINARY_DIR "/hostsim/idps/zem-idps-sim", bin.Path(name).c_str()), 0);
    IdpsAlarm::SetProcessNameForTest(name);
    AlarmEventCfg down = GetEventCfgMap().at(13);
    down.sampleInterval = [](uint32_t) { return 0; };
    AlarmCfgTable table;
    table.emplace(13, down);
    auto mgr = Manager(table, false);
    mgr->Start();
    mgr->AddEntity(kNilEntity, 0);

    zem::test_support::ChildProcess engine;
    ASSERT_TRUE(
        engine.Start({bin.Path(name), "--socket", bin.Path("eve.socket"), "--pcap-dir", bin.Path("")}));
    ASSERT_TRUE(Eventually([&] {
        mgr->RunSamplingPass(std::chrono::system_clock::now());
        const Seen s = InstanceOf(13, kNilEntity);
        return s.found && !s.active;
    }));
    engine.Stop();
    ASSERT_TRUE(Eventually([&] {
        mgr->RunSamplingPass(std::chrono::system_clock::now());
        return InstanceOf(13, kNilEntity).active;
    }));
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX771\"", "IdpsAlarm: idps process is DOWN"}));
    ASSERT_TRUE(
        engine.Start({bin.Path(name), "--socket", bin.Path("eve.socket"), "--pcap-dir", bin.Path("")}));
    ASSERT_TRUE(Eventually([&] {
        mgr->RunSamplingPass(std::chrono::system_clock::now());
        return !InstanceOf(13, kNilEntity).active;
    }));
}

TEST_F(AlarmTest, ProcessListsAndPayloads) {
    IdpsAlarm::SetProcessNameForTest("zem-idps");
    EXPECT_TRUE(IdpsAlarm::EngineInProcessList("bash\nzem-idps\n"));
    EXPECT_TRUE(IdpsAlarm::EngineInProcessList("  /usr/sbin/zem-idps-sim --socket s\n"));
    EXPECT_FALSE(IdpsAlarm::EngineInProcessList("bash\nmy-zem-idps\n"));
    EXPECT_FALSE(IdpsAlarm::EngineInProcessList("grep zem-idps\n[kthreadd]\n"));
    EXPECT_FALSE(IdpsAlarm::EngineInProcessList(""));
    const std::string payload = IdpsAlarm::BuildAlarmPayload(kNilEntity, 80, 75);
    EXPECT_NE(payload.find("\"entity_id\": \"00000000-0000-0000-0000-000000000000\""), std::string::npos);
    EXPECT_NE(payload.find("\"system_resource_usage\": \"80\""), std::string::npos);
    EXPECT_NE(payload.find("\"system_usage_threshold\": \"75\""), std::string::npos);
    EXPECT_LT(payload.find("system_resource_usage"), payload.find("system_usage_threshold"));
}

// ---- The Kafka transmission alarm ----------------------------------------------------------

TEST_F(AlarmTest, KafkaAlarmIsOneForTheHostWhileEachProducerKeepsItsOwn) {
    auto mgr = Manager(GetEventCfgMap());
    IdpsAlarm::RaiseKafkaAlarm("10.0.0.1:9092,", true);  // IDS off: dropped
    EXPECT_TRUE(log_.Has({"IdpsAlarm: IDS disabled hence ignoring the alarm"}));
    EXPECT_FALSE(InstanceOf(83, kNilEntity).found);
    IdpsAlarm::RaiseKafkaAlarm("10.0.0.1:9092,", false);  // a clear is posted
    Seen seen = InstanceOf(83, kNilEntity);
    ASSERT_TRUE(seen.found);
    EXPECT_FALSE(seen.active);
    EXPECT_EQ(seen.context, "{\"transport_node_name\":\"\",\"messaging_broker_ip\":\"10.0.0.1:9092,\"}");

    EnableIds();
    IdpsAlarm::RaiseKafkaAlarm("a\"b,", true);  // the IDS producer
    IdpsAlarm::RaiseKafkaAlarm("c,", true);     // the aggregator's
    seen = InstanceOf(83, kNilEntity);
    EXPECT_TRUE(seen.active);
    EXPECT_EQ(seen.context, "{\"transport_node_name\":\"\",\"messaging_broker_ip\":\"a\\\"b,\"}");
    IdpsAlarm::RaiseKafkaAlarm("a\"b,", false);  // one still fails
    EXPECT_TRUE(InstanceOf(83, kNilEntity).active);
    EXPECT_EQ(IdpsAlarm::KafkaRaisedCount(), 1);
    IdpsAlarm::RaiseKafkaAlarm("c,", false);
    EXPECT_FALSE(InstanceOf(83, kNilEntity).active);
    EXPECT_EQ(IdpsAlarm::KafkaRaisedCount(), 0);
}

// A producer whose raise came while IDS was disabled still holds its part: its clear does not
// take the alarm down while another producer keeps failing.
TEST_F(AlarmTest, AClearAfterARaiseWhileIdsWasOffLeavesAnotherProducersAlarm) {
    auto mgr = Manager(GetEventCfgMap());
    IdpsAlarm::RaiseKafkaAlarm("aggregator,", true);  // IDS off: not posted
    EXPECT_FALSE(InstanceOf(83, kNilEntity).found);
    EnableIds();
    IdpsAlarm::RaiseKafkaAlarm("ids,", true);
    EXPECT_TRUE(InstanceOf(83, kNilEntity).active);
    EXPECT_EQ(IdpsAlarm::KafkaRaisedCount(), 2);
    IdpsAlarm::RaiseKafkaAlarm("aggregator,", false);  // delivers again
    EXPECT_TRUE(InstanceOf(83, kNilEntity).active) << "the IDS producer still fails";
    IdpsAlarm::RaiseKafkaAlarm("ids,", false);
    EXPECT_FALSE(InstanceOf(83, kNilEntity).active);
    EXPECT_EQ(IdpsAlarm::KafkaRaisedCount(), 0);
}

// ---- The polled host alarms ----------------------------------------------------------------

TEST_F(AlarmTest, DuOutputsReadAsTheDirectorySize) {
    struct Case {
        const char* output;
        int32_t size;
    } cases[] = {{"31936\t/var/log/zem-idps/pcaps\n", 31936},
                 {"31937\t/d\n", 31937},
                 {"31937", 31937},
                 {"12 34", -1},
                 {"lots\t/d\n", -1},
                 {"BrakuserCompat_POpen failed", -1},
                 {"\n", -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(IdsPollAlarm::IdsAlarmReporter::ParsePcapDirSize(c.output), c.size) << c.output;
    }
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX775\"", "Unexpected return size 2 from get pcap dir cmdOutput"}));
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX1301\"", "to pcap dir size"}));
}

// The firewall's bypass and drop counters, as the connector's filter poll reads them, raise 55
// and 63 at the next poll of the source; counters that stop growing clear them.
TEST_F(AlarmTest, GrowingFirewallCountersRaiseTheOversubscriptionAlarms) {
    zem::test_support::TempDir pcaps("pcaps");
    InitializeIds(pcaps);
    EnableIds();
    auto& reporter = IdsPollAlarm::IdsAlarmReporter::GetInstance();
    const std::string host = reporter.EntityId();
    auto& dfw = DfwUtil::DfwConnector::GetInstance();
    const std::string vm = "4c4c4544-0000-1000-8000-000000000001";
    fwlib::Filter filter;
    filter.vmUuid = vm;
    filter.vnic = 1;
    filter.vifId = true;
    filter.name = "tarvex-sfw.2";
    fwlib::FwModelControl::Reset();
    fwlib::FwModelControl::SetFilters({filter});
    dfw.ResetForTest();
    dfw.Init();
    // The poll thread's first poll runs at once; the next comes after a minute.
    ASSERT_TRUE(zem::test_support::Eventually(
        [] { return fwlib::FwModelControl::Requests(kFwRequestFilterCount) >= 1; }));
    ASSERT_TRUE(zem::test_support::Eventually([] { return fwlib::FwModelControl::OpenDevices() == 0; }));
    ASSERT_EQ(dfw.GetFilters("tarvex-sfw"), 1);

    struct Step {
        uint64_t bypass, drop;
        bool raised55, raised63;
    };
    const Step steps[] = {{5, 0, true, false}, {5, 7, false, true}, {9, 8, true, true}, {9, 8, false, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.bypass) + "/" + std::to_string(s.drop));
        fwlib::FwModelControl::SetCounters(vm, 1, s.bypass, s.drop);
        ASSERT_EQ(dfw.GetFilters("tarvex-sfw"), 1);
        ASSERT_TRUE(EventSourceControl::Poll("ctxteng_ids_poll") && EventSourceControl::WaitIdle());
        EXPECT_EQ(InstanceOf(55, host).active, s.raised55);
        EXPECT_EQ(InstanceOf(63, host).active, s.raised63);
        EXPECT_EQ(reporter.Raised(55), s.raised55);
        EXPECT_EQ(reporter.Raised(63), s.raised63);
    }
    Ids::GetInstance().Shutdown();
    dfw.ResetForTest();
    fwlib::FwModelControl::Reset();
}

TEST_F(AlarmTest, PollsReportTheCaptureDirectoryAndTheOversubscription) {
    zem::test_support::TempDir pcaps("pcap dir with blanks");
    const std::filesystem::path sub = pcaps.path() / "a";  // du -k's first line would be this one
    std::filesystem::create_directories(sub);
    InitializeIds(pcaps);
    ASSERT_TRUE(AlarmMgrRegistry::GetAlarmMgr(kIdsFeatureId));
    auto& reporter = IdsPollAlarm::IdsAlarmReporter::GetInstance();
    const std::string host = reporter.EntityId();

    // IDS off: every poll clears the three without measuring.
    ASSERT_TRUE(EventSourceControl::Poll("ctxteng_ids_poll") && EventSourceControl::WaitIdle());
    for (uint16_t type : {55, 63, 77}) {
        const Seen seen = InstanceOf(type, host);
        ASSERT_TRUE(seen.found) << type;
        EXPECT_FALSE(seen.active);
        EXPECT_EQ(seen.context.find("{\"entity_id\": \"00000000-0000-0000-0000-000000000001\", "
                                    "\"transport_node_name\": \""),
                  0u)
            << seen.context;
    }
    EXPECT_FALSE(log_.Has({"IdsAlarmReporter: IDPS check pcap dir"}));

    EnableIds();
    {
        std::ofstream big(sub / "capture.pcap", std::ios::binary);
        const std::string block(1 << 20, 'p');
        for (int i = 0; i < 32; ++i) big << block;
    }
    ASSERT_TRUE(EventSourceControl::Poll("ctxteng_ids_poll") && EventSourceControl::WaitIdle());
    EXPECT_TRUE(InstanceOf(77, host).active) << log_.All();
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX775\"", "IdsAlarmReporter: pcap directory is full, size:"}));
    ASSERT_TRUE(EventSourceControl::Poll("ctxteng_ids_poll") && EventSourceControl::WaitIdle());
    EXPECT_EQ(log_.Count("Successful to raise ids pcap partition full alarm"), 1u);
    EXPECT_FALSE(InstanceOf(55, host).active);  // the connector saw no growth

    // Disabled by the library: reported no more, the last state stays.
    EventSourceControl::Configure(kIdsFeatureId, 77, true, 0);
    ASSERT_TRUE(EventSourceControl::WaitIdle());
    std::filesystem::remove(sub / "capture.pcap");
    ASSERT_TRUE(EventSourceControl::Poll("ctxteng_ids_poll") && EventSourceControl::WaitIdle());
    EXPECT_TRUE(log_.Has({"IdsAlarmReporter: host pcap partition alarm is disabled, skip reporting."}));
    EXPECT_TRUE(InstanceOf(77, host).active);
    EventSourceControl::Configure(kIdsFeatureId, 77, false, 0);
    ASSERT_TRUE(EventSourceControl::WaitIdle());
    ASSERT_TRUE(EventSourceControl::Poll("ctxteng_ids_poll") && EventSourceControl::WaitIdle());
    EXPECT_FALSE(InstanceOf(77, host).active);

    // An event type the reporter does not poll is ignored.
    const uint64_t samples = EventSourceControl::SampleCount();
    const uint16_t other[] = {99};
    reporter.OnPoll(other, 1);
    reporter.OnPoll(nullptr, 3);
    EXPECT_EQ(EventSourceControl::SampleCount(), samples);

    // Disabling IDS resets the manager's alarms.
    Ids::GetInstance().HandleSecurityFeatureToggle(
        test::Update(test::db::SECURITY_FEATURE_TOGGLE, test::Toggle(1, {{4, 0}}), 7));
    EXPECT_TRUE(log_.Has({"AlarmMgr: Reset Alarms succeeded event id: 13"}));
    Ids::GetInstance().Shutdown();
    EXPECT_EQ(AlarmMgrRegistry::GetAlarmMgr(kIdsFeatureId), nullptr);
}

// ---- Host commands that the stop cuts short --------------------------------------------------

// A program of the test's own, first on PATH, as the probes find it, for the tool's life: PATH
// is what it was once the tool goes.
class OwnTool {
  public:
    OwnTool(const std::string& name, const std::string& script) {
        const std::string path = dir_.Write(name, "#!/bin/sh\n" + script + "\n");
        chmod(path.c_str(), 0755);
        const char* path0 = std::getenv("PATH");
        hadPath_ = path0 != nullptr;
        savedPath_ = hadPath_ ? path0 : "";
        setenv("PATH", (dir_.path().string() + ":" + savedPath_).c_str(), 1);
    }
    ~OwnTool() {
        if (hadPath_) {
            setenv("PATH", savedPath_.c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }
    OwnTool(const OwnTool&) = delete;
    OwnTool& operator=(const OwnTool&) = delete;
    std::string Path(const std::string& name) const { return dir_.Path(name); }

  private:
    zem::test_support::TempDir dir_{"alarm-tool"};
    bool hadPath_ = false;
    std::string savedPath_;
};

// The manager's stop while a sampler's host command hangs: the command is killed at the stop, not
// waited for until its time-out, and no later sampler of the pass runs.
TEST_F(AlarmTest, TheStopEndsTheHostCommandOfASamplingPass) {
    EnableIds();
    tools_.Set("trosh.stall", "");
    AlarmEventCfg memory = GetEventCfgMap().at(15);
    memory.sampleInterval = [](uint32_t) { return 0; };
    AlarmCfgTable table;
    table.emplace(15, memory);
    std::atomic<int> laterSamples{0};
    AlarmEventCfg later = memory;
    later.eventTypeId = 16;
    later.sampler = [&laterSamples](const std::string&, bool& record) {
        record = true;
        ++laterSamples;
        return 0u;
    };
    table.emplace(16, later);
    auto mgr = Manager(table);
    mgr->AddEntity(kNilEntity, 0);  // the thread's passes now ask trosh for the group id
    ASSERT_TRUE(Eventually([&] { return ToolCalls("trosh") > 0; }));
    mgr->Stop();
    EXPECT_FALSE(mgr->HasThread());
    EXPECT_TRUE(log_.Has({"Command [trosh -e set /sched/groupPathNameToID", "] stopped after"}))
        << log_.All();
    EXPECT_FALSE(log_.Has({"Command [trosh", "timed out"}));
    EXPECT_EQ(laterSamples.load(), 0);
    EXPECT_TRUE(log_.Has({"sampling pass ends at the stop"}));
}

// The process listing is read as a stream and never kept whole: a listing far past the cap is
// read to its end (the tool leaves its marker) and its answer is whole; only one line longer than
// the cap is cut, with one WARNING.
TEST_F(AlarmTest, TheWholeProcessListIsReadHoweverLongItIs) {
    EnableIds();
    AddRule();
    struct Case {
        const char* name;
        std::string tail;  // what the listing holds after its 6 MB of other processes
        bool oneLine;      // the 6 MB are one line
        uint32_t sample;   // 1: the engine is down
        size_t warnings;
    };
    const Case cases[] = {
        {"the engine last", "\n/usr/sbin/zem-idps --socket s\n", false, 0, 0},
        {"no engine", "\nbash\n", false, 1, 0},
        {"one line past the cap", "\nzem-idps\n", true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        zem::test_support::TempDir marks("alarm-ps");
        const std::string marker = marks.Path("ran-to-its-end");
        OwnTool ps("ps", zem::test_support::FloodThenMarkText(marker, 6000000, "", c.tail, 0, c.oneLine));
        bool record = false;
        EXPECT_EQ(IdpsAlarm::SampleProcessDown(kNilEntity, record), c.sample);
        EXPECT_TRUE(std::filesystem::exists(marker));
        EXPECT_FALSE(log_.Has({"errorCode=\"CTX774\""})) << log_.All();
        EXPECT_EQ(log_.Has({"idps process is DOWN"}), c.sample == 1);
        EXPECT_EQ(log_.Count("past its output cap"), c.warnings);
    }
}

// The capture directory's size is taken on the monitoring library's thread, which the exit joins:
// the agent's shutdown kills a du that hangs.
TEST_F(AlarmTest, TheShutdownEndsAHangingSizeOfTheCaptureDirectory) {
    OwnTool du("du", ": > \"$(dirname \"$0\")/started\"; exec sleep 60");
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
    bool full = true;
    std::thread poll([&] { full = IdsPollAlarm::IdsAlarmReporter::GetInstance().IsPcapDirFull(); });
    const bool started = Eventually([&] { return std::filesystem::exists(du.Path("started")); });
    Util::CloseShutdownPipe();
    poll.join();
    ASSERT_TRUE(started);
    EXPECT_FALSE(full);
    EXPECT_TRUE(log_.Has({"Command [du -s -k --", "] stopped after"})) << log_.All();
    Util::OpenShutdownPipe();
}

}  // namespace
}  // namespace Ctxt::Alarm
