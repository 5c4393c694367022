// SmartNICManager against the database simulator, the real management-API helper
// (zemaLumo.py), the switch library stand-in and the SmartNIC utility's tables: records and
// their type-219 objects, VDB answers, DPU failover (directly, by the CLI and by host-daemon op
// 12), the backing-map file across a restart, and the failover-state property.
#include "app/zema/ulvo/smartnic_manager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <boost/intrusive_ptr.hpp>

#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_cli.h"
#include "app/zema/ulvo/host_config_apply_slots.h"
#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/ops_manager.h"
#include "app/zema/ulvo/smartnic_wiring.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "framework/workgroup/framework_work_group.h"
#include "platform/metrics/metric_registry.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/local_db.h"
#include "tests/fixtures/lorx_switch.h"
#include "tests/fixtures/planted_link.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/ulvo_link.h"

namespace zem::zema {
namespace {

namespace db = tarvex::zem::tarndb;
using test_support::Eventually;
using Info = SmartNICManager::HostSwitchSmartNICInfo;

// Switch ids of the host daemon's form (they have a VDB name) and one of the lorx model's.
const std::string kDvsA = "50 0e 2a 1b 3c 4d 5e 6f-70 81 92 a3 b4 c5 d6 e7";
const std::string kDvsB = "50 0e 2a 1b 3c 4d 5e 6f-70 81 92 a3 b4 c5 d6 e8";
// The same sixteen bytes as kDvsA, regrouped in uuid form; the VDB of that switch goes by this
// name.
const std::string kVdbNameA = "500e2a1b-3c4d-5e6f-7081-92a3b4c5d6e7";
const std::string kDvsLorx = "dvs-lorx-1";
// SmartNIC ids (the management plane's) and host-OS DPU ids.
const std::string kSnActive = "11111111-2222-3333-4444-555555555555";
const std::string kSnStandby = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kUlvoActive = "01010101-0202-0303-0404-050505050505";
const std::string kUlvoStandby = "0a0a0a0a-0b0b-0c0c-0d0d-0e0e0e0e0e0e";

// Builds the helper's JSON state with the map from SmartNIC ids to host-OS DPU ids. The extra text
// is placed inside the same object, so it has to be complete members without outer braces, such as
// a "command_faults" list.
std::string HelperState(const std::string& extra = "") {
    std::string s = "{\"snic_ulvo_ids\": {\"" + kSnActive + "\": \"" + kUlvoActive + "\", \"" + kSnStandby +
                    "\": \"" + kUlvoStandby + "\"}";
    if (!extra.empty()) s += ", " + extra;
    return s + "}";
}

// Surrounds the process-wide manager with a simulated database, a real helper process and a
// SmartNIC table, all fresh for each test. SetUp puts the dependencies in place before it resets
// the manager. A reset keeps both the dependencies and the instance pointer usable, which is how
// tests imitate a restart: they reset and go on with the same manager.
class SmartNICManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(world.Start(true));
        world.HelperState(HelperState());
        SNUtilControl::Reset();
        SNUtilControl::SetNodePersona(SNUtil::kPersonaHostWithSmartNICs);
        // Each SmartNIC has three names: the management plane's id, the host-OS DPU id and the
        // form used in the switch's failover property. The tests need all three to follow a DPU
        // from one side to the other.
        SNUtilControl::SetSmartNICs({{kSnActive, "10.0.0.1", kUlvoActive, "dvs-form-active"},
                                     {kSnStandby, "10.0.0.2", kUlvoStandby, "dvs-form-standby"}});
        SmartNICManager::Init();
        SmartNICManager::Dependencies deps;
        // The property getter is looked up by name in the library that OpsManager has loaded, so
        // the manager reads the property from the same switch model that the lorx controls change.
        deps.hostPropGet = reinterpret_cast<SmartNICManager::Dependencies::HostPropGet>(
            dlsym(OpsManager::LibraryHandle(), "DVSBRAK_HostPropGet"));
        ASSERT_NE(deps.hostPropGet, nullptr);
        // This callback refers to the fixture, so TearDown replaces the dependencies while the
        // fixture still exists.
        deps.invokeCommand = [this](const std::string& command, const std::string& expected,
                                    std::string& reply) {
            return world.lumo->InvokeCommand(command, expected, reply);
        };
        auto client = world.db.client();
        // The client is captured by value, so the callback shares its ownership and hands it out
        // as the interface type.
        deps.tarnDbClient = [client] { return boost::shared_ptr<tarndb::TarnDbClientInterface>(client); };
        deps.backingFilePath = world.dir.Path("hs_backing_msgs.bin");
        SmartNICManager::SetDependencies(deps);
        SmartNICManager::ResetForTest();
        manager = SmartNICManager::GetInstance();
    }
    // The manager is reset first, then loses its callbacks, and only afterwards do the members
    // behind those callbacks go away.
    void TearDown() override {
        SmartNICManager::ResetForTest();
        SmartNICManager::SetDependencies({});
        SNUtilControl::Reset();
    }

