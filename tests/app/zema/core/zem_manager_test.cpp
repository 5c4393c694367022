// The host-switch manager's synchronous calls: message ids, the pending table, answers that come
// before the caller sleeps, late and duplicate answers, wake-ups without an answer, time-outs and
// send failures of the SmartNIC relays (their sends are the agent core's slots), and the VIF
// calls against the simulated management plane (the port id each sends, the refusal without a
// host id, an answer echoed by the zira, the time-out texts, a call that does not wait).
#include "app/zema/core/zem_manager.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/zema/common/options.h"
#include "app/zema/common/util.h"
#include "app/zema/core/zema_util.h"
#include "framework/platform_info.h"
#include "framework/util/shutdown_pipe.h"
#include "hostsim/mp/unified_message.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/feature_app.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/thread_state.h"
#include "tests/fixtures/zema_loopback.h"
#include "vekclient/core/vek_client_registry.h"

namespace zem::Korvel {
namespace {

namespace sw = tarvex::zem::switching;
using test_support::Eventually;

// A caller's thread object: never started, only locked and waited on.
std::unique_ptr<zema::Thread> NewWaiter() {
    return std::make_unique<zema::Thread>(true, nullptr, 0);
}

HostConfigMsgRpcObj* HostConfigAnswer(const std::string& id, const std::string& text) {
    auto* obj = new HostConfigMsgRpcObj();
    obj->msg.set_msg_id(id);
    obj->msg.set_transport_node_id(text);
    return obj;
}

class ZemManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        ZemManager::CreateInstance();
        ZemManager::ResetMessageIdCounter();
        ManagerSlots() = ZemManagerSlots();
        zema::SetHostId("host-1");
        Options(
            "{\"hostConfig\": {\"snicHostConfigReplyTimeout\": 2},"
            " \"vtepOperations\": {\"snicVtepOperationsRpcTimeout\": 2}}");
    }
    void TearDown() override {
        ManagerSlots() = ZemManagerSlots();
        ZemManager::DeleteInstance();
        zema::UnsetHostId();
    }
    void Options(const std::string& json) { ASSERT_EQ(zema::ParseOptions(dir.Write("zema.json", json)), 0); }
    ZemManager& manager() { return *ZemManager::GetInstance(); }

    // Sends through the slot: records the request, and hands `answer` (when set) to the
    // manager from another thread, which has delivered it before the send returns: the answer
    // is there before the caller sleeps.
    void AnswerBeforeWait(std::function<MpRpcObj*(const std::string& id)> answer) {
        ManagerSlots().sendHostConfigMsgToSN = [this, answer](const sw::HostConfigMsg& msg,
                                                              const std::string& sn, std::string&) {
            sent.push_back(msg.msg_id() + "@" + sn);
            if (!answer) return true;
            auto delivered = std::make_shared<std::atomic<bool>>(false);
            deliverers.emplace_back([delivered, answer, id = msg.msg_id()] {
                ZemManager::GetInstance()->SetResultToPendingRPC(id, answer(id));
                *delivered = true;
            });
            EXPECT_TRUE(Eventually([&] { return delivered->load(); }));
            return true;
        };
    }
    void JoinDeliverers() {
        for (std::thread& t : deliverers) t.join();
        deliverers.clear();
    }

    test_support::SyslogCapture log;
    test_support::TempDir dir;
    std::vector<std::string> sent;
    std::vector<std::thread> deliverers;
};

TEST_F(ZemManagerTest, RelaysOfOneMessageGetTheIdsAbc1AndAbc2AndASendFailureText) {
    ManagerSlots().sendHostConfigMsgToSN = [this](const sw::HostConfigMsg& msg, const std::string& sn,
                                                  std::string&) {
        sent.push_back(msg.msg_id() + "@" + sn);
        return false;
    };
    auto waiter = NewWaiter();
    for (int i = 0; i < 2; ++i) {
        sw::HostConfigMsg msg;
        msg.set_msg_id("abc");
        manager().SN_RelayHostConfigMsg(waiter.get(), msg, "sn-1");
        EXPECT_EQ(msg.error_message(), kSnHostConfigSendFailed);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"abc-1@sn-1", "abc-2@sn-1"}));
    EXPECT_EQ(log.Count("errorCode=\"VEK41541\""), 2u);
    EXPECT_EQ(
        log.Count("[SN_RelayHostConfigMsg] RPC call [abc-2] to SmartNIC management plane failed in sending."),
        1u);
    EXPECT_EQ(manager().PendingCount(), 0u);
    EXPECT_EQ(manager().GenerateMsgId("x", nullptr, false), "x-3");
}

