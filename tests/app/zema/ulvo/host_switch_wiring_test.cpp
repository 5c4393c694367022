// The host-switch agent's wiring of the port operations to the management-API helper: the real
// helper (hostsim/zemalumo/zemaLumo.py, a child process) answers the transport-zone mapping, the
// site-configuration VIF list and the switch-mode and PRP calls (24-27) that the port and
// switch-wide operations make through the installed helper link; an answer nobody waits for is
// dropped, and the agent's forms convert to the host-daemon link's.
#include "app/zema/ulvo/host_switch_wiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "app/zema/common/util.h"
#include "app/zema/core/zem_manager.h"
#include "app/zema/core/zema_health.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/ops_helper.h"
#include "app/zema/ulvo/ops_manager.h"
#include "app/zema/ulvo/port_ops_manager.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "tests/fixtures/lumo_helper.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/ulvo_test_clock.h"

namespace zem::zema {
namespace {

// The handler instance, the helper link and the manager singletons belong to the process, not to
// the fixture object, so whatever SetUp installs has to be undone in TearDown or it reaches the
// next test.
class HostSwitchWiringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        // The canned answers are on disk before the helper starts. A command answer is "ok"
        // followed by records split at "|", with fields split at ":". An rpc answer is a pair of
        // result code and text, keyed by the request code.
        dir_.Write("state.json",
                   "{\"commands\": {\"GetTzToDvsMapping\": \"ok|tz-1:dvs-1:LORX|tz-2:dvs-2:other\","
                   " \"GetVifUuidsForFetchingSiteConfig\": \"ok|vif-1:lp-1:ls-1:dvs-1\"},"
                   " \"rpc\": {\"24\": [0, \"mode\"], \"25\": [0, \"prp\"], \"26\": [1, \"no teaming\"],"
                   " \"27\": [0, \"\"]}}");
        LumoHandlerOptions o = test_support::LumoHelperOptions(dir_, &clock_);
        o.replyTimeoutSec = 5;
        LumoHandler::CreateInstance(o);
        // The login has to be set before Start, because Start sends it to the helper as part of
        // its opening dialogue.
        LumoHandler::GetInstance()->SetLogin("zem-user", "");
        ASSERT_EQ(LumoHandler::GetInstance()->Start(), 0);
        // Comes after Start has succeeded, so the operations made through the link in the tests
        // find a running helper.
        InstallHostSwitchWiring();
        OpsManager::Init();
    }
    void TearDown() override {
        // The child process is ended first, while its directory still exists: dir_ is a fixture
        // member and is destroyed only after TearDown. The link is then cleared so that no later
        // test calls through it.
        LumoHandler::GetInstance()->TerminateZemaLumoPy();
        SetOpsHelper(nullptr);
        OpsManager::DeleteInstances();
    }
    // Gives the logged requests in order with the 8 characters of "request " cut off, so "request
    // 24 6476732d31" becomes "24 6476732d31". Other log lines are skipped.
    std::vector<std::string> Requests() {
        std::ifstream in(dir_.Path("lumo.log"));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("request ", 0) == 0) out.push_back(line.substr(8));
        return out;
    }

    test_support::TempDir dir_{"wiring"};
    test_support::UlvoTestClock clock_;
};