    // The stored type-219 records, by switch id.
    std::map<std::string, db::HostSwitchSmartnicBackingMsg> Stored() const {
        // The records are read from the simulator and not from the manager, so they show what
        // really reached the database. Values that do not parse are left out, and two records of
        // one switch would show as one.
        std::map<std::string, db::HostSwitchSmartnicBackingMsg> out;
        for (const db::TypedObjectMsg& o : world.db.sim->Objects(1, 219)) {
            db::HostSwitchSmartnicBackingMsg m;
            if (m.ParseFromString(o.value())) out[m.dvs_id()] = m;
        }
        return out;
    }
    // The VDB id arrives by a callback and the record is written after it, so both are waited for:
    // the id in the manager and the record in the database.
    bool WaitVdb(const std::string& dvsId) {
        return Eventually([&] {
            Info info;
            return manager->GetHostSwitchSmartNICInfo(dvsId, info) && info.vdbId != 0 &&
                   Stored().count(dvsId) == 1;
        });
    }
    // An HA switch with its VDB and record in place, enabled on its DPU.
    void OffloadHa(const std::string& dvsId) {
        // This is the common start of the failover tests: kSnActive active, kSnStandby standby. A
        // failed assertion returns from this helper only, and a caller that must stop as well has
        // to check for it.
        manager->UpdateHostSwitchSmartNICInfo(dvsId, kSnActive, kSnStandby, true);
        manager->UpdateDvsEnabledStatus(dvsId, true);
        ASSERT_TRUE(WaitVdb(dvsId));
    }
    std::vector<std::string> HelperCommands(const std::string& name) const {
        std::vector<std::string> out;
        // Picks the helper's log lines for one command. The prefix "request 10 " is eleven
        // characters long, so substr(11) leaves the command itself with its arguments.
        std::ifstream in(world.dir.Path("lumo.log"));
        for (std::string line; std::getline(in, line);)
            if (line.find("request 10 " + name) == 0) out.push_back(line.substr(11));
        return out;
    }

    // Members are built in this order and destroyed in reverse, so the switch binding outlives the
    // world that is started on top of it. The manager pointer is not owned.
    test_support::LorxBinding lorx;
    test_support::LocalDbWorld world;
    SmartNICManager* manager = nullptr;
};