TEST_F(ZemManagerTest, AnAnswerBeforeTheWaitCompletesTheRelay) {
    AnswerBeforeWait([](const std::string& id) { return HostConfigAnswer(id, "answered"); });
    auto waiter = NewWaiter();
    sw::HostConfigMsg msg;
    msg.set_msg_id("hc");
    manager().SN_RelayHostConfigMsg(waiter.get(), msg, "sn-1");
    JoinDeliverers();
    EXPECT_EQ(msg.transport_node_id(), "answered");
    EXPECT_EQ(msg.msg_id(), "hc-1");
    EXPECT_FALSE(msg.has_error_message());
    EXPECT_EQ(
        log.Count("[SN_RelayHostConfigMsg] RPC call [hc-1] to SmartNIC management plane completed in ["), 1u);
    EXPECT_EQ(manager().PendingCount(), 0u);
}

TEST_F(ZemManagerTest, VtepRelaysTimeOutWithMinusOneAndALateAnswerIsFreed) {
    ManagerSlots().sendVTEPRecoveryRequestMsgToSN = [this](const sw::VTEPRecoveryRequestMsg& r,
                                                           const std::string&) {
        sent.push_back(r.msg_id());
        return true;
    };
    ManagerSlots().sendVTEPAdminStateMgmtRequestMsgToSN = [](const sw::VTEPAdminStateMgmtRequestMsg&,
                                                             const std::string&) { return false; };
    auto waiter = NewWaiter();
    sw::VTEPRecoveryRequestMsg request;
    request.set_msg_id("rec");
    sw::VTEPRecoveryResultMsg result;
    manager().SN_RelayVTEPRecoveryTask(waiter.get(), request, result, "sn-2");
    EXPECT_EQ(result.result_code(), -1);
    EXPECT_EQ(result.result_message(), kRpcTimeoutText);
    EXPECT_EQ(log.Count("[SN_RelayVTEPRecoveryTask] RPC call [rec-1] to SmartNIC management plane timeout"),
              1u);
    ASSERT_EQ(sent, std::vector<std::string>{"rec-1"});

    // The answer after the caller gave up: logged, deleted (a leak shows under ASan), no entry.
    auto* late = new VtepRecoveryResultRpcObj();
    manager().SetResultToPendingRPC("rec-1", late);
    EXPECT_EQ(log.Count("[SetResultToPendingRPC] pending RPC for [rec-1] not found"), 1u);
    EXPECT_EQ(manager().PendingCount(), 0u);
    EXPECT_EQ(manager().GetResultOfPendingRPC("rec-1"), nullptr);
    EXPECT_EQ(log.Count("errorCode=\"VEK41540\""), 1u);

    sw::VTEPAdminStateMgmtRequestMsg admin;
    sw::VTEPAdminStateMgmtResultMsg adminResult;
    manager().SN_RelayVTEPAdminStateTask(waiter.get(), admin, adminResult, "sn-2");
    EXPECT_EQ(adminResult.result_code(), -1);
    EXPECT_EQ(adminResult.result_message(), kSnVtepSendFailed);
}

