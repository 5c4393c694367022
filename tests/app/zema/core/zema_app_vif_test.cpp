// A received VifMsg as the switching dispatch hands it over: answers to the manager's pending
// request (with the port configuration they carry), requests to the host-daemon handler, and
// what each malformed one is refused with; the retry maps the answer and the status callback
// change.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>

#include "app/zema/core/zema_app.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/core/vek_client_registry.h"

namespace zem::Korvel {
namespace {

namespace sw = tarvex::zem::switching;

class ZemaAppVifTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        AppSlots() = ZemaAppSlots();
        AppSlots().setResultToPendingRpc = [this](const std::string& id, MpRpcObj* result) {
            results.emplace_back(id, std::unique_ptr<MpRpcObj>(result));
        };
        AppSlots().addVifRequest = [this](const VifRequestInfo& r) { requests.push_back(r); };
        app = ZemaApp::CreateInstance(&provider, nullptr);
    }
    void TearDown() override {
        app->Stop(0);
        ZemaApp::DestroyInstance();
        AppSlots() = ZemaAppSlots();
    }
    void Receive(const sw::VifMsg& msg, const std::string& correlation = "corr-1") {
        app->ProcessVifMsg(correlation, msg.SerializeAsString());
    }
    PortAttached* Port(size_t i) { return dynamic_cast<PortAttached*>(results.at(i).second.get()); }

    test_support::SyslogCapture log;
    AsioZemProvider provider{boost::property_tree::ptree(), "zema-vif-test"};
    ZemaApp* app = nullptr;
    std::vector<std::pair<std::string, std::unique_ptr<MpRpcObj>>> results;
    std::vector<VifRequestInfo> requests;
};

sw::VifMsg Answer(const std::string& opId) {
    sw::VifMsg msg;
    msg.set_type(1);
    if (!opId.empty()) msg.mutable_lp_attachment()->set_op_id(opId);
    return msg;
}