TEST(FailoverStateTest, LayoutIsCheckedBeforeTheActiveEntryIsRead) {
    struct Case {
        const char* name;
        std::string data;
        std::string active;
        std::string why;
    };
    // Builds a property value: one byte with the number of actives, one with the number of
    // standbys, then 128 bytes for each entry, with the first name at offset 2. The number of
    // entries is given apart from the two counts, so a case can announce more than it holds.
    auto with = [](uint8_t a, uint8_t s, size_t entries, const std::string& first) {
        std::string d{static_cast<char>(a), static_cast<char>(s)};
        d += std::string(128 * entries, '\0');
        if (entries > 0) d.replace(2, first.size(), first);
        return d;
    };
    // The checks run in order: at least the two count bytes, then a length that fits the counts
    // exactly, then at least one active. One active and one standby need 2 + 2 * 128 = 258 bytes,
    // so 130 bytes are refused; with 0 and 1 the 130 bytes fit and the lack of an active is
    // reported. A name that fills all 128 bytes has no terminator and has to be read by its bound.
    const std::vector<Case> cases = {
        {"one active", with(1, 0, 1, "dpu-x"), "dpu-x", ""},
        {"active and standby", with(1, 1, 2, "dpu-y"), "dpu-y", ""},
        {"two entries announced, one present", with(1, 1, 1, "dpu-z"), "", "incorrect result length"},
        {"no active", with(0, 1, 1, "dpu-s"), "", "no Active DPU"},
        {"one byte", std::string(1, '\1'), "", "incorrect result size"},
        {"empty", "", "", "incorrect result size"},
        {"trailing byte", with(1, 0, 1, "dpu-x") + "!", "", "incorrect result length"},
        {"entry without terminator", with(1, 0, 1, std::string(128, 'q')), std::string(128, 'q'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(
            ParseFailoverStateActive(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), why),
            c.active);
        EXPECT_EQ(why, c.why);
    }
    // The builder gives the layout that the parser reads: actives come first, so the standby's
    // name starts at 2 + 128 = 130.
    EXPECT_EQ(BuildFailoverState({"a"}, {"b"}), with(1, 1, 2, "a").replace(130, 1, "b"));
}

TEST(UuidMsgTest, TextRoundTripsLowercaseAndJunkGivesZeros) {
    db::UuidMsg m;
    UuidTextToMsg("AABBCCDD-EEFF-0011-2233-445566778899", m);
    // The first sixteen hex digits go into left and the other sixteen into right, in the order of
    // the text.
    EXPECT_EQ(m.left(), 0xaabbccddeeff0011ULL);
    EXPECT_EQ(m.right(), 0x2233445566778899ULL);
    EXPECT_EQ(UuidMsgToText(m), "aabbccdd-eeff-0011-2233-445566778899");
    // The junk covers empty text, free text, one digit too few and a letter in a dash's place.
    for (const char* junk :
         {"", "not-a-uuid", "aabbccdd-eeff-0011-2233-44556677889", "aabbccddxeeff-0011-2233-4455667788"}) {
        db::UuidMsg z;
        UuidTextToMsg(junk, z);
        // Both halves are set even for junk, so the message holds the zero uuid and does not look
        // like one that was never filled in.
        EXPECT_TRUE(z.has_left() && z.has_right());
        EXPECT_EQ(z.left() | z.right(), 0u) << junk;
    }
}

TEST_F(SmartNICManagerTest, CurrentActiveComesFromTheSwitchPropertyThroughBothIdMaps) {
    ASSERT_TRUE(lorx.control().AddSwitch(kDvsLorx));
    // The property names the configured standby as the active one, as after an earlier failover.
    // It is set before the update, because the update reads it.
    ASSERT_TRUE(lorx.control().SetFailoverState(kDvsLorx, "dvs-form-standby", {"dvs-form-active"}));
    manager->UpdateHostSwitchSmartNICInfo(kDvsLorx, kSnActive, kSnStandby, true);
    Info info;
    ASSERT_TRUE(manager->GetHostSwitchSmartNICInfo(kDvsLorx, info));
    EXPECT_EQ(info.activeSnicId, kSnActive);
    // The name in the property leads to the host-OS DPU id through the SmartNIC table, and from
    // there to the management plane's id through the helper's map. The configured active keeps its
    // value; only the current one follows the switch.
    EXPECT_EQ(info.currentActiveSnicId, kSnStandby);
    // The map is keyed by the host-OS DPU id and gives the management plane's id, the reverse of
    // the helper's JSON.
    EXPECT_EQ(manager->SnIdMapCopy(),
              (std::map<std::string, std::string>{{kUlvoActive, kSnActive}, {kUlvoStandby, kSnStandby}}));

    // A property that does not parse leaves the configured active in place.
    ASSERT_TRUE(lorx.control().SetFailoverState(kDvsLorx, ""));
    test_support::SyslogCapture log;
    // The marker shows that the output argument is not written at all when no active is found.
    std::string current = "untouched";
    manager->RetrieveCurrentActiveSmartNICLocked(kDvsLorx, current);
    EXPECT_EQ(current, "untouched");
    EXPECT_TRUE(log.Has({"no Active DPU"}));
}

TEST_F(SmartNICManagerTest, RecordsFollowTheirVdbAndAreDeletedWhenTheSwitchLeaves) {
    test_support::SyslogCapture log;
    manager->UpdateHostSwitchSmartNICInfo(kDvsA, kSnActive, "", true);
    ASSERT_TRUE(WaitVdb(kDvsA));
    db::HostSwitchSmartnicBackingMsg stored = Stored()[kDvsA];
    EXPECT_EQ(UuidMsgToText(stored.active_snic_id()), kSnActive);
    EXPECT_FALSE(stored.has_stby_snic_id());  // no standby stays absent
    // One update asked for one VDB; the counts below build on this.
    EXPECT_EQ(world.db.sim->CallCount("CreateVDb"), 1u);

    // Unchanged ids while not yet enabled on the DPU ask again; once enabled, they do not.
    manager->UpdateHostSwitchSmartNICInfo(kDvsA, kSnActive, "", true);
    ASSERT_TRUE(world.db.sim->WaitForCalls("CreateVDb", 2, test_support::kBoundedWait));
    // With the switch enabled, the next update of kDvsA adds no request, so the third CreateVDb is
    // kDvsB's: 1 + 1 + 0 + 1 = 3.
    manager->UpdateDvsEnabledStatus(kDvsA, true);
    manager->UpdateHostSwitchSmartNICInfo(kDvsA, kSnActive, "", true);
    manager->UpdateHostSwitchSmartNICInfo(kDvsB, kSnStandby, "", true);
    ASSERT_TRUE(WaitVdb(kDvsB));
    EXPECT_EQ(world.db.sim->CallCount("CreateVDb"), 3u);

    std::map<std::string, std::vector<std::string>> enabled;
    ASSERT_TRUE(manager->GetSNToEnabledDVSListMap(enabled));
    // Only enabled switches are listed: kDvsB has a record and a VDB but was never enabled, so its
    // SmartNIC does not appear.
    EXPECT_EQ(enabled, (std::map<std::string, std::vector<std::string>>{{kSnActive, {kDvsA}}}));

    // False as the last argument means that the switch is no longer offloaded, and the ids are not
    // needed then. The manager forgets it at once, while the stored record goes a little later and
    // has to be waited for.
    manager->UpdateHostSwitchSmartNICInfo(kDvsA, "", "", false);
    Info info;
    EXPECT_FALSE(manager->GetHostSwitchSmartNICInfo(kDvsA, info));
    ASSERT_TRUE(Eventually([&] { return Stored().count(kDvsA) == 0; }));
    // kDvsA was the only switch using this SmartNIC, so the id mapping goes with it.
    EXPECT_EQ(manager->SnIdMapCopy().count(kUlvoActive), 0u);

    // Unknown and disabled: a warning, nothing written.
    const size_t modifies = world.db.sim->CallCount("Modify");
    manager->UpdateHostSwitchSmartNICInfo("unknown-dvs", kSnActive, "", false);
    EXPECT_TRUE(log.Has({"[SmartNICManager] Did not find info for dvsId [unknown-dvs]"}));
    EXPECT_EQ(world.db.sim->CallCount("Modify"), modifies);
}

TEST_F(SmartNICManagerTest, VdbThatExistsIsLookedUpOnceAndAnEmptyLookupIsRefused) {
    auto client = world.db.client();
    std::atomic<unsigned> existing{0};
    // The VDB is first made under kDvsA's name by the test itself, so there is an id to be found
    // when the manager's own creation is refused.
    client->CreateVDb(kVdbNameA, [&](unsigned id, const rpc::Status&) { existing = id; });
    ASSERT_TRUE(Eventually([&] { return existing.load() != 0; }));
    // The next CreateVDb fails as already existing, which sends the manager to GetVDbId. The two
    // ids compared below show that it took over the VDB that was there.
    ASSERT_TRUE(world.db.sim->faults().Fail("CreateVDb", 4, "exists", 1));
    manager->UpdateHostSwitchSmartNICInfo(kDvsA, kSnActive, kSnStandby, true);
    ASSERT_TRUE(WaitVdb(kDvsA));
    EXPECT_EQ(world.db.sim->CallCount("GetVDbId"), 1u);
    Info info;
    ASSERT_TRUE(manager->GetHostSwitchSmartNICInfo(kDvsA, info));
    EXPECT_EQ(info.vdbId, existing.load());
    EXPECT_EQ(Stored()[kDvsA].vdb_id(), existing.load());

    test_support::SyslogCapture log;
    // A lookup may succeed and still carry no id; the callback reports that instead of taking an
    // id from an empty answer.
    manager->GetVdbIdCB(kDvsA, {}, rpc::Status::Ok());
    EXPECT_TRUE(log.Has({"GetVdbIdCB got no VDb id"}));
    // An answer can arrive after its switch has left; the callback then finds no record and only
    // logs.
    manager->VdbUpdateCB("gone-dvs", true, 7, rpc::Status::Ok());
    EXPECT_TRUE(log.Has({"Could not find dvsId [gone-dvs] in VDB create callback"}));
}

TEST_F(SmartNICManagerTest, FailoverShowsInProgressInTheDatabaseThenMovesTheCurrentActive) {
    OffloadHa(kDvsA);
    // The helper holds its first failover command back for one second, which keeps the in-progress
    // state in the database long enough to be seen.
    world.HelperState(HelperState(
        "\"command_faults\": [{\"name\": \"ApplyDPUFailoverOnDvs\", \"call\": 1, \"action\": \"delay\", "
        "\"seconds\": 1}]"));
    std::string error;
    std::atomic<bool> done{false};
    std::atomic<bool> ok{false};
    // The failover blocks until the helper has answered, so it runs on its own thread while the
    // test watches the database.
    std::thread failover([&] {
        ok = manager->ProcessFailOverEvent(kDvsA, kUlvoActive, kUlvoStandby, "linkDown", "op-7", error);
        done = true;
    });
    // The result is kept and checked after the join: an assertion that returned earlier would
    // destroy a joinable thread and end the process.
    const bool seenInProgress = Eventually([&] {
        auto s = Stored();
        return s.count(kDvsA) && s[kDvsA].failover_in_progress() &&
               s[kDvsA].failure_reason() == db::HostSwitchSmartnicBackingMsg::FAILURE_REASON_LINK_DOWN;
    });
    failover.join();
    EXPECT_TRUE(seenInProgress);
    ASSERT_TRUE(ok) << error;
    // The command carries the switch, the new active DPU, the reason and the operation id,
    // separated by bars. The failed DPU is not sent.
    EXPECT_EQ(HelperCommands("ApplyDPUFailoverOnDvs"),
              (std::vector<std::string>{"ApplyDPUFailoverOnDvs(" + kDvsA + "|" + kUlvoStandby +
                                        "|linkDown|op-7)"}));
    // The last write clears the flag, removes the reason altogether and moves the current active,
    // and all three have to be seen in one record.
    ASSERT_TRUE(Eventually([&] {
        auto s = Stored();
        return !s[kDvsA].failover_in_progress() && !s[kDvsA].has_failure_reason() &&
               UuidMsgToText(s[kDvsA].current_active_snic_id()) == kSnStandby;
    }));
    Info info;
    ASSERT_TRUE(manager->GetHostSwitchSmartNICInfo(kDvsA, info));
    EXPECT_EQ(info.currentActiveSnicId, kSnStandby);
    // A failover moves only the current active; the configured pair stays as the management plane
    // gave it.
    EXPECT_EQ(info.activeSnicId, kSnActive);
    EXPECT_FALSE(info.failoverInProgress);

    // The backing file carries the new active DPU into the next start (a new process here).
    SmartNICManager::ResetForTest();
    // The reset emptied the manager, so these ids can come only from the file that the failover
    // wrote. True marks this as the first read of a start.
    ASSERT_TRUE(manager->ReadHostSwitchSmartNICBackingMap(true));
    ASSERT_TRUE(manager->GetHostSwitchSmartNICInfo(kDvsA, info));
    EXPECT_EQ(info.currentActiveSnicId, kSnStandby);
    EXPECT_EQ(info.activeSnicId, kSnActive);
    EXPECT_EQ(info.stbySnicId, kSnStandby);

    // Back to where it already is: performed all the same; an unknown reason is stored without one.
    test_support::SyslogCapture log;
    // The standby is already the current active at this point. The failover still succeeds, and a
    // reason it does not know is logged without refusing the operation.
    ASSERT_TRUE(manager->ProcessFailOverEvent(kDvsA, kUlvoActive, kUlvoStandby, "weather", "op-8", error));
    EXPECT_TRUE(log.Has({"Perform failover while in desired state"}));
    EXPECT_TRUE(log.Has({"[SmartNICManager]: failure reason unknown"}));
}

TEST_F(SmartNICManagerTest, FailedHelperClearsTheFlagAndReportsItsReply) {
    OffloadHa(kDvsA);
    // The first failover command fails with a reply text; the reply has to reach the caller behind
    // the manager's own prefix, with no space after the colon.
    world.HelperState(HelperState(
        "\"command_faults\": [{\"name\": \"ApplyDPUFailoverOnDvs\", \"call\": 1, \"action\": \"fail\", "
        "\"reply\": \"dpu busy\"}]"));
    std::string error;
    EXPECT_FALSE(manager->ProcessFailOverEvent(kDvsA, kUlvoActive, kUlvoStandby, "crash", "op-9", error));
    EXPECT_EQ(error, "Failed to apply failover:dpu busy");
    Info info;
    ASSERT_TRUE(manager->GetHostSwitchSmartNICInfo(kDvsA, info));
    EXPECT_FALSE(info.failoverInProgress);
    EXPECT_EQ(info.currentActiveSnicId, kSnActive);
    // The flag was stored before the helper was asked, so the failure has to write the record
    // again, or the database would go on showing a failover.
    ASSERT_TRUE(Eventually([&] { return !Stored()[kDvsA].failover_in_progress(); }));
    // Nothing moved: the backing file is not written.
    EXPECT_FALSE(std::filesystem::exists(world.dir.Path("hs_backing_msgs.bin")));
}

TEST_F(SmartNICManagerTest, RefusedFailoversChangeNothingAndSendNoCommand) {
    OffloadHa(kDvsA);
    // kDvsB has an active SmartNIC and no standby, for the case that needs such a switch.
    manager->UpdateHostSwitchSmartNICInfo(kDvsB, kSnActive, "", true);
    ASSERT_TRUE(WaitVdb(kDvsB));
    struct Case {
        std::string dvs, failed, active, reason, opId, error;
    };
    // The helper's command has the form name(a|b|c), so a bar or a parenthesis within an argument
    // would change how it is split. Such characters are refused in the reason, the DPU id and the
    // operation id alike. The other rows are empty ids, an unknown switch, a DPU without a mapping
    // and a switch without a standby.
    const std::vector<Case> cases = {
        {kDvsA, "", kUlvoStandby, "crash", "o", "Received invalid input"},
        {kDvsA, kUlvoActive, "", "crash", "o", "Received invalid input"},
        {"", kUlvoActive, kUlvoStandby, "crash", "o", "Received invalid input"},
        {"nope", kUlvoActive, kUlvoStandby, "crash", "o", "Failed to GetHostSwitchSmartNICInfo on DVS :nope"},
        {kDvsA, kUlvoActive, "unmapped-dpu", "crash", "o", "Failed to get new active DPU ZEM SNID"},
        {kDvsB, kUlvoActive, kUlvoStandby, "crash", "o", "Standby DPU is not configured"},
        {kDvsA, kUlvoActive, kUlvoStandby, "crash|x", "o", "Received invalid input"},
        {kDvsA, kUlvoActive, kUlvoStandby + ")", "crash", "o", "Received invalid input"},
        {kDvsA, kUlvoActive, kUlvoStandby, "crash", "o(1", "Received invalid input"},
    };
    // Counted once both switches have their records. An unchanged count at the end shows that no
    // refused request wrote the in-progress flag first.
    const size_t modifies = world.db.sim->CallCount("Modify");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dvs + "/" + c.active + "/" + c.reason + "/" + c.opId);
        std::string error;
        EXPECT_FALSE(manager->ProcessFailOverEvent(c.dvs, c.failed, c.active, c.reason, c.opId, error));
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(world.db.sim->CallCount("Modify"), modifies);
    EXPECT_TRUE(HelperCommands("ApplyDPUFailoverOnDvs").empty());
}