// A send that used the whole time-out is a send failure, never waited on.
TEST_F(ZemManagerTest, ASendAsLongAsTheTimeOutIsASendFailure) {
    std::atomic<int64_t> now{1000};
    manager().SetClock([&] { return now.load(); });
    ManagerSlots().sendHostConfigMsgToSN = [&](const sw::HostConfigMsg&, const std::string&, std::string&) {
        now += 2;
        return true;
    };
    auto waiter = NewWaiter();
    sw::HostConfigMsg msg;
    const auto start = std::chrono::steady_clock::now();
    manager().SN_RelayHostConfigMsg(waiter.get(), msg, "sn-1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(msg.error_message(), kSnHostConfigSendFailed);
    EXPECT_EQ(log.Count("errorCode=\"VEK41541\""), 1u);
}

// A wake-up of the caller's thread without a stored answer is not an answer; an answer of
// another kind neither: both calls time out with the time-out text.
TEST_F(ZemManagerTest, AWakeUpWithoutAnAnswerOrAnAnswerOfAnotherKindIsNoReply) {
    auto waiter = NewWaiter();
    std::atomic<pid_t> callerTid{0};
    ManagerSlots().sendHostConfigMsgToSN = [&](const sw::HostConfigMsg&, const std::string&, std::string&) {
        callerTid = test_support::ThreadId();
        return true;
    };
    std::thread nudge([&] {
        ASSERT_TRUE(
            Eventually([&] { return callerTid != 0 && test_support::BlockedIn(callerTid, {SYS_futex}); }));
        zema::Thread::ScopedLock lock(*waiter);
        waiter->Signal();
    });
    sw::HostConfigMsg msg;
    manager().SN_RelayHostConfigMsg(waiter.get(), msg, "sn-1");
    nudge.join();
    EXPECT_EQ(msg.error_message(), kRpcTimeoutText);

    AnswerBeforeWait([](const std::string&) { return new VtepRecoveryResultRpcObj(); });
    sw::HostConfigMsg other;
    manager().SN_RelayHostConfigMsg(waiter.get(), other, "sn-1");
    JoinDeliverers();
    EXPECT_EQ(other.error_message(), kRpcTimeoutText);
    EXPECT_EQ(log.Count("the answer is of another kind, ignored"), 1u);
}

// Many callers at once, each answered twice from two threads while it goes on to destroy its
// thread object as soon as the call returns: every answer is matched to its own caller, and no
// hand-over touches a waiter that has gone (the sanitizers check).
TEST_F(ZemManagerTest, ConcurrentCallsWithDuplicateAnswersAndWaitersThatGoAtOnce) {
    std::mutex m;
    std::vector<std::thread> answerers;
    ManagerSlots().sendHostConfigMsgToSN = [&](const sw::HostConfigMsg& msg, const std::string&,
                                               std::string&) {
        std::lock_guard<std::mutex> lock(m);
        for (int copy = 0; copy < 2; ++copy)
            answerers.emplace_back([id = msg.msg_id()] {
                ZemManager::GetInstance()->SetResultToPendingRPC(id, HostConfigAnswer(id, id));
            });
        return true;
    };
    std::atomic<int> matched{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 8; ++c) {
        callers.emplace_back([&, c] {
            for (int i = 0; i < 25; ++i) {
                auto waiter = NewWaiter();
                sw::HostConfigMsg msg;
                msg.set_msg_id("caller" + std::to_string(c));
                manager().SN_RelayHostConfigMsg(waiter.get(), msg, "sn");
                if (!msg.has_error_message() && msg.transport_node_id() == msg.msg_id()) ++matched;
            }
        });
    }
    for (std::thread& t : callers) t.join();
    {
        std::lock_guard<std::mutex> lock(m);
        for (std::thread& t : answerers) t.join();
    }
    EXPECT_EQ(matched.load(), 200);
    EXPECT_EQ(manager().PendingCount(), 0u);
}

// The delivering thread never waits for a caller: with the caller's thread lock held (as a VIF
// handler holds its own for its whole life), an answer delivered while the caller is still inside
// its send is stored at once, the same thread then delivers another client's message, and the
// caller finds the answer when its wait begins.
TEST_F(ZemManagerTest, AnAnswerDeliveredDuringTheSendNeverWaitsForTheCaller) {
    Options("{\"hostConfig\": {\"snicHostConfigReplyTimeout\": 400}}");
    auto waiter = NewWaiter();
    std::thread deliverer;
    std::promise<void> bothDelivered;
    ManagerSlots().sendHostConfigMsgToSN = [&](const sw::HostConfigMsg& msg, const std::string&,
                                               std::string&) {
        std::future<void> done = bothDelivered.get_future();
        deliverer = std::thread([&, id = msg.msg_id()] {
            ZemManager::GetInstance()->SetResultToPendingRPC(id, HostConfigAnswer(id, "early"));
            ZemManager::GetInstance()->SetResultToPendingRPC("other-client-7",
                                                             new VtepRecoveryResultRpcObj());
            bothDelivered.set_value();
        });
        EXPECT_TRUE(test_support::Ready(done)) << "the delivering thread waited for the caller";
        return true;
    };
    sw::HostConfigMsg msg;
    msg.set_msg_id("hc");
    const auto start = std::chrono::steady_clock::now();
    {
        zema::Thread::ScopedLock held(*waiter);
        manager().SN_RelayHostConfigMsg(waiter.get(), msg, "sn-1");
    }
    deliverer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, test_support::kBoundedWait);
    EXPECT_EQ(msg.transport_node_id(), "early");
    EXPECT_FALSE(msg.has_error_message());
    EXPECT_EQ(log.Count("[SetResultToPendingRPC] pending RPC for [other-client-7] not found"), 1u);
    EXPECT_EQ(manager().PendingCount(), 0u);
}

