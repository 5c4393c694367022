// Branches of the VIF attach flow that the daemon sees only in its reply: the maintenance-mode
// refusal, a deferred operation, and the security-only port writes of a port-group switch,
// through the simulated daemon and the handler pool.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/zema/ulvo/handler_thread.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/ulvo_link.h"

namespace zem::zema {
namespace {

using hostsim::TrevdReply;

class VifFlowsTest : public UlvoLinkTest {};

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

}  // namespace
}  // namespace zem::zema