TEST_F(SmartNICManagerTest, BackingFileBringsIdsAndMappingsBackAfterARestart) {
    manager->UpdateHostSwitchSmartNICInfo(kDvsA, kSnActive, kSnStandby, true);
    manager->UpdateHostSwitchSmartNICInfo(kDvsB, kSnStandby, "", true);
    ASSERT_TRUE(WaitVdb(kDvsA) && WaitVdb(kDvsB));
    manager->GetUlvoSNIDFromSNID("CCCCCCCC-0000-0000-0000-000000000001");  // unmapped: no entry
    // A link another user planted in the file's place is refused, never written through; root's
    // own link there (the host keeping the file elsewhere) is written through and read back.
    const std::string victim = world.dir.Write("victim", "not a backing list");
    // Clears the place for the link; nothing happens if no file is there.
    std::filesystem::remove(world.dir.Path("hs_backing_msgs.bin"));
    ASSERT_TRUE(test_support::PlantLink(victim, world.dir.Path("hs_backing_msgs.bin")));
    std::string why;
    EXPECT_FALSE(manager->PersistHostSwitchSmartNICBackingMap(&why));
    // The answer names the file and what refused it.
    EXPECT_EQ(why, "smartnic backing file [" + world.dir.Path("hs_backing_msgs.bin") +
                       "]: " + world.dir.Path("hs_backing_msgs.bin") + " is a link of another user");
    // The target still holds its text, so the refusal came before anything was opened for writing
    // through the link.
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a backing list");
    std::filesystem::remove(world.dir.Path("hs_backing_msgs.bin"));
    // The link's target does not exist yet. The write has to create it and leave the link in
    // place, so replacing the link by a new file would fail the check below.
    std::filesystem::create_symlink(world.dir.Path("kept.bin"), world.dir.Path("hs_backing_msgs.bin"));
    ASSERT_TRUE(manager->PersistHostSwitchSmartNICBackingMap());
    EXPECT_TRUE(std::filesystem::is_symlink(world.dir.Path("hs_backing_msgs.bin")));
    EXPECT_TRUE(std::filesystem::exists(world.dir.Path("kept.bin")));
    // The copies are taken before the reset, as the reset empties the maps they are compared with.
    const auto before = manager->HostSwitchInfoMapCopy();
    const auto mappings = manager->SnIdMapCopy();
    ASSERT_EQ(mappings.size(), 2u);

    SmartNICManager::ResetForTest();  // a new process
    ASSERT_TRUE(manager->ReadHostSwitchSmartNICBackingMap(true));
    const auto after = manager->HostSwitchInfoMapCopy();
    ASSERT_EQ(after.size(), 2u);
    for (const auto& [id, info] : before) {
        SCOPED_TRACE(id);
        const Info& back = after.at(id);
        EXPECT_EQ(back.activeSnicId, info.activeSnicId);
        EXPECT_EQ(back.stbySnicId, info.stbySnicId);  // kDvsB: still no standby
        EXPECT_EQ(back.currentActiveSnicId, info.currentActiveSnicId);
        // The VDB id and the enabled state belong to the running process and are not brought back
        // from the file: they start again as 0 and false.
        EXPECT_EQ(back.vdbId, 0u);
        EXPECT_FALSE(back.zemEnabled);
    }
    // The mappings come back from the file as well, exactly the two of before; the id looked up
    // without a mapping left nothing behind.
    EXPECT_EQ(manager->SnIdMapCopy(), mappings);

    // Read once: a second first read does not look at the file.
    std::ofstream(world.dir.Path("hs_backing_msgs.bin"), std::ios::trunc) << "junk";
    // The file now holds junk, and the call succeeds only because the first read was already done.
    EXPECT_TRUE(manager->ReadHostSwitchSmartNICBackingMap(true));
    // A later read of a broken file fails and keeps the state.
    test_support::SyslogCapture log;
    // False asks for a real read, which fails on the junk; both records stay because the state is
    // not touched until the file has been understood.
    EXPECT_FALSE(manager->ReadHostSwitchSmartNICBackingMap(false));
    EXPECT_TRUE(log.Has({"Failed to read smartnic backing info file."}));
    EXPECT_EQ(manager->HostSwitchInfoMapCopy().size(), 2u);
}