// A wait for an answer that never comes ends at once when the caller's waits are stopped, or
// when the agent shuts down, long before its 400 s; the caller sees a time-out.
TEST_F(ZemManagerTest, AWaitEndsOnTheStopOfItsWaiterOrOnShutdown) {
    Options("{\"hostConfig\": {\"snicHostConfigReplyTimeout\": 400}}");
    struct Case {
        const char* name;
        std::function<void(zema::Thread*)> stop;
    };
    const Case cases[] = {
        {"stop of the waiter", [](zema::Thread* waiter) { ZemManager::StopWaitsOf(waiter); }},
        {"shutdown", [](zema::Thread*) { Util::CloseShutdownPipe(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        auto waiter = NewWaiter();
        std::atomic<pid_t> callerTid{0};
        ManagerSlots().sendHostConfigMsgToSN = [&](const sw::HostConfigMsg&, const std::string&,
                                                   std::string&) {
            callerTid = test_support::ThreadId();
            return true;
        };
        // The stop comes whatever the look found: a failed look must not leave the call waiting
        // out its 400 s; the look's result is checked on the test's thread.
        std::atomic<bool> sawTheWait{false};
        std::thread stopper([&] {
            sawTheWait =
                Eventually([&] { return callerTid != 0 && test_support::BlockedIn(callerTid, {SYS_futex}); });
            c.stop(waiter.get());
        });
        sw::HostConfigMsg msg;
        const auto start = std::chrono::steady_clock::now();
        manager().SN_RelayHostConfigMsg(waiter.get(), msg, "sn-1");
        stopper.join();
        EXPECT_TRUE(sawTheWait.load()) << "the caller was never seen waiting for the reply";
        EXPECT_LT(std::chrono::steady_clock::now() - start, test_support::kBoundedWait);
        EXPECT_EQ(msg.error_message(), kRpcTimeoutText);
        EXPECT_EQ(manager().PendingCount(), 0u);
        ZemManager::AllowWaitsOf(waiter.get());
    }
    EXPECT_EQ(log.Count("the wait for the reply ends, the caller is stopping"), 2u);
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
}

TEST_F(ZemManagerTest, MaintenanceFlagAndVtepIpSync) {
    EXPECT_FALSE(manager().IsInMaintenanceMode());
    manager().SetMaintenanceMode(true);
    EXPECT_TRUE(manager().IsInMaintenanceMode());
    sw::VtepIPSyncMsg sync;
    sync.set_report_id("report-7");
    manager().SN_RelayVtepIpSyncMsg(sync, "sn-1");
    EXPECT_EQ(log.Count("RPC call [report-7] to SmartNIC management plane failed."), 1u);
    ManagerSlots().sendVtepIpSyncMsgToSN = [](const sw::VtepIPSyncMsg&, const std::string&) { return true; };
    manager().SN_RelayVtepIpSyncMsg(sync, "sn-1");
    EXPECT_EQ(log.Count("RPC call [report-7] to SmartNIC management plane failed."), 1u);
    EXPECT_EQ(manager().PendingCount(), 0u);
}

// Without an agent core to send through, the VIF calls fail with their own send texts; without a
// host id they are refused before anything is made.
TEST_F(ZemManagerTest, VifCallsWithoutTheAgentCoreOrHostId) {
    auto waiter = NewWaiter();
    PortAttached add, remove;
    EXPECT_FALSE(manager().MP_AddVnicAttachment("op-a", "vif", "ls", "lp", "/vm", waiter.get(), true, add));
    EXPECT_FALSE(
        manager().MP_RemoveVnicAttachment("op-r", "vif", "ls", "lp", "/vm", waiter.get(), true, remove));
    EXPECT_EQ(add.error, kVifAddSendFailed);
    EXPECT_EQ(remove.error, kVifRemoveSendFailed);
    EXPECT_EQ(manager().PendingCount(), 0u);

    zema::UnsetHostId();
    PortAttached add2, remove2;
    std::string update;
    manager().MP_AddVnicAttachment("op-a", "vif", "ls", "lp", "/vm", waiter.get(), true, add2);
    manager().MP_RemoveVnicAttachment("op-r", "vif", "ls", "lp", "/vm", waiter.get(), true, remove2);
    manager().MP_UpdateVnicAttachment("op-u", "vif", "ls", "lp", {}, update);
    EXPECT_EQ(add2.opId, "op-a");
    EXPECT_EQ(add2.error, kVifAddNoHost);
    EXPECT_EQ(remove2.error, kVifRemoveNoHost);
    EXPECT_EQ(update, kVifAddNoHost);
    EXPECT_EQ(log.Count("errorCode=\"VEK41529\""), 2u);
    EXPECT_EQ(log.Count("errorCode=\"VEK41530\""), 1u);
    // No id was made for a refused call.
    EXPECT_EQ(manager().GenerateMsgId("n", nullptr, false), "n-3");
}

// Over loopback: the VIF calls reach the simulated management plane's zira.
class ZemManagerOverLoopback : public ZemManagerTest {
  protected:
    void SetUp() override {
        ZemManagerTest::SetUp();
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        AppSlots() = ZemaAppSlots();
        AppSlots().initVersionInfo = [] { return 0; };
        AppSlots().parseOptions = [] { return 0; };
        AppSlots().setupSignals = [] {};
        AppSlots().setResultToPendingRpc = [](const std::string& id, MpRpcObj* result) {
            ZemManager::GetInstance()->SetResultToPendingRPC(id, result);
        };
        Util::PlatformSources sources;
        sources.nodeTypePath = dir.Write("node-type", "node-type: zem-ulvo\n");
        sources.hostOs = Util::HostOsInfo{true, "Linux", "6.1.0"};
        sources.distributionCommand = "/bin/true";
        Util::LoadPlatformInfo(sources);
        ASSERT_NO_FATAL_FAILURE(loop.Start(provider, log, "zem-manager-test", nullptr));
    }
    void TearDown() override {
        loop.Stop();
        zema::DeleteTaskThreadObjects();
        ZemaApp::DestroyInstance();
        AppSlots() = ZemaAppSlots();
        SNUtilControl::Reset();
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        ZemManagerTest::TearDown();
    }

    // The VifMsg requests the master zira received, in order.
    std::vector<sw::VifMsg> SentVifs() {
        std::vector<sw::VifMsg> out;
        for (const auto& r : loop.world.master->Received()) {
            if (r.type_name != kVif) continue;
            sw::VifMsg msg;
            msg.ParseFromString(test_support::FieldOf(
                r.envelope.payload(), hostsim::mp::UnifiedLayout::Switching().MpFieldFor(kVif)));
            out.push_back(msg);
        }
        return out;
    }
    // The zira answers each VifMsg with its port `lp-of-<vif>`, under the op id it carries.
    void EchoAnswers() {
        loop.world.master->SetRole(
            [](const hostsim::mp::ReceivedMessage& r) -> std::optional<hostsim::mp::Zira::RoleAnswer> {
                if (r.type_name != kVif) return std::nullopt;
                const auto layout = hostsim::mp::UnifiedLayout::Switching();
                sw::VifMsg request;
                request.ParseFromString(test_support::FieldOf(r.envelope.payload(), layout.MpFieldFor(kVif)));
                sw::VifMsg answer;
                answer.set_type(1);
                answer.mutable_lp_attachment()->set_op_id(request.vif_attachment().op_id());
                answer.mutable_lp_attachment()->set_lp_id("lp-of-" + request.vif_attachment().vif_id());
                answer.mutable_lp_attachment()->set_vif_id(request.vif_attachment().vif_id());
                hostsim::mp::Zira::RoleAnswer reply;
                reply.payload = hostsim::mp::WriteUnified(layout.type_name_field, kVif, layout.FieldFor(kVif),
                                                          answer.SerializeAsString());
                return reply;
            });
    }

    static constexpr const char* kVif = "com.tarvex.zem.switching.VifMsg";
    AsioZemProvider provider{boost::property_tree::ptree(), "zem-manager-test"};
    test_support::ZemaLoopback loop;
};

// Which port id an attach sends: the given one for a port group of the host's switch or a
// replayed attach, none otherwise; a detach always sends it. Calls that do not wait register
// nothing, so an answer to them is logged as not found.
TEST_F(ZemManagerOverLoopback, PortIdSentByEachCallAndCallsThatDoNotWait) {
    struct Case {
        bool attach;
        const char* opId;
        const char* lsId;
        const char* sentPort;
    };
    const std::vector<Case> cases = {
        {true, "op-1", "dvportgroup-12", "port-1"},
        {true, "sync-attach-9f3", "ls-1", "port-1"},
        {true, "op-3", "ls-1", ""},
        {false, "op-4", "ls-1", "port-1"},
    };
    auto waiter = NewWaiter();
    for (const Case& c : cases) {
        PortAttached result;
        if (c.attach) {
            manager().MP_AddVnicAttachment(c.opId, "vif", c.lsId, "port-1", "/vm", waiter.get(), false,
                                           result);
        } else {
            manager().MP_RemoveVnicAttachment(c.opId, "vif", c.lsId, "port-1", "/vm", waiter.get(), false,
                                              result);
        }
        EXPECT_EQ(result.opId, c.opId);
        EXPECT_TRUE(result.error.empty()) << result.error;
    }
    ASSERT_TRUE(Eventually([&] { return SentVifs().size() == cases.size(); }));
    const std::vector<sw::VifMsg> vifs = SentVifs();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].opId);
        EXPECT_EQ(vifs[i].vif_attachment().op_id(), std::string(cases[i].opId) + "-" + std::to_string(i + 1));
        EXPECT_EQ(vifs[i].vif_attachment().lp_id(), cases[i].sentPort);
        EXPECT_EQ(vifs[i].operation(), cases[i].attach ? 0 : 1);
        EXPECT_EQ(vifs[i].vif_attachment().host_id(), "host-1");
    }
    EXPECT_EQ(log.Count("Skip waiting for ZEM RPC reply of [op-3-3]"), 1u);
    EXPECT_EQ(manager().PendingCount(), 0u);
    EXPECT_EQ(loop.app->RetryMapSizes(), (std::pair<size_t, size_t>{0, 0}));
    auto* late = new PortAttached();
    manager().SetResultToPendingRPC("op-3-3", late);
    EXPECT_EQ(log.Count("[SetResultToPendingRPC] pending RPC for [op-3-3] not found"), 1u);
}

