// Branches of the VIF attach flow that the daemon sees only in its reply: the maintenance-mode
// refusal, a deferred operation, and the security-only port writes of a port-group switch,
// through the simulated daemon and the handler pool.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/zema/common/util.h"
#include "app/zema/ulvo/handler_thread.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/port_attached.h"
#include "app/zema/ulvo/vif_request.h"
#include "tests/fixtures/lumo_helper.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/ulvo_link.h"

namespace zem::zema {
namespace {

using hostsim::TrevdReply;

class VifFlowsTest : public UlvoLinkTest {
  protected:
    void TearDown() override {
        if (helperStarted_) LumoHandler::GetInstance()->TerminateZemaLumoPy();
        UlvoLinkTest::TearDown();
    }

    // The manager of FillWorkingPeers, with `amend` changing each answer it gives (by the
    // logical switch asked for and whether the caller waits).
    void AmendAttachAnswers(
        std::function<void(const std::string& ls, bool wait, PortAttached& reply)> amend) {
        Slots().mpAddVnicAttachment =
            [attach = Slots().mpAddVnicAttachment, amend](
                const std::string& opId, const std::string& vif, const std::string& ls, const std::string& lp,
                const std::string& pendo, Thread& waiter, bool wait, PortAttached& reply) {
                attach(opId, vif, ls, lp, pendo, waiter, wait, reply);
                amend(ls, wait, reply);
            };
    }

    // The process-wide helper over the simulated "zemaLumo.py" with the state file `state`.
    void StartHelper(const std::string& state) {
        dir_.Write("state.json", state);
        LumoHandlerOptions o = test_support::LumoHelperOptions(dir_, &clock_);
        o.replyTimeoutSec = 5;
        LumoHandler::CreateInstance(o);
        LumoHandler::GetInstance()->SetLogin("zem-user", "");
        helperStarted_ = true;
        ASSERT_EQ(LumoHandler::GetInstance()->Start(), 0);
    }

    size_t CountCalls(const std::string& call) {
        size_t n = 0;
        for (const std::string& c : calls_.Calls()) n += c == call ? 1 : 0;
        return n;
    }