TEST_F(SmartNICManagerTest, FirstStartWithoutAFileLoadsNothingButAnUnreadableFileStopsTheStart) {
    manager->UpdateHostSwitchSmartNICInfo(kDvsA, kSnActive, "", true);
    // The first read sets the state to what the file holds. With no file that is nothing, so even
    // the record made just before is gone.
    EXPECT_TRUE(manager->ReadHostSwitchSmartNICBackingMap(true));  // no file yet
    EXPECT_TRUE(manager->HostSwitchInfoMapCopy().empty());
    // A missing file counts as read, and a further first read has nothing left to do.
    EXPECT_TRUE(manager->BackingRead());

    SmartNICManager::ResetForTest();
    EXPECT_FALSE(manager->ReadHostSwitchSmartNICBackingMap(false));            // a later read needs the file
    // A directory of that name exists but cannot be read as a file, which tells this case from a
    // missing file.
    std::filesystem::create_directory(world.dir.Path("hs_backing_msgs.bin"));  // there, but unreadable
    test_support::SyslogCapture log;
    EXPECT_FALSE(manager->ReadHostSwitchSmartNICBackingMap(true));
    // The failed read is not remembered as done, so a later attempt looks at the file again.
    EXPECT_FALSE(manager->BackingRead());
}

TEST_F(SmartNICManagerTest, OlderFilesZeroStandbyAndAbsentFieldsReadBackSoundly) {
    // The list is written field by field, without going through the manager, so it can hold what
    // the manager would not write itself: a zero standby, a record without a switch id and half a
    // mapping.
    db::HostSwitchSmartnicBackingListMsg list;
    db::HostSwitchSmartnicBackingMsg* b = list.add_backings();
    b->set_dvs_id(kDvsA);
    UuidTextToMsg(kSnActive, *b->mutable_active_snic_id());
    UuidTextToMsg("", *b->mutable_stby_snic_id());  // the zero uuid
    list.add_backings();                            // no switch id: skipped
    db::SmartnicIdMappingMsg* half = list.add_id_mappings();
    UuidTextToMsg(kUlvoActive, *half->mutable_ulvo_snic_id());  // no SmartNIC id: skipped
    std::ofstream(world.dir.Path("hs_backing_msgs.bin"), std::ios::binary) << list.SerializeAsString();

    ASSERT_TRUE(manager->ReadHostSwitchSmartNICBackingMap(true));
    const auto map = manager->HostSwitchInfoMapCopy();
    ASSERT_EQ(map.size(), 1u);
    // The zero uuid is read as no standby; taken literally, it would look like a configured
    // SmartNIC.
    EXPECT_EQ(map.at(kDvsA).stbySnicId, "");
    // The file has no current active for this switch, so the configured active is used.
    EXPECT_EQ(map.at(kDvsA).currentActiveSnicId, kSnActive);
    EXPECT_TRUE(manager->SnIdMapCopy().empty());
    std::string error;
    // A record read back without a standby still refuses a failover.
    EXPECT_FALSE(manager->ProcessFailOverEvent(kDvsA, kUlvoActive, kUlvoActive, "crash", "o", error));
}