TEST_F(ZemaAppVifTest, AnswerCarriesThePortToThePendingRequest) {
    sw::VifMsg msg = Answer("op-1");
    auto* lp = msg.mutable_lp_attachment();
    lp->set_lp_id("lp");
    lp->set_vif_id("vif");
    lp->set_tz_id("tz");
    lp->set_ls_id("ls");
    lp->set_old_lp_id("old-lp");
    lp->set_vm_config_path("/vm.cfg");
    lp->set_port_text("port");
    auto* kv = lp->add_extra_configs();
    kv->set_key("k");
    kv->set_value("v");
    lp->mutable_init_state()->set_state("UNBLOCKED_VLAN");
    lp->mutable_init_state()->set_vlan_id(7);
    auto* r1 = lp->mutable_init_state()->add_vlan_ranges();
    r1->set_first(10);
    r1->set_last(20);
    auto* r2 = lp->mutable_init_state()->add_vlan_ranges();
    r2->set_first(30);
    r2->set_last(30);
    lp->mutable_site_config()->set_text2("site-2");
    Receive(msg);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, "op-1");
    PortAttached* port = Port(0);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->lpUuid, "lp");
    EXPECT_EQ(port->vifUuid, "vif");
    EXPECT_EQ(port->tzUuid, "tz");
    EXPECT_EQ(port->lsUuid, "ls");
    EXPECT_EQ(port->oldLpUuid, "old-lp");
    EXPECT_EQ(port->pendoPath, "/vm.cfg");
    EXPECT_EQ(port->portText, "port");
    EXPECT_EQ(port->extraConfigs, (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_EQ(port->initState, "UNBLOCKED_VLAN");
    EXPECT_EQ(port->vlanId, 7);
    EXPECT_EQ(port->vlanRanges, (std::vector<std::pair<int32_t, int32_t>>{{10, 20}, {30, 30}}));
    EXPECT_EQ(port->siteConfig2, "site-2");
    EXPECT_TRUE(port->error.empty());
    // Not sent by this agent: both retry maps say so, the answer still got through.
    EXPECT_EQ(log.Count("No correlationId (corr-1) in idMap."), 1u);
    EXPECT_EQ(log.Count("No entry with opId () in msgRetryContextMap."), 1u);
}

TEST_F(ZemaAppVifTest, AnswersAndRequestsThatAreRefusedOrOdd) {
    struct Case {
        const char* name;
        sw::VifMsg msg;
        const char* line;
        size_t results;
        size_t requests;
    };
    sw::VifMsg untyped;
    untyped.mutable_lp_attachment()->set_op_id("op-2");
    sw::VifMsg failed = Answer("op-3");
    failed.mutable_lp_attachment()->set_error("no such port");
    failed.mutable_lp_attachment()->mutable_init_state()->set_state("BLOCKED");
    failed.mutable_lp_attachment()->mutable_init_state()->add_vlan_ranges()->set_first(1);
    sw::VifMsg unsetOp;
    unsetOp.set_type(0);
    sw::VifMsg unknownOp = unsetOp;
    unknownOp.set_operation(7);
    sw::VifMsg restoreNoVif = unsetOp;
    restoreNoVif.set_operation(3);
    sw::VifMsg restoreEmptyVif = restoreNoVif;
    restoreEmptyVif.mutable_lp_attachment()->set_vif_id("");
    sw::VifMsg securityOnly = restoreNoVif;
    auto* lp = securityOnly.mutable_lp_attachment();
    lp->set_vif_id("vif");
    lp->set_lp_id("lp");
    lp->set_tz_id("tz");
    lp->mutable_init_state()->set_state("SECURITY_ONLY");
    sw::VifMsg securityOnlyEmptyPort = securityOnly;
    securityOnlyEmptyPort.mutable_lp_attachment()->set_lp_id("");
    securityOnlyEmptyPort.mutable_lp_attachment()->set_old_lp_id("dvport-7");
    sw::VifMsg detachNoPort = unsetOp;
    detachNoPort.set_operation(1);
    detachNoPort.mutable_lp_attachment()->set_ls_id("ls");
    sw::VifMsg detachEmpty = detachNoPort;
    detachEmpty.mutable_lp_attachment()->set_lp_id("");
    sw::VifMsg otherType = unsetOp;
    otherType.set_type(5);
    // A restore that names everything but its operation id: its reply could answer nothing.
    sw::VifMsg restoreNoOpId = restoreNoVif;
    restoreNoOpId.mutable_lp_attachment()->set_vif_id("vif");
    const std::vector<Case> cases = {
        {"no operation id", Answer(""), "errorCode=\"VEK41510\"", 0, 0},
        {"no type", untyped, "errorCode=\"VEK41507\"", 1, 0},
        {"failed", failed, "VIF response returned operation failure: no such port", 1, 0},
        {"unset operation", unsetOp, "errorCode=\"VEK41508\"", 0, 0},
        {"unknown operation", unknownOp, "has unknown operation [7]", 0, 0},
        {"restore without vif", restoreNoVif, "VifUuid not present for Vif Restore operation", 0, 0},
        {"restore with an empty vif", restoreEmptyVif, "VifUuid not present for Vif Restore operation", 0, 0},
        {"security-only without dvPort", securityOnly,
         "dvPort info not present for security-only Vif Restore operation", 0, 0},
        {"security-only with an empty port", securityOnlyEmptyPort,
         "dvPort info not present for security-only Vif Restore operation", 0, 0},
        {"detach without a port", detachNoPort,
         "Ignored a detach-port REQUEST VifMsg [] from MP without a logical-port id", 0, 0},
        {"detach with an empty port", detachEmpty,
         "Ignored a detach-port REQUEST VifMsg [] from MP without a logical-port id", 0, 0},
        {"other type", otherType, nullptr, 0, 0},
        {"restore without an operation id", restoreNoOpId,
         "Ignored a REQUEST VifMsg from MP for operation [3] without an operation id", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        results.clear();
        requests.clear();
        Receive(c.msg);
        if (c.line != nullptr) {
            EXPECT_EQ(log.Count(c.line), 1u);
        }
        EXPECT_EQ(results.size(), c.results);
        EXPECT_EQ(requests.size(), c.requests);
    }
    log.Clear();
    app->ProcessVifMsg("corr", std::string("\x0a\x05", 2));
    EXPECT_EQ(log.Count("errorCode=\"VEK41514\""), 1u);
    Receive(failed);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(Port(0)->error, "no such port");
    EXPECT_TRUE(Port(0)->vlanRanges.empty());
}

TEST_F(ZemaAppVifTest, DetachAndRestoreRequestsReachTheHandler) {
    sw::VifMsg detach;
    detach.set_type(0);
    detach.set_operation(1);
    detach.mutable_lp_attachment()->set_op_id("op-d");
    detach.mutable_lp_attachment()->set_ls_id("ls");
    detach.mutable_lp_attachment()->set_lp_id("lp-d");
    detach.mutable_lp_attachment()->set_tz_id("tz");
    sw::VifMsg restore;
    restore.set_type(0);
    restore.set_operation(3);
    auto* lp = restore.mutable_lp_attachment();
    lp->set_op_id("op-r");
    lp->set_vif_id("vif");
    lp->set_lp_id("lp");
    lp->set_tz_id("tz");
    lp->set_old_lp_id("dvport-7");
    lp->set_restore_text("restore");
    lp->mutable_init_state()->set_state("SECURITY_ONLY");
    Receive(detach);
    Receive(restore);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].kind, VifRequestInfo::kDetach);
    EXPECT_EQ(requests[0].opId, "op-d");
    EXPECT_EQ(requests[0].lsId, "ls");
    EXPECT_EQ(requests[0].tzId, "tz");
    EXPECT_EQ(requests[0].lpId, "lp-d");
    EXPECT_EQ(requests[1].kind, VifRequestInfo::kRestore);
    EXPECT_EQ(requests[1].vifId, "vif");
    EXPECT_EQ(requests[1].lpId, "lp");
    EXPECT_EQ(requests[1].searchSwitch, "tz");
    EXPECT_EQ(requests[1].restoreText, "restore");
    ASSERT_TRUE(requests[1].portConfig);
    EXPECT_EQ(requests[1].portConfig->initState, "SECURITY_ONLY");
    EXPECT_EQ(requests[1].portConfig->dvPortInfo, "dvport-7");
}