// The zira's answer carries the sent id; the caller gets the port under its own operation id.
TEST_F(ZemManagerOverLoopback, AnAnswerFromTheZiraCompletesTheAttach) {
    EchoAnswers();
    auto waiter = NewWaiter();
    PortAttached result;
    ASSERT_TRUE(
        manager().MP_AddVnicAttachment("op-7", "vif-7", "ls-7", "", "/vm", waiter.get(), true, result))
        << result.error;
    EXPECT_EQ(result.opId, "op-7");
    EXPECT_EQ(result.lpUuid, "lp-of-vif-7");
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(log.Count("[MP_AddVnicAttachment] RPC call [op-7-1] to ZEM management plane completed in ["),
              1u);
    EXPECT_EQ(manager().PendingCount(), 0u);
    EXPECT_TRUE(Eventually([&] { return loop.app->RetryMapSizes() == std::pair<size_t, size_t>{0, 0}; }));
}

// No answer within "mp.vifOperationTimeout" (25 s, its least): the attach and the detach, at
// once, each end with its own time-out text.
TEST_F(ZemManagerOverLoopback, AttachAndDetachTimeOutWithTheirTexts) {
    Options("{\"mp\": {\"vifOperationTimeout\": 25}}");
    ASSERT_EQ(zema::GetZemaOptions().vifOperationTimeout, 25);
    PortAttached add, remove;
    const auto start = std::chrono::steady_clock::now();
    std::thread detach([&] {
        auto waiter = NewWaiter();
        manager().MP_RemoveVnicAttachment("op-d", "vif", "ls", "lp", "/vm", waiter.get(), true, remove);
    });
    auto waiter = NewWaiter();
    manager().MP_AddVnicAttachment("op-a", "vif", "ls", "", "/vm", waiter.get(), true, add);
    detach.join();
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_GE(spent, std::chrono::seconds(23));
    EXPECT_LT(spent, std::chrono::seconds(40));
    EXPECT_EQ(add.error, kRpcTimeoutText);
    EXPECT_EQ(remove.error, kVifRemoveTimeout);
    EXPECT_EQ(log.Count("to ZEM management plane timout"), 2u);
    EXPECT_EQ(log.Count("errorCode=\"VEK41542\""), 2u);
    EXPECT_EQ(manager().PendingCount(), 0u);
}