TEST_F(SmartNICManagerTest, UplinkUpdateNeedsASmartNicHostAndTheStoredConfiguration) {
    // These dependencies replace the whole set: only the configuration read is given, and it
    // fails.
    SmartNICManager::Dependencies deps;
    deps.readHostConfig = [](tarvex::zem::switching::HostConfigMsg&, std::string& error) {
        error = "missing";
        return false;
    };
    SmartNICManager::SetDependencies(deps);
    // SetUp made this a SmartNIC host, so the event gets past the host check and fails on the
    // stored configuration. Below, the persona is a regular host and the event is refused for
    // that.
    EXPECT_FALSE(manager->ProcessUplinkUpdateEvent(kDvsA, "op"));
    SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
    test_support::SyslogCapture log;
    EXPECT_FALSE(manager->ProcessUplinkUpdateEvent(kDvsA, "op"));
    EXPECT_TRUE(log.Has({"Non supported event for Non Smart NIC Host"}));
}

// The CLI's failovers race the database's VDB callbacks and the apply's record updates; the
// manager's lock keeps each record whole (run under ThreadSanitizer).
TEST_F(SmartNICManagerTest, CliFailoversAgainstVdbCallbacksAndApplies) {
    OffloadHa(kDvsA);
    std::atomic<bool> stop{false};
    // Up to forty rounds of what an apply does, each dropping the enabled state so that the update
    // asks for the VDB again and its callback races the failovers. The stop flag ends the thread
    // early once the failovers are through.
    std::thread apply([&] {
        for (int k = 0; k < 40 && !stop; ++k) {
            manager->UpdateDvsEnabledStatus(kDvsA, false);
            manager->UpdateHostSwitchSmartNICInfo(kDvsA, kSnActive, kSnStandby, true);  // asks for the VDB
            manager->UpdateDvsEnabledStatus(kDvsA, true);
            std::map<std::string, std::string> ha;
            manager->GetActiveSNToStdbySNMap(ha);
        }
    });
    int succeeded = 0;
    for (int k = 0; k < 20; ++k) {
        const std::string& to = k % 2 == 0 ? kUlvoStandby : kUlvoActive;
        // The failed DPU's id is "x", which no map knows: it must not be empty, but it is not
        // looked up. The targets alternate, starting with the standby at k = 0, so each failover
        // moves the switch.
        succeeded += Korvel::CliSimulateSnicFailover(kDvsA, "x", to, "userInitiated") ? 1 : 0;
    }
    stop = true;
    // The apply thread has ended before the results are judged, so no further update can change
    // them.
    apply.join();
    EXPECT_EQ(succeeded, 20);
    ASSERT_TRUE(WaitVdb(kDvsA));
    Info info;
    ASSERT_TRUE(manager->GetHostSwitchSmartNICInfo(kDvsA, info));
    EXPECT_FALSE(info.failoverInProgress);
    // Twenty failovers and the updates between them left the configured standby alone.
    EXPECT_EQ(info.stbySnicId, kSnStandby);
    ASSERT_TRUE(Eventually([&] { return !Stored()[kDvsA].failover_in_progress(); }));
}