// Nothing answers a detach of the management plane: one without an operation id (or any id but
// its port) is queued with those ids empty, not refused.
TEST_F(ZemaAppVifTest, AnMpDetachIsQueuedWithItsAbsentIdsEmpty) {
    sw::VifMsg noOpId;
    noOpId.set_type(0);
    noOpId.set_operation(1);
    noOpId.mutable_lp_attachment()->set_lp_id("lp-d");
    sw::VifMsg emptyOpId = noOpId;
    emptyOpId.mutable_lp_attachment()->set_op_id("");
    for (const sw::VifMsg& msg : {noOpId, emptyOpId}) {
        SCOPED_TRACE(msg.ShortDebugString());
        log.Clear();
        requests.clear();
        Receive(msg);
        ASSERT_EQ(requests.size(), 1u) << log.All();
        EXPECT_EQ(requests[0].kind, VifRequestInfo::kDetach);
        EXPECT_EQ(requests[0].lpId, "lp-d");
        EXPECT_EQ(requests[0].opId, "");
        EXPECT_EQ(requests[0].lsId, "");
        EXPECT_EQ(requests[0].tzId, "");
        EXPECT_EQ(log.Count("level=\"ERROR\""), 0u) << log.All();
    }
}

TEST_F(ZemaAppVifTest, RetryMapsAndTheStatusCallback) {
    auto context = boost::make_shared<MsgRetryContext>("bytes", ZiraSet(), "op-1", "corr-1",
                                                       "com.tarvex.zem.switching.VifMsg");
    auto enter = [&] {
        boost::lock_guard<boost::mutex> lock(app->retryMapMutex);
        app->idMap["corr-1"] = "op-1";
        app->msgRetryContextMap["op-1"] = context;
    };
    enter();
    // Delivered: nothing changes. Unknown correlation id: nothing to resend.
    app->VekClientStatusCallback(0, "corr-1");
    app->VekClientStatusCallback(1, "corr-9");
    EXPECT_EQ(app->RetryMapSizes(), (std::pair<size_t, size_t>{1, 1}));
    EXPECT_EQ(log.Count("No entry with correlationId (corr-9) in idMap."), 1u);
    // The answer of the operation ends its resending.
    Receive(Answer("op-1"), "corr-1");
    EXPECT_EQ(app->RetryMapSizes(), (std::pair<size_t, size_t>{0, 0}));
    enter();
    app->RemoveMsgRetryContextForOpId("op-1");
    EXPECT_EQ(app->RetryMapSizes(), (std::pair<size_t, size_t>{0, 0}));
    app->RemoveMsgRetryContextForOpId("op-1");
    EXPECT_EQ(log.Count("[RemoveMsgRetryContextForOpId] No entry with opId (op-1) in msgRetryContextMap."),
              1u);
}