TEST_F(HostSwitchWiringTest, HelperAnswersFillTheZoneCacheAndTheRpcsGiveTheirCodes) {
    PortOpsManager::Instance()->InitTzToDvsCache();
    // Both zones are found although their third fields differ (LORX and other), so that field does
    // not filter the cache. A zone the helper did not name, tz-3, gives an empty id rather than an
    // error.
    EXPECT_EQ(Slots().getDvsIdForTz("tz-1"), "dvs-1");
    EXPECT_EQ(Slots().getDvsIdForTz("tz-2"), "dvs-2");
    EXPECT_EQ(Slots().getDvsIdForTz("tz-3"), "");

    std::string reply;
    EXPECT_EQ(OpsHelperInvokeCommand("GetVifUuidsForFetchingSiteConfig()", "", reply), 0);
    std::map<std::string, PortOpsManager::SiteConfigEntry> entries;
    ASSERT_TRUE(PortOpsManager::ParseSiteConfigReply(reply, entries)) << reply;
    // operator[] inserts a blank entry when the key is absent, so a missing vif-1 shows up here as
    // a failed comparison and not as a crash. The record reads VIF, logical port, a third id, then
    // switch: the fourth field, dvs-1, is the dvsId.
    EXPECT_EQ(entries["vif-1"].logicalPortId, "lp-1");
    EXPECT_EQ(entries["vif-1"].dvsId, "dvs-1");

    struct Case {
        uint32_t code;
        int result;
        const char* text;
    };
    // Code 26 is the failing case: the helper answers 1, the link turns that into -1, and the
    // helper's text still reaches the caller. Code 27 shows that success may come with no text.
    for (const Case& c :
         {Case{24, 0, "mode"}, Case{25, 0, "prp"}, Case{26, -1, "no teaming"}, Case{27, 0, ""}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(OpsHelperInvokeRPC(c.code, "dvs-1", reply), c.result);
        EXPECT_EQ(reply, c.text);
    }
    const std::vector<std::string> requests = Requests();
    // The helper logs an RPC's data as hexadecimal ("dvs-1").
    for (const std::string code : {"24", "25", "26", "27"}) {
        // The bytes of "dvs-1" are 64 76 73 2d 31. The log also holds the requests of the start
        // dialogue, so the test searches for its lines instead of comparing the whole list.
        const std::string expected = code + " 6476732d31";
        EXPECT_NE(std::find(requests.begin(), requests.end(), expected), requests.end()) << expected;
    }
}

// Answers go to the manager: without one they are deleted, with one an answer nobody waits for
// is logged and deleted (ASan sees a leak otherwise); the health and manager slots answer for the
// records they reach.
TEST_F(HostSwitchWiringTest, AnswersReachTheManagerAndTheFormsConvert) {
    test_support::SyslogCapture log;
    Korvel::AppSlots().setResultToPendingRpc("op-none", new zem::Korvel::PortAttached());
    EXPECT_FALSE(Slots().isInMaintenanceMode());
    EXPECT_FALSE(Slots().isZemaLumoReady());
    Korvel::AppSlots().createManagers();
    Korvel::AppSlots().createHealthRecord(3);
    Korvel::ZemManager::GetInstance()->SetMaintenanceMode(true);
    EXPECT_TRUE(Slots().isInMaintenanceMode());
    Korvel::AppSlots().setResultToPendingRpc("op-none", new zem::Korvel::PortAttached());
    // The capture covers both calls with op-none, so a count of one also shows that the earlier
    // call, made without a manager, did not write this line.
    EXPECT_EQ(log.Count("[SetResultToPendingRPC] pending RPC for [op-none] not found"), 1u);
    Slots().setZemaLumoReady();
    EXPECT_TRUE(Slots().isZemaLumoReady());
    Korvel::AppSlots().markManagerConnection(true);
    EXPECT_TRUE(Slots().isVekConnected());
    // Releasing the attempt removes the manager and the health record together. The slots look
    // them up at the time of the call, so isVekConnected falls back to false although the
    // connection was marked true just before.
    Korvel::AppSlots().releaseAttempt();
    EXPECT_EQ(Korvel::ZemManager::GetInstance(), nullptr);
    EXPECT_EQ(Korvel::ZemaHealth::GetInstance(), nullptr);
    EXPECT_FALSE(Slots().isVekConnected());
    OpsManager::Init();

    zem::Korvel::PortAttached core;
    core.opId = "op-1";
    core.lpUuid = "lp-1";
    core.tzUuid = "tz-1";
    core.extraConfigs["k"] = "v";
    core.vlanRanges = {{1, 10}, {-1, 5}};
    core.dvPortInfo = "port-7";
    const PortAttached ulvo = ToUlvoPortAttached(core);
    EXPECT_EQ(ulvo.lpUuid, "lp-1");
    EXPECT_EQ(ulvo.extraConfig.at("k"), "v");
    // Only the range 1 to 10 survives; the one starting at -1 is left out whole, not clamped. The
    // assertion stops the test before vlanRanges[0] could be read from an empty vector.
    ASSERT_EQ(ulvo.vlanRanges.size(), 1u) << "a negative bound is dropped";
    EXPECT_EQ(ulvo.vlanRanges[0].last, 10u);
    EXPECT_EQ(ulvo.attachmentId, "port-7");

    zem::Korvel::VifRequestInfo info;
    info.kind = zem::Korvel::VifRequestInfo::kRestore;
    info.opId = "op-2";
    info.vifId = "vif-2";
    info.searchSwitch = "dvs-1";
    info.portConfig = std::make_shared<zem::Korvel::PortConfigSpec>();
    info.portConfig->initState = kInitStateSecurityOnly;
    info.portConfig->dvPortInfo = "port-9";
    // The conversion renames as it copies: searchSwitch becomes dvsId, kRestore becomes
    // kVifMpRestore, and the nested dvPortInfo becomes attachmentId, as it does for PortAttached
    // above.
    const VifRequestPtr request = ToVifRequest(info);
    EXPECT_EQ(request->op, kVifMpRestore);
    EXPECT_EQ(request->dvsId, "dvs-1");
    ASSERT_TRUE(request->portConfig);
    EXPECT_EQ(request->portConfig->attachmentId, "port-9");
}

}  // namespace
}  // namespace zem::zema