// On a host with SmartNICs, the database channel coming up asks again for the VDB of every
// offloaded switch, on the SmartNIC manager's task thread: a database that came back without its
// contents gets the switch's VDB and its record made again, with nothing else asking for them.
TEST_F(SmartNICManagerTest, TheDatabaseComingBackEmptyGetsEachSwitchsVdbAgain) {
    // The callback is in place before the switch is offloaded, so it is there when the channel
    // comes up again after the restart.
    world.handler->RegisterChannelStatusCallback();
    ASSERT_NO_FATAL_FAILURE(OffloadHa(kDvsA));  // enabled on its DPU: the apply asks no more
    // Counted after the offload, so that one more request can come only from the reconnect.
    const size_t asked = world.db.sim->CallCount("CreateVDb");
    // False brings the database back without its contents, so both the VDB and the record have to
    // be made again.
    ASSERT_TRUE(world.db.sim->Restart(false));
    ASSERT_TRUE(world.db.WaitConnected());
    ASSERT_TRUE(world.db.sim->WaitForCalls("CreateVDb", asked + 1, test_support::kBoundedWait))
        << "the channel's coming up asked for no VDB";
    EXPECT_TRUE(Eventually([&] { return Stored().count(kDvsA) == 1; })) << "the record was not written again";
}

TEST_F(SmartNICManagerTest, AppctlFailoverMovesTheSwitchAndRefusesSeparators) {
    // The test drives the CLI with the real ovs-appctl and stops with this message where the tool
    // is missing.
    ASSERT_FALSE(test_support::AppctlPath().empty()) << "ovs-appctl (openvswitch-common) is not installed";
    OffloadHa(kDvsA);
    metrics::MetricRegistry metrics;
    // The CLI server runs on the framework's work group, so the group is created before the server
    // starts and destroyed only after the last reference to the server is gone.
    zem::CreateFrameworkWorkGroup(metrics);
    boost::intrusive_ptr<Korvel::CliServer> server(new Korvel::CliServer(world.dir.Path("korvel-cli")));
    ASSERT_TRUE(Korvel::RegisterZemaCliCommands(*server));
    server->Start();
    ASSERT_TRUE(Eventually([&] { return server->IsRunning(); }));
    // The failover command takes the switch, the failed DPU, the new active DPU and the reason, in
    // that order, so the reason is the argument 4 named in the refusal.
    auto run = [&](const std::string& reason) {
        return test_support::RunAppctl(world.dir.Path("korvel-cli"),
                                       {"simulate-snic-failover", kDvsA, kUlvoActive, kUlvoStandby, reason},
                                       world.dir.path().string());
    };
    test_support::AppctlResult refused = run("crash|x");
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("argument 4 contains '|'"), std::string::npos) << refused.err;
    Info info;
    ASSERT_TRUE(manager->GetHostSwitchSmartNICInfo(kDvsA, info));
    // The refusal came before the manager changed anything; the single helper command counted at
    // the end confirms that nothing was sent either.
    EXPECT_EQ(info.currentActiveSnicId, kSnActive);

    test_support::AppctlResult done = run("userInitiated");
    EXPECT_EQ(done.exitCode, 0) << done.err;
    EXPECT_EQ(test_support::StripReplyNewline(done.out), "SimulateSNFailover done");
    ASSERT_TRUE(manager->GetHostSwitchSmartNICInfo(kDvsA, info));
    EXPECT_EQ(info.currentActiveSnicId, kSnStandby);
    ASSERT_TRUE(Eventually([&] {
        auto s = Stored();
        return !s[kDvsA].failover_in_progress() &&
               UuidMsgToText(s[kDvsA].current_active_snic_id()) == kSnStandby;
    }));
    const auto sent = HelperCommands("ApplyDPUFailoverOnDvs");
    ASSERT_EQ(sent.size(), 1u);
    // Only the beginning is compared, because the operation id after the last bar is not chosen by
    // the test.
    EXPECT_EQ(sent[0].find("ApplyDPUFailoverOnDvs(" + kDvsA + "|" + kUlvoStandby + "|userInitiated|"), 0u);

    server->Stop();
    // The CLI loop holds its own reference for as long as it runs. A count of one means that this
    // pointer is the last, so the reset really destroys the server before the work group goes.
    EXPECT_TRUE(Eventually([&] { return server->RefCount() == 1; })) << "the CLI loop still holds the server";
    server.reset();
    zem::DestroyFrameworkWorkGroup();
}