// A failed VIF request is sent again only after its pause, and its context stays registered
// meanwhile: the operation's end while the resend waits removes it (no "No entry" error) and the
// resend is dropped. An operation whose resends ran out is not sent again.
TEST_F(ZemaAppVifTest, AResendWaitsItsPauseAndIsDroppedWhenTheOperationEnds) {
    std::mutex m;
    std::condition_variable changed;
    bool release = false;
    std::vector<int> pauses;
    AppSlots().sendSleep = [&](std::chrono::seconds d) {
        std::unique_lock<std::mutex> lock(m);
        pauses.push_back(static_cast<int>(d.count()));
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    const std::string kVif = "com.tarvex.zem.switching.VifMsg";
    auto enter = [&](const std::string& corr, const std::string& op, int resends) {
        auto context = boost::make_shared<MsgRetryContext>("bytes", ZiraSet(), op, corr, kVif);
        context->resends = resends;
        boost::lock_guard<boost::mutex> lock(app->retryMapMutex);
        app->idMap[corr] = op;
        app->msgRetryContextMap[op] = context;
    };
    enter("corr-1", "op-1", 0);
    app->VekClientStatusCallback(1, "corr-1");
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !pauses.empty(); }))
            << "the resend did not pause";
        EXPECT_EQ(pauses, std::vector<int>{static_cast<int>(kVifResendPause.count())});
    }
    EXPECT_EQ(app->RetryMapSizes(), (std::pair<size_t, size_t>{0, 1}));
    app->RemoveMsgRetryContextForOpId("op-1");
    EXPECT_EQ(app->RetryMapSizes(), (std::pair<size_t, size_t>{0, 0}));
    EXPECT_EQ(log.Count("No entry with opId (op-1)"), 0u);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        changed.notify_all();
    }
    EXPECT_TRUE(test_support::Eventually(
        [&] { return log.Count("operation (op-1) has ended; not sent again") == 1; }));
    EXPECT_EQ(app->RetryMapSizes(), (std::pair<size_t, size_t>{0, 0}));

    enter("corr-2", "op-2", kMaxVifResends);
    app->VekClientStatusCallback(1, "corr-2");
    EXPECT_EQ(log.Count("operation (op-2) not sent again: its " + std::to_string(kMaxVifResends) +
                        " resends failed."),
              1u);
    EXPECT_EQ(app->RetryMapSizes(), (std::pair<size_t, size_t>{0, 0}));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(pauses.size(), 1u);
}

// Nothing takes the restore answer: four sends, fifteen seconds apart, then it is given up.
TEST_F(ZemaAppVifTest, RestoreAnswerIsTriedFourTimes) {
    std::vector<int> pauses;
    AppSlots().sendSleep = [&](std::chrono::seconds d) {
        if (d.count() != 1) pauses.push_back(static_cast<int>(d.count()));
    };
    EXPECT_FALSE(app->SendVIFRestoreResponse("op-r", "vif-r", "ls", "lp", "/vm.cfg", "host", "restore"));
    EXPECT_EQ(pauses, (std::vector<int>{15, 15, 15, 15}));
    for (int left : {4, 3, 2, 1})
        EXPECT_EQ(log.Count("for VIF [vif-r]. Retries left: [" + std::to_string(left) + "]"), 1u);
    EXPECT_EQ(log.Count("VIF Restore [vif-r] reply not sent. Retries exhausted."), 1u);
    EXPECT_EQ(app->RetryMapSizes(), (std::pair<size_t, size_t>{0, 0}));
}

TEST_F(ZemaAppVifTest, NewPortAttachedIsEmpty) {
    PortAttached port;
    EXPECT_TRUE(port.opId.empty() && port.vifUuid.empty() && port.initState.empty());
    EXPECT_EQ(port.vlanId, -1);
    EXPECT_TRUE(port.extraConfigs.empty() && port.vlanRanges.empty());
    EXPECT_EQ(port.GetText(), "");
}

}  // namespace
}  // namespace zem::Korvel