    bool helperStarted_ = false;
};

// Neither a refused nor a deferred request reaches the manager: in maintenance mode the attach
// fails with its text (41544); a deferred attach succeeds, and a deferred attach-to-VIF answers
// the VIF it was given.
TEST_F(VifFlowsTest, MaintenanceModeRefusesAndADeferredOperationIsAnsweredWithoutTheManager) {
    FillWorkingPeers();
    std::atomic<bool> maintenance{false}, defer{false};
    Slots().isInMaintenanceMode = [&] { return maintenance.load(); };
    Slots().shouldDeferVifOperation = [&](const TrevdRequest&) { return defer.load(); };
    StartLink();
    struct Case {
        const char* name;
        bool maintenance;
        bool defer;
        uint32_t op;
        uint32_t result;
        const char* text;  // the reply's text; "=vif" for the request's own VIF
        bool refusedLine;
    };
    const Case cases[] = {
        {"maintenance, attach", true, false, kOpAttachPort, kNetworkOpFailure, kMaintenanceModeError, true},
        {"maintenance, attach to vif", true, false, kOpAttachPortToVifUuid, kNetworkOpFailure,
         kMaintenanceModeError, true},
        {"deferred attach", false, true, kOpAttachPort, kNetworkOpSuccess, "", false},
        {"deferred attach to vif", false, true, kOpAttachPortToVifUuid, kNetworkOpSuccess, "=vif", false},
        {"deferred detach", false, true, kOpDetachPort, kNetworkOpSuccess, "", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::SyslogCapture log;
        maintenance = c.maintenance;
        defer = c.defer;
        const std::string vif = "vif-flow-" + std::to_string(++n);
        TrevdReply reply = AskVif("op-" + std::to_string(n), c.op, vif, "ls-1", "");
        EXPECT_EQ(reply.header.result, c.result);
        EXPECT_EQ(reply.Text(), std::string(c.text) == "=vif" ? vif : std::string(c.text));
        EXPECT_FALSE(calls_.Has("attach " + vif + " ls-1  braknic wait"));
        EXPECT_FALSE(calls_.Has("attach " + vif + " ls-1  braknic nowait"));
        EXPECT_FALSE(calls_.Has("detach " + vif + " ls-1"));
        EXPECT_EQ(log.Count("Cannot operate in maintenance mode"), c.refusedLine ? 1u : 0u);
        EXPECT_EQ(log.Count("Defer Vif operation OpaqueNetwork"), c.defer ? 1u : 0u);
    }
}

// A port-group switch ("dvportgroup-<n>:<switch>") gets no local port: the four security
// settings go on the daemon's port, retried up to three rounds a second apart; a name without
// the switch part writes nothing (44423). The attach is answered success either way.
TEST_F(VifFlowsTest, SecurityOnlyPortsGetTheirSettingsInAtMostThreeRounds) {
    FillWorkingPeers();
    std::atomic<int> failingRounds{0}, writes{0};
    std::mutex keysMutex;
    std::vector<std::string> keys;
    Slots().setPortExtraConfig = [&](const std::string& dvs, const std::string& port, const std::string& key,
                                     const std::string& value, std::string& error) {
        const int write = writes++;
        {
            std::lock_guard<std::mutex> lock(keysMutex);
            keys.push_back(dvs + " " + port + " " + key + "=" + value);
        }
        if (write / 4 < failingRounds.load()) {
            error = "port busy";
            return -1;
        }
        return 0;
    };
    StartLink();
    struct Case {
        const char* name;
        const char* ls;
        int failingRounds;
        int writes;
        size_t retryLines;
        size_t gaveUpLines;
        size_t noSwitchLines;
    };
    const Case cases[] = {
        {"first round", "dvportgroup-7:dvs-9", 0, 4, 0, 0, 0},
        {"third round", "dvportgroup-7:dvs-9", 2, 12, 2, 0, 0},
        {"never", "dvportgroup-7:dvs-9", 3, 12, 2, 1, 0},
        {"no switch part", "dvportgroup-7", 0, 0, 0, 0, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::SyslogCapture log;
        failingRounds = c.failingRounds;
        writes = 0;
        {
            std::lock_guard<std::mutex> lock(keysMutex);
            keys.clear();
        }
        const std::string vif = "vif-sec-" + std::to_string(++n);
        TrevdReply reply = AskVif("sec-" + std::to_string(n), kOpAttachPort, vif, c.ls);
        EXPECT_EQ(reply.header.result, kNetworkOpSuccess) << reply.Text();
        EXPECT_EQ(writes.load(), c.writes);
        EXPECT_EQ(log.Count("extra-configs, error [port busy]. Retrying"), c.retryLines);
        EXPECT_EQ(log.Count("Failed [3] times to set port"), c.gaveUpLines);
        EXPECT_EQ(log.Count("Unable to find dvs and port ids for security from logical switch origin"),
                  c.noSwitchLines);
        EXPECT_FALSE(calls_.Has("create lp-" + vif + " " + vif + " /vm/a.cfg block=1"))
            << "a port-group switch got a local port";
        if (c.writes > 0) {
            std::lock_guard<std::mutex> lock(keysMutex);
            ASSERT_GE(keys.size(), 4u);
            EXPECT_EQ(keys[0], "dvs-9  com.tarvex.port.extraConfig.security.enable=true");
            EXPECT_EQ(keys[1], "dvs-9  com.tarvex.port.extraConfig.vnic.external.id=" + vif);
            EXPECT_EQ(keys[3], "dvs-9  com.tarvex.port.extraConfig.logicalPort.id=lp-" + vif);
        }
    }
}

// The manager answers an attach with the VIF's prior port (a VM moved to another switch): the
// VIF is cleared from that port, and an attach of the VIF back to the prior switch within the
// same operation is offered the prior port (until an attach of another operation). When the clear fails, the
// VIF is sent back to its prior port without waiting for the manager, and the attach fails with the clear's
// text.
TEST_F(VifFlowsTest, APriorPortIsClearedOfferedOnTheWayBackAndRestoredWhenTheClearFails) {
    FillWorkingPeers();
    AmendAttachAnswers([](const std::string& ls, bool wait, PortAttached& reply) {
        if (ls == "ls-new" && wait) {
            reply.oldLpUuid = "lp-old";
            reply.oldLsUuid = "ls-old";
            reply.oldTzUuid = "tz-0";
        }
    });
    std::atomic<bool> clearFails{false};
    auto clear = Slots().clearVifFromPort;
    Slots().clearVifFromPort = [&, clear](const std::string& tz, std::string& dvs, const std::string& lp,
                                          const std::string& leave, const std::string& vif, bool all,
                                          const std::string& ls, std::string& error) {
        const int rc = clear(tz, dvs, lp, leave, vif, all, ls, error);
        if (clearFails && lp == "lp-old") {
            error = "port lp-old is busy";
            return -1;
        }
        return rc;
    };
    StartLink();

    TrevdReply reply = AskVif("move-1", kOpAttachPort, "vif-m", "ls-new");
    EXPECT_EQ(reply.header.result, kNetworkOpSuccess) << reply.Text();
    EXPECT_TRUE(calls_.Has("clear vif-m tz=tz-0 lp=lp-old leave="));
    EXPECT_TRUE(calls_.Has("create lp-vif-m vif-m /vm/a.cfg block=1"));
    // Back to the prior switch in the same operation: the prior port is offered. An attach of
    // another operation forgets it, so the way back then offers nothing.
    reply = AskVif("move-2", kOpAttachPort, "vif-m", "ls-old");
    EXPECT_EQ(reply.header.result, kNetworkOpSuccess) << reply.Text();
    EXPECT_TRUE(calls_.Has("attach vif-m ls-old lp-old /vm/a.cfg wait"));
    reply = AskVif("later-1", kOpAttachPort, "vif-m", "ls-old");
    EXPECT_TRUE(calls_.Has("attach vif-m ls-old  /vm/a.cfg wait"));
    const size_t offers = CountCalls("attach vif-m ls-old lp-old /vm/a.cfg wait");
    reply = AskVif("move-3", kOpAttachPort, "vif-m", "ls-old");
    EXPECT_EQ(CountCalls("attach vif-m ls-old lp-old /vm/a.cfg wait"), offers);

    clearFails = true;
    reply = AskVif("fail-1", kOpAttachPort, "vif-r", "ls-new");
    EXPECT_EQ(reply.header.result, kNetworkOpFailure);
    EXPECT_EQ(reply.Text(), "port lp-old is busy");
    EXPECT_TRUE(calls_.Has("attach vif-r ls-old lp-old /vm/a.cfg nowait")) << "the VIF was not sent back";
    EXPECT_FALSE(calls_.Has("create lp-vif-r vif-r /vm/a.cfg block=1"));
}

// A port the manager marks PENDING_CONF takes its VM's tags from the VM's prior port when that
// port is found and read whole (the prior port is deleted either way); otherwise it joins the
// site-configuration fetch list, and the fetch later reads the port's own tags: a read that
// fails part-way sends nothing and keeps the VIF in the list, a whole read is sent, takes the VIF
// out of the list and clears the port's pending state.
TEST_F(VifFlowsTest, PendingConfTakesThePriorPortsTagsOrFetchesTheSiteConfigurationWhole) {
    FillWorkingPeers();
    AmendAttachAnswers(
        [](const std::string&, bool, PortAttached& reply) { reply.initState = kInitStatePendingConf; });
    std::atomic<bool> priorFound{true};
    Slots().findPortToFetchVmTags = [&](const std::string& vif, const std::string&, const std::string&,
                                        const std::string&, std::string& dvs, std::string& prior) {
        calls_.Add("find-prior " + vif);
        if (!priorFound) return -1;
        dvs = "dvs-1";
        prior = "prior-" + vif;
        return 0;
    };
    // Every port holds one tag; the key of `failingKey` cannot be read on `failingPort`.
    std::mutex failMutex;
    std::string failingPort;
    const std::string tagKey = "com.tarvex.port.extraConfig.vm.tagset";
    const std::string failingKey = tagKey + "3";
    Slots().getPortExtraConfig = [&](const std::string& port, const std::string&, const std::string& key,
                                     std::string& value, std::string& error) {
        std::lock_guard<std::mutex> lock(failMutex);
        if (port == failingPort && key == failingKey) {
            error = "read failed";
            return -1;
        }
        if (key == tagKey) value = "tags-of-" + port;
        return 0;
    };
    Slots().mpUpdateVnicAttachment = [&](const std::string&, const std::string& vif, const std::string&,
                                         const std::string& lp, Thread&,
                                         const std::map<std::string, std::string>& siteConfig, std::string&) {
        std::string text = "update " + vif + " " + lp;
        for (const auto& [key, value] : siteConfig)
            text += " " + key.substr(key.rfind('.') + 1) + "=" + value;
        calls_.Add(text);
    };
    Slots().deletePort = [&](const std::string& tz, const std::string& port, std::string&) {
        calls_.Add("delete " + tz + " " + port);
        return 0;
    };
    std::mutex listMutex;
    std::map<std::string, VifRequestPtr> fetchList;
    Slots().addVifToSiteConfigFetchList = [&](const std::string& vif, const VifRequestPtr& request) {
        std::lock_guard<std::mutex> lock(listMutex);
        fetchList[vif] = request;
    };
    Slots().removeVifFromSiteConfigFetchList = [&](const std::string& vif) {
        std::lock_guard<std::mutex> lock(listMutex);
        fetchList.erase(vif);
    };
    auto listed = [&](const std::string& vif) {
        std::lock_guard<std::mutex> lock(listMutex);
        return fetchList.count(vif) == 1 ? fetchList[vif] : VifRequestPtr();
    };
    StartLink();

    // The prior port is read whole: its tags go with the new port, nothing is fetched later.
    EXPECT_EQ(AskVif("pc-1", kOpAttachPort, "vif-p1", "ls-1").header.result, kNetworkOpSuccess);
    EXPECT_TRUE(calls_.Has("update vif-p1 lp-vif-p1 tagset=tags-of-prior-vif-p1"));
    EXPECT_TRUE(calls_.Has("delete tz-1 prior-vif-p1"));
    EXPECT_FALSE(listed("vif-p1"));

    // The prior port cannot be read whole: nothing is sent from it, the VIF waits in the list.
    {
        std::lock_guard<std::mutex> lock(failMutex);
        failingPort = "prior-vif-p2";
    }
    EXPECT_EQ(AskVif("pc-2", kOpAttachPort, "vif-p2", "ls-1").header.result, kNetworkOpSuccess);
    EXPECT_FALSE(calls_.Has("update vif-p2 lp-vif-p2 tagset=tags-of-prior-vif-p2"));
    EXPECT_TRUE(calls_.Has("delete tz-1 prior-vif-p2"));
    ASSERT_TRUE(listed("vif-p2"));

    // No prior port: straight to the list.
    priorFound = false;
    EXPECT_EQ(AskVif("pc-3", kOpAttachPort, "vif-p3", "ls-1").header.result, kNetworkOpSuccess);
    EXPECT_FALSE(calls_.Has("delete tz-1 prior-vif-p3"));
    VifRequestPtr fetch = listed("vif-p3");
    ASSERT_TRUE(fetch);

    // The fetch of a port that fails part-way: no update, still listed.
    {
        std::lock_guard<std::mutex> lock(failMutex);
        failingPort = "lp-vif-p3";
    }
    test_support::SyslogCapture log;
    handler_->AddVifRequest(fetch);
    ASSERT_TRUE(test_support::Eventually(
        [&] { return log.Count("Failed to reply to MP for port [lp-vif-p3]") == 1; }));
    EXPECT_FALSE(calls_.Has("update vif-p3 lp-vif-p3 tagset=tags-of-lp-vif-p3"));
    EXPECT_TRUE(listed("vif-p3"));
    EXPECT_EQ(log.Count("Successfully replied to MP for port [lp-vif-p3]"), 0u);

    // Read whole the next time: sent, out of the list, pending state cleared.
    {
        std::lock_guard<std::mutex> lock(failMutex);
        failingPort.clear();
    }
    handler_->AddVifRequest(fetch);  // the list's own request, as a state message queues it
    ASSERT_TRUE(test_support::Eventually(
        [&] { return log.Count("Successfully replied to MP for port [lp-vif-p3]") == 1; }));

    EXPECT_TRUE(calls_.Has("update vif-p3 lp-vif-p3 tagset=tags-of-lp-vif-p3"));
    EXPECT_FALSE(listed("vif-p3"));
    EXPECT_TRUE(calls_.Has("pending dvs-1 lp-vif-p3 pending_conf=true"));
}

// What a daemon detach clears, by what the manager's answer names: the port it names; without
// a port the VIF's port found by its id, else the VIF's prior port, else a search of every
// port; a pendo path other than the request's is written to the port instead. A failed manager
// call marks the VIF's port "detach_port=false" and is answered with the manager's text.
TEST_F(VifFlowsTest, ADaemonDetachClearsWhatTheManagersAnswerNames) {
    FillWorkingPeers();
    struct Answer {
        std::string error, lp, vif, pendo;
    };
    std::mutex answerMutex;
    Answer answer;
    Slots().mpRemoveVnicAttachment = [&](const std::string&, const std::string& vif, const std::string& ls,
                                         const std::string&, const std::string&, Thread&, bool,
                                         PortAttached& reply) {
        std::lock_guard<std::mutex> lock(answerMutex);
        calls_.Add("detach " + vif + " " + ls);
        reply.error = answer.error;
        reply.lpUuid = answer.lp;
        reply.vifUuid = answer.vif;
        reply.pendoPath = answer.pendo;
        reply.tzUuid = answer.lp.empty() ? "" : "tz-1";
    };
    std::atomic<bool> portFound{true};
    Slots().findPortByVifUuid = [&](const std::string& vif, const std::string&, const std::string& done,
                                    std::string&, std::string& dvsId, std::string& portKey) {
        calls_.Add("find " + vif + " " + done);
        if (!portFound) return -1;
        dvsId = "dvs-1";
        portKey = "port-" + vif;
        return 0;
    };
    Slots().updatePendoPath = [&](const std::string& tz, const std::string& lp, const std::string& pendo,
                                  std::string&) {
        calls_.Add("pendo " + tz + " " + lp + " " + pendo);
        return 0;
    };
    StartLink();

    struct Case {
        const char* name;
        Answer answer;
        bool portFound;
        uint32_t result;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"the named port",
         {"", "lp-9", "vif-d1", ""},
         true,
         kNetworkOpSuccess,
         {"pending dvs-1 port-vif-d1 detach_port=true", "clear vif-d1 tz=tz-1 lp=lp-9 leave="}},
        {"no port named: the VIF's port",
         {"", "", "", ""},
         true,
         kNetworkOpSuccess,
         {"clear vif-d2 tz= lp=port-vif-d2 leave="}},
        {"no port anywhere: every port searched",
         {"", "", "", ""},
         false,
         kNetworkOpSuccess,
         {"clear vif-d3 tz= lp= leave="}},
        {"another pendo path",
         {"", "lp-9", "", "/guests/web-02/web-02.pendo"},
         true,
         kNetworkOpSuccess,
         {"pendo tz-1 lp-9 /guests/web-02/web-02.pendo"}},
        {"manager unreachable",
         {kMpTimeoutError, "", "", ""},
         true,
         kNetworkOpFailure,
         {"pending dvs-1 port-vif-d5 detach_port=false"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(answerMutex);
            answer = c.answer;
        }
        portFound = c.portFound;
        const std::string vif = "vif-d" + std::to_string(++n);
        TrevdReply reply = AskVif("detach-" + std::to_string(n), kOpDetachPort, vif, "ls-1");
        EXPECT_EQ(reply.header.result, c.result) << reply.Text();
        if (c.result == kNetworkOpFailure) {
            EXPECT_EQ(reply.Text(), kMpTimeoutError);
        }
        for (const std::string& call : c.expected) EXPECT_TRUE(calls_.Has(call)) << call;
    }
    EXPECT_FALSE(calls_.Has("pendo tz-1 lp-9 /vm/a.cfg")) << "the request's own path was written back";
}

// A manager's restore request: a VM NIC's restore looks up the VIF's port and asks the helper
// for the VM's pendo path (RPC 17), answering the manager with both; a security-only port gets
// its four security settings on the port the request names. Without a host id nothing is done.
TEST_F(VifFlowsTest, ARestoreAnswersThePortAndPathOrWritesTheSecuritySettings) {
    FillWorkingPeers();
    ASSERT_NO_FATAL_FAILURE(StartHelper(R"({"rpc": {"17": [0, "/guests/web-01/web-01.pendo"]}})"));
    std::mutex keysMutex;
    std::vector<std::string> keys;
    Slots().setPortExtraConfig = [&](const std::string& dvs, const std::string& port, const std::string& key,
                                     const std::string& value, std::string&) {
        std::lock_guard<std::mutex> lock(keysMutex);
        keys.push_back(dvs + " " + port + " " + key.substr(key.find("extraConfig.") + 12) + "=" + value);
        return 0;
    };
    Slots().sendVifRestoreResponse =
        [&](const std::string& opId, const std::string& vif, const std::string& ls, const std::string& lp,
            const std::string& pendo, const std::string& host, const std::string& ref) {
            calls_.Add("restored " + opId + " " + vif + " " + ls + " " + lp + " " + pendo + " " + host + " " +
                       ref);
        };
    StartLink();
    auto restore = [&](const std::string& opId, const std::string& vif,
                       std::shared_ptr<PortConfigSpec> config) {
        auto request = std::make_shared<VifRequest>();
        request->opId = opId;
        request->op = kVifMpRestore;
        request->vif = vif;
        request->ls = "ls-1";
        request->lp = "lp-of-mp";
        request->pendo = "/guests/web-01";
        request->replyRef = "ref-" + opId;
        request->dvsId = "dvs-7";
        request->portConfig = std::move(config);
        handler_->AddVifRequest(request);
    };

    UnsetHostId();
    test_support::SyslogCapture log;
    restore("r-0", "vif-r0", nullptr);
    ASSERT_TRUE(test_support::Eventually(
        [&] { return log.Count("Ignored vif restore for the host is not setup for zem operation") == 1; }));

    SetHostId("host-1");
    restore("r-1", "vif-r1", nullptr);
    ASSERT_TRUE(test_support::Eventually([&] {
        return calls_.Has("restored r-1 vif-r1 ls-1 port-vif-r1 /guests/web-01/web-01.pendo host-1 ref-r-1");
    }));

    auto security = std::make_shared<PortConfigSpec>();
    security->initState = kInitStateSecurityOnly;
    security->attachmentId = "port-77";
    restore("r-2", "vif-r2", security);
    ASSERT_TRUE(test_support::Eventually(
        [&] { return calls_.Has("restored r-2 vif-r2 ls-1 lp-of-mp /guests/web-01 host-1 ref-r-2"); }));
    std::lock_guard<std::mutex> lock(keysMutex);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "dvs-7 port-77 security.enable=true", "dvs-7 port-77 vnic.external.id=vif-r2",
                        "dvs-7 port-77 opaqueNetwork.id=ls-1", "dvs-7 port-77 logicalPort.id=lp-of-mp"}));
    EXPECT_FALSE(calls_.Has("restored r-0 vif-r0 ls-1 port-vif-r0 /guests/web-01 host-1 ref-r-0"));
}

// Pre-created ports of VM NICs that come without a pendo path take their VM's path from the
// helper ("getPendoPathOfVm"), asked once per VM during one pre-creation: the answers are kept
// until the pre-creation ends, so the next one asks again. A failed creation ends it with the
// port named in the error. A manager-requested detach clears the named port without a VIF.
TEST_F(VifFlowsTest, PreCreatedPortsAskTheHelperOncePerVmForItsPathAndAManagerDetachClearsThePort) {
    FillWorkingPeers();
    ASSERT_NO_FATAL_FAILURE(
        StartHelper(R"({"commands": {"getPendoPathOfVm": "ok|/guests/vm-7/vm-7.pendo"}})"));
    std::atomic<bool> createFails{false};
    auto create = Slots().createPort;
    Slots().createPort = [&, create](const PortAttached& a, const std::string& pendo, int block,
                                     std::string& error) {
        create(a, pendo, block, error);
        if (!createFails) return 0;
        error = "no room on the switch";
        return -1;
    };
    StartLink();
    auto port = [](const std::string& vif, const std::string& attachment) {
        auto request = std::make_shared<VifRequest>("pre-" + vif, true, vif, "ls-1", "", "lp-" + vif);
        request->pendo.clear();  // the VM NIC's path is not known yet
        request->tz = "tz-1";
        request->portConfig = std::make_shared<PortConfigSpec>();
        request->portConfig->attachmentId = attachment;
        return request;
    };
    auto asked = [&] {
        size_t n = 0;
        for (const std::string& c : test_support::LumoCommands(dir_))
            n += c == "getPendoPathOfVm(vm-7)" ? 1 : 0;
        return n;
    };
    auto ports = std::make_shared<PreCreatedPortMap>();
    (*ports)["vif-a"] = port("vif-a", "vm-7:4000");
    (*ports)["vif-b"] = port("vif-b", "vm-7:4001");
    std::string error;
    ASSERT_FALSE(handler_->PreCreateDvPorts(ports, true, error)) << error;
    EXPECT_TRUE(calls_.Has("create lp-vif-a vif-a /guests/vm-7/vm-7.pendo block=1"));
    EXPECT_TRUE(calls_.Has("create lp-vif-b vif-b /guests/vm-7/vm-7.pendo block=1"));
    EXPECT_EQ(asked(), 1u) << "the helper was asked again for a VM whose path it gave";
    EXPECT_TRUE((*ports)["vif-a"]->preCreated);

    auto again = std::make_shared<PreCreatedPortMap>();
    (*again)["vif-c"] = port("vif-c", "vm-7:4002");
    createFails = true;
    EXPECT_TRUE(handler_->PreCreateDvPorts(again, true, error));
    EXPECT_EQ(error, "Failed to create DV port lp-vif-c with VIF vif-c. no room on the switch");
    EXPECT_EQ(asked(), 2u) << "a new pre-creation reused the last one's answers";

    auto detach = std::make_shared<VifRequest>();
    detach->opId = "mp-detach-1";
    detach->op = kVifMpDetachPort;
    detach->tz = "tz-5";
    detach->lp = "lp-5";
    detach->ls = "ls-5";
    handler_->AddVifRequest(detach);
    EXPECT_TRUE(test_support::Eventually([&] { return calls_.Has("clear  tz=tz-5 lp=lp-5 leave="); }));
}

// The VM id before the ":" of an attachment comes from the management plane and is written into
// the helper's command: one holding a helper separator is never sent (the port is made without
// a path, as when the helper does not know the VM), and the refusal is logged.
TEST_F(VifFlowsTest, AVmIdHoldingAHelperSeparatorIsNeverSentToTheHelper) {
    FillWorkingPeers();
    ASSERT_NO_FATAL_FAILURE(
        StartHelper(R"({"commands": {"getPendoPathOfVm": "ok|/guests/vm-7/vm-7.pendo"}})"));
    StartLink();
    test_support::SyslogCapture log;
    const std::vector<std::string> vmIds = {
        "vm-7)|clearPorts(", "vm-7;x", "vm-7,vm-8", "vm=7", "vm~7", "vm|7"};
    auto ports = std::make_shared<PreCreatedPortMap>();
    for (size_t i = 0; i < vmIds.size(); ++i) {
        const std::string vif = "vif-s" + std::to_string(i);
        auto request = std::make_shared<VifRequest>("pre-" + vif, true, vif, "ls-1", "", "lp-" + vif);
        request->pendo.clear();
        request->tz = "tz-1";
        request->portConfig = std::make_shared<PortConfigSpec>();
        request->portConfig->attachmentId = vmIds[i] + ":4000";
        (*ports)[vif] = request;
    }
    std::string error;
    ASSERT_FALSE(handler_->PreCreateDvPorts(ports, true, error)) << error;
    for (const std::string& c : test_support::LumoCommands(dir_))
        EXPECT_EQ(c.find("getPendoPathOfVm"), std::string::npos) << c;
    EXPECT_EQ(log.Count("Invalid character in the VM id of attachment"), vmIds.size()) << log.All();
    EXPECT_TRUE(calls_.Has("create lp-vif-s0 vif-s0  block=1"));
}

}  // namespace
}  // namespace zem::zema