// ---- A VIF call cut short by the stop.

// The stop of the waiter (the host-daemon link's take-down) ends the attach's and the detach's
// wait for an answer that never comes: no time-out is logged or reported, the result says the
// agent is stopping, and nothing of the call is left registered.
TEST_F(ZemManagerOverLoopback, AVifCallWhoseWaitTheStopEndsIsNoTimeOut) {
    Options("{\"mp\": {\"vifOperationTimeout\": 400}}");
    for (const bool attach : {true, false}) {
        SCOPED_TRACE(attach ? "attach" : "detach");
        log.Clear();
        auto waiter = NewWaiter();
        std::atomic<pid_t> callerTid{0};
        PortAttached result;
        bool answered = true;
        std::thread caller([&] {
            callerTid = test_support::ThreadId();
            answered = attach ? manager().MP_AddVnicAttachment("op-s", "vif", "ls", "", "/vm", waiter.get(),
                                                               true, result)
                              : manager().MP_RemoveVnicAttachment("op-s", "vif", "ls", "lp", "/vm",
                                                                  waiter.get(), true, result);
        });
        const bool waiting = Eventually([&] {
            return callerTid != 0 && log.Count("waiting for ZEM RPC call [op-s-") == 1u &&
                   test_support::BlockedIn(callerTid, {SYS_futex});
        });
        // The caller is stopped and joined before anything is asserted: a failure returns with
        // no thread left joinable.
        ZemManager::StopWaitsOf(waiter.get());
        caller.join();
        ASSERT_TRUE(waiting) << "the call never waited for its answer";
        EXPECT_FALSE(answered);
        EXPECT_EQ(result.opId, "op-s");
        EXPECT_EQ(result.error, kVifCallStopped);
        EXPECT_EQ(log.Count("the wait for the reply ends, the caller is stopping"), 1u);
        EXPECT_EQ(log.Count("errorCode=\"VEK41542\""), 0u);
        EXPECT_EQ(log.Count("management plane timout"), 0u);
        EXPECT_EQ(manager().PendingCount(), 0u);
        EXPECT_EQ(loop.app->RetryMapSizes(), (std::pair<size_t, size_t>{0, 0}));
        ZemManager::AllowWaitsOf(waiter.get());
    }
}

}  // namespace
}  // namespace zem::Korvel