// Host-daemon op 12 reaches the manager through the wiring and is answered with its result.
class SmartNICFailoverOpTest : public UlvoLinkTest {};

TEST_F(SmartNICFailoverOpTest, Op12FailsOverAndRefusesSeparators) {
    test_support::TempDir dir;
    test_support::UlvoTestClock clock;
    dir.Write("state.json", HelperState());
    LumoHandler lumo(test_support::LumoHelperOptions(dir, &clock));
    lumo.SetLogin("zem-user", "");
    ASSERT_EQ(lumo.Start(), 0);
    SNUtilControl::Reset();
    SNUtilControl::SetNodePersona(SNUtil::kPersonaHostWithSmartNICs);
    SmartNICManager::Init();
    SmartNICManager::Dependencies deps;
    deps.invokeCommand = [&lumo](const std::string& c, const std::string& e, std::string& r) {
        return lumo.InvokeCommand(c, e, r);
    };
    // There is no database client here: the failover has to succeed with an empty pointer.
    deps.tarnDbClient = [] { return boost::shared_ptr<tarndb::TarnDbClientInterface>(); };
    SmartNICManager::SetDependencies(deps);
    SmartNICManager::ResetForTest();
    // The wiring installs itself into slots shared by the whole process, so their former contents
    // are kept and put back at the end.
    const HostConfigApplySlots savedApply = ApplySlots();
    const HostConfigSlots savedRealisation = HostConfigRealisationSlots();
    Korvel::ZemaAppSlots app;
    // The wiring is in place before the link starts, so the first request already finds the
    // manager behind op 12.
    InstallSmartNicWiring(app, Slots());
    SmartNICManager* manager = SmartNICManager::GetInstance();
    manager->UpdateHostSwitchSmartNICInfo(kDvsA, kSnActive, kSnStandby, true);
    StartLink();

    // Lays out the 336-byte request: the switch id at 0, the failed DPU at 48, the new active DPU
    // at 176 and the reason at 304, so the fields are 48, 128, 128 and 32 bytes long. The zero
    // fill ends each string. Sizes are not checked, so an argument has to be shorter than its
    // field; kDvsA with 47 characters just fits.
    auto payload = [](const std::string& dvs, const std::string& active, const std::string& reason) {
        std::vector<uint8_t> p(336, 0);
        std::memcpy(p.data(), dvs.data(), dvs.size());
        std::memcpy(p.data() + 48, kUlvoActive.data(), kUlvoActive.size());
        std::memcpy(p.data() + 176, active.data(), active.size());
        std::memcpy(p.data() + 304, reason.data(), reason.size());
        return p;
    };
    hostsim::TrevdReply reply =
        Ask(hostsim::TrevdSim::MakeHeader("fo-1", 12, 336), payload(kDvsA, kUlvoStandby, "crash"));
    EXPECT_EQ(reply.header.result, kNetworkOpSuccess);
    SmartNICManager::HostSwitchSmartNICInfo info;
    ASSERT_TRUE(manager->GetHostSwitchSmartNICInfo(kDvsA, info));
    EXPECT_EQ(info.currentActiveSnicId, kSnStandby);

    // The reason holds a bar, so the manager refuses it, and its error text comes back as the body
    // of the failed reply.
    reply = Ask(hostsim::TrevdSim::MakeHeader("fo-2", 12, 336), payload(kDvsA, kUlvoActive, "crash|x"));
    EXPECT_EQ(reply.header.result, kNetworkOpFailure);
    EXPECT_EQ(reply.Text(), "Received invalid input");
    ASSERT_TRUE(manager->GetHostSwitchSmartNICInfo(kDvsA, info));
    EXPECT_EQ(info.currentActiveSnicId, kSnStandby);

    // The manager drops its state and the callback that refers to lumo before lumo ends, so no
    // command can reach a helper that is gone.
    SmartNICManager::ResetForTest();
    SmartNICManager::SetDependencies({});
    SNUtilControl::Reset();
    ApplySlots() = savedApply;
    HostConfigRealisationSlots() = savedRealisation;
    lumo.TerminateZemaLumoPy();
}

}  // namespace
}  // namespace zem::zema
