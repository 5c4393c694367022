// The client handler's configuration-database monitors against the database simulator and a
// real database client: which monitors each client set asks for, the security-feature toggle
// switching the identity firewall on and off, and the set-up failures (no database, a monitor
// the database client refuses, a client handler that throws).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/ctxteng/ctxt_client_handler.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ctxt_start_signal.h"
#include "app/ctxteng/idfw.h"
#include "framework/util/uuid_msg.h"
#include "platform/fwlib/fw_model_control.h"
#include "proto/tarndb.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/recording_task.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/zemda_support.h"

namespace {

using namespace Ctxt;
using zem::test_support::ConnectedDatabase;
using zem::test_support::Eventually;
using zem::test_support::PutObject;
using zem::test_support::SyslogCapture;
using namespace std::chrono_literals;
namespace db = tarvex::zem::tarndb;

const std::string kToggleA = "6d1c4a52-0b7e-4f3a-9c11-2a5e8f0d7b31";
const std::string kToggleB = "0f9e8d7c-6b5a-4493-8271-605f4e3d2c1b";

std::string Toggle(const std::string& id, std::initializer_list<std::pair<int, int>> features) {
    db::SecurityFeatureToggleMsg toggle;
    Util::StringToUuidMsg(id, *toggle.mutable_id());
    for (const auto& [type, enabled] : features) {
        db::FeatureMsg* f = toggle.add_features();
        if (type >= 0) f->set_feature_type(type);
        if (enabled >= 0) f->set_enabled(enabled != 0);
    }
    return toggle.SerializeAsString();
}

// An update as the database sends it: the toggle and its operation message.
db::MonitorUpdateMsg Update(const std::string& toggle, uint32_t op, int type = 195) {
    db::MonitorUpdateMsg update;
    update.set_object_type(static_cast<db::ObjectType>(type));
    db::SecurityFeatureToggleOpMsg opMsg;
    opMsg.mutable_operation()->set_op_code(op);
    update.set_operation(opMsg.SerializeAsString());
    update.set_new_value(toggle);
    return update;
}

db::ModifyRequestMsg Delete(const std::string& toggle) {
    db::ModifyRequestMsg request;
    db::TypedObjectMsg* object = request.add_modify()->mutable_delete_()->mutable_object();
    object->set_object_type(db::SECURITY_FEATURE_TOGGLE);
    object->set_value(toggle);
    return request;
}

// A stand-in for the IDS client, so that bit 4 has a client to activate.
class IdsPeer : public ICtxtClient {
  public:
    void Initialize(CtxtClientParamBlock&, boost::shared_ptr<zem::tarndb::TarnDbClient>&) override {}
    void VmPowerOnEventHandler(VmData*) override {}
    void VmPowerOffEventHandler(VmData*) override {}
    bool NetworkEventHandler(std::shared_ptr<ConnInfo>&, VmData*) override { return true; }
    void Shutdown() override {}
};

// The IDS stand-in whose Initialize waits at a latch, so that the test decides what arrives
// while IDS starts.
class HeldIdsPeer : public IdsPeer {
  public:
    void Initialize(CtxtClientParamBlock&, boost::shared_ptr<zem::tarndb::TarnDbClient>&) override {
        EXPECT_TRUE(release.Wait(std::chrono::seconds(30))) << "Initialize was never released";
    }
    zem::test_support::Latch release;
};

db::ModifyRequestMsg Put(const std::string& toggle) {
    return PutObject(db::SECURITY_FEATURE_TOGGLE, toggle);
}

class MonitorTest : public ::testing::Test {
  public:
    void SetUp() override {
        fwlib::FwModelControl::Reset();
        CtxtStartSignal::Instance().Reset();
        CtxtClientHandler::GetInstance().ResetClients();
        CtxtClientHandler::GetInstance().SetIdsMonitorHandlers({});
        log_.AtLevel(zem::LOG_LEVEL_DEBUG);
    }
    void TearDown() override {
        if (started_) CtxtCore::GetInstance().Shutdown(bitmap_);
        Idfw::GetInstance().HandleSecurityFeatureToggle(Update(Toggle(ToggleUuid(), {}), 8));
        Idfw::GetInstance().HandleSecurityFeatureToggle(false, "");
        Idfw::GetInstance().ReleaseRouter();
        CtxtClientHandler::GetInstance().ResetClients();
        CtxtClientHandler::GetInstance().SetIdsMonitorHandlers({});
    }

    static std::string ToggleUuid() { return Idfw::GetInstance().ToggleUuid(); }

    void Start(uint32_t bitmap, boost::shared_ptr<zem::tarndb::TarnDbClient> client) {
        bitmap_ = bitmap;
        boost::shared_ptr<zem::olk::OLKService> profiles;
        CtxtCore::GetInstance().Initialize("0", "4", "50", bitmap, params_, nullptr, client, profiles);
        ASSERT_TRUE(Eventually([] { return CtxtStartSignal::Instance().Done(); }));
        started_ = true;
    }

    // The object types of the monitor statements the simulator was asked for; without `am`, only
    // the client handler's. The malware-prevention configuration's own monitor names rules and
    // sections too (the database client then sends the handler's same statements no more).
    std::string MonitoredTypes(bool am = false) {
        std::string out;
        for (const std::string& call : database_.sim->Received()) {
            if (call.rfind("Monitor", 0) != 0 && call.rfind("ConfigureMonitor", 0) != 0) continue;
            if (!am && call.find("VM_GROUP_RELATION") != std::string::npos) continue;
            for (const char* type : {"GLOBAL_CONFIG", "SECURITY_FEATURE_TOGGLE", "RULE_SECTION", "RULE "})
                if (call.find(type) != std::string::npos && out.find(type) == std::string::npos)
                    out += std::string(type) + ",";
        }
        return out;
    }

    SyslogCapture log_{};
    HeldIdsPeer heldIds_;  // outlives the engine's take-down in TearDown
    ConnectedDatabase database_;
    CtxtClientParamBlock params_;
    uint32_t bitmap_ = 0;
    bool started_ = false;
};

TEST_F(MonitorTest, TheToggleInTheDatabaseSwitchesTheIdentityFirewallOnAndOff) {
    ASSERT_TRUE(database_.Start());
    Start(kClientIdfw, database_.client());
    EXPECT_EQ(log_.Count("CtxtClientHandler: Configured security feature toggle in TarnDB"), 1u);
    EXPECT_EQ(log_.Count("Configured Ids global config monitor"), 0u);
    ASSERT_TRUE(Eventually([&] { return MonitoredTypes() == "SECURITY_FEATURE_TOGGLE,"; }))
        << MonitoredTypes();
    ASSERT_TRUE(
        Eventually([] { return (CtxtClientHandler::GetInstance().ActiveClients() & kClientIdfw) != 0; }));
    EXPECT_FALSE(Idfw::GetInstance().IsEnabled());

    // Another writer switches the identity firewall on.
    ASSERT_TRUE(database_.sim->Modify(Put(Toggle(kToggleA, {{4, 1}, {5, 1}}))).ok());
    ASSERT_TRUE(Eventually([] { return Idfw::GetInstance().IsEnabled(); }));
    EXPECT_TRUE(log_.Has({"Idfw: Idfw enable update detected, new config = enabled, UUID: " + kToggleA}));
    EXPECT_EQ(log_.Count("Event mask config received for all VMs, client: 2, eventMask: 000001001000"), 1u);
    EXPECT_EQ(ToggleUuid(), kToggleA);

    // Deleting the toggle that set it switches it off again.
    ASSERT_TRUE(database_.sim->Modify(Delete(Toggle(kToggleA, {{4, 1}, {5, 1}}))).ok());
    ASSERT_TRUE(Eventually([] { return !Idfw::GetInstance().IsEnabled(); }));
    EXPECT_TRUE(log_.Has({"Idfw: Clear idfw status for UUID: " + kToggleA}));
    EXPECT_EQ(ToggleUuid(), "");
}

TEST_F(MonitorTest, TheToggleDecidesTheStateFromFeatureFiveAndItsOperation) {
    Idfw& idfw = Idfw::GetInstance();
    // Feature 5 first without its flag, then enabled: the complete entry decides.
    idfw.HandleSecurityFeatureToggle(Update(Toggle(kToggleA, {{5, -1}, {5, 1}}), 7));
    EXPECT_TRUE(idfw.IsEnabled());
    EXPECT_EQ(ToggleUuid(), kToggleA);
    // The same toggle again changes nothing.
    idfw.HandleSecurityFeatureToggle(Update(Toggle(kToggleA, {{5, -1}, {5, 1}}), 7));
    EXPECT_EQ(log_.Count("Idfw: mode remains unchanged with newly parsed SecFeatureToggleMsg"), 1u);
    EXPECT_EQ(log_.Count("Event mask config received for all VMs, client: 2"), 1u);
    // A delete of another toggle leaves the state and the stored id alone.
    idfw.HandleSecurityFeatureToggle(Update(Toggle(kToggleB, {}), 8));
    EXPECT_TRUE(idfw.IsEnabled());
    EXPECT_TRUE(log_.Has({"Idfw: Ignore idfw status clear for UUID: " + kToggleB + ", stored: " + kToggleA}));
    // A toggle of only the IDS feature turns the identity firewall off and takes over the id.
    idfw.HandleSecurityFeatureToggle(Update(Toggle(kToggleB, {{4, 1}}), 7));
    EXPECT_FALSE(idfw.IsEnabled());
    EXPECT_EQ(ToggleUuid(), kToggleB);
    EXPECT_TRUE(
        log_.Has({"Idfw: Resetting status to false, stored UUID: " + kToggleB + ", prev: " + kToggleA}));
    EXPECT_EQ(log_.Count("client: 2, eventMask: 000000000000"), 1u);
    // Deleting the stored toggle while off only clears the id.
    idfw.HandleSecurityFeatureToggle(Update(Toggle(kToggleB, {}), 8));
    EXPECT_EQ(ToggleUuid(), "");
    EXPECT_EQ(log_.Count("Idfw: mode remains unchanged with newly parsed SecFeatureToggleMsg"), 2u);

    // Wrong object type, unknown operation, garbage: logged and dropped.
    idfw.HandleSecurityFeatureToggle(Update(Toggle(kToggleA, {{5, 1}}), 7, 196));
    EXPECT_TRUE(log_.Has({"CTX354", "Idfw: TarnDB returned an incorrect msg type: 196, expecting 195"}));
    idfw.HandleSecurityFeatureToggle(Update(Toggle(kToggleA, {{5, 1}}), 3));
    db::MonitorUpdateMsg garbage = Update("\xff\xff\xff", 7);
    garbage.set_operation("\xff\x01");
    idfw.HandleSecurityFeatureToggle(garbage);
    EXPECT_EQ(log_.Count("CTX551"), 2u);
    EXPECT_FALSE(idfw.IsEnabled());
    EXPECT_EQ(ToggleUuid(), "");
}

TEST_F(MonitorTest, AToggleThatDoesNotParseLeavesTheIdentityFirewallAsItWas) {
    Idfw& idfw = Idfw::GetInstance();
    idfw.HandleSecurityFeatureToggle(Update(Toggle(kToggleA, {{5, 1}}), 7));
    ASSERT_TRUE(idfw.IsEnabled());
    for (uint32_t kind : {7u, 8u}) {
        SCOPED_TRACE(kind);
        idfw.HandleSecurityFeatureToggle(Update("\xff\xff\xff", kind));
        EXPECT_TRUE(idfw.IsEnabled());
        EXPECT_EQ(ToggleUuid(), kToggleA);
    }
    EXPECT_EQ(
        log_.Count("SecurityFeatureToggleMsg of 3 bytes does not parse; identity firewall stays enabled"),
        2u);
    EXPECT_EQ(log_.Count("Event mask config received for all VMs, client: 2"), 1u);
}

TEST_F(MonitorTest, AToggleBeforeTheIdentityFirewallIsActiveReachesNoClient) {
    ASSERT_EQ(CtxtClientHandler::GetInstance().ActiveClients() & kClientIdfw, 0u);
    CtxtClientHandler::GetInstance().SecurityFeatureToggleCallback(Update(Toggle(kToggleA, {{5, 1}}), 7));
    EXPECT_EQ(log_.Count("CtxtClientHandler: Security feature toggle callback detected"), 1u);
    EXPECT_FALSE(Idfw::GetInstance().IsEnabled());
    EXPECT_EQ(ToggleUuid(), "");
}

TEST_F(MonitorTest, WithoutADatabaseTheMonitorsAreSkippedAndTheClientsStillStart) {
    Start(kClientIdfw, nullptr);
    EXPECT_TRUE(
        log_.Has({"CTX103",
                  "CtxtClientHandler: Critical exception while configuring tarndb monitor, behavior may be "
                  "undefined - CtxtTarnDbMonitorError",
                  "Failed to configure security feature toggle in TarnDB"}));
    EXPECT_EQ(log_.Count("Configured security feature toggle in TarnDB"), 0u);
    EXPECT_TRUE(
        Eventually([] { return (CtxtClientHandler::GetInstance().ActiveClients() & kClientIdfw) != 0; }));
}

TEST_F(MonitorTest, ARefusedMonitorSkipsTheLaterOnesAndTheClientsStillStart) {
    ASSERT_TRUE(database_.Start());
    // Another module already monitors the global configuration without values: the database
    // client refuses the IDS monitor of the same type, and the later monitors are skipped.
    db::MonitorStatementMsg other;
    other.mutable_object()->set_object_type(db::GLOBAL_CONFIG);
    other.set_fetch_values(false);
    ASSERT_TRUE(database_.client()->ConfigureMonitor({other}, {}, 99, 1));
    CtxtClientHandler::GetInstance().SetClient(kClientIds, [] {
        static IdsPeer peer;
        return static_cast<ICtxtClient*>(&peer);
    });
    Start(kClientIdfw | kClientIds, database_.client());
    EXPECT_TRUE(log_.Has({"CTX103", "Failed to configure Ids global config monitor in TarnDB"}));
    EXPECT_EQ(log_.Count("Configured security feature toggle in TarnDB"), 0u);
    EXPECT_EQ(log_.Count("Configured Rule"), 0u);
    ASSERT_TRUE(Eventually(
        [] { return CtxtClientHandler::GetInstance().ActiveClients() == (kClientIdfw | kClientIds); }));
}

TEST_F(MonitorTest, EveryIdsMonitorIsConfiguredAndAThrowingHandlerDoesNotStopTheOthers) {
    ASSERT_TRUE(database_.Start());
    CtxtClientHandler::GetInstance().SetClient(kClientIds, [] {
        static IdsPeer peer;
        return static_cast<ICtxtClient*>(&peer);
    });
    std::atomic<int> rules{0};
    CtxtClientHandler::IdsMonitorHandlers handlers;
    handlers.securityFeatureToggle = [](const db::MonitorUpdateMsg&) {
        throw std::runtime_error("ids broke");
    };
    handlers.rule = [&](const db::MonitorUpdateMsg&) { ++rules; };
    CtxtClientHandler::GetInstance().SetIdsMonitorHandlers(handlers);
    Start(kClientIdfw | kClientIds, database_.client());
    for (const char* text :
         {"Configured Ids global config monitor in TarnDB", "Configured security feature toggle in TarnDB",
          "Configured Rule monitor in TarnDB", "Configured Rule section monitor in TarnDB"})
        EXPECT_EQ(log_.Count(text), 1u) << text;
    ASSERT_TRUE(Eventually([&] {
        return MonitoredTypes(true).size() ==
               std::string("GLOBAL_CONFIG,SECURITY_FEATURE_TOGGLE,RULE_SECTION,RULE ,").size();
    })) << MonitoredTypes(true);
    ASSERT_TRUE(Eventually(
        [] { return CtxtClientHandler::GetInstance().ActiveClients() == (kClientIdfw | kClientIds); }));

    // The IDS handler throws: the identity firewall still takes the toggle, the database goes on.
    ASSERT_TRUE(database_.sim->Modify(Put(Toggle(kToggleA, {{5, 1}}))).ok());
    ASSERT_TRUE(Eventually([] { return Idfw::GetInstance().IsEnabled(); }));
    ASSERT_TRUE(Eventually([&] {
        return log_.Has({"Exception in security feature toggle monitor callback, update dropped: ids broke"});
    }));
    db::ModifyRequestMsg rule;
    db::TypedObjectMsg* object = rule.add_modify()->mutable_put()->mutable_object();
    object->set_object_type(db::RULE);
    object->set_value(std::string("\x08\x01", 2));
    ASSERT_TRUE(database_.sim->Modify(rule).ok());
    ASSERT_TRUE(Eventually([&] { return rules.load() == 1; }));
    // The global configuration has no IDS handler: dropped, said once.
    db::ModifyRequestMsg global;
    object = global.add_modify()->mutable_put()->mutable_object();
    object->set_object_type(db::GLOBAL_CONFIG);
    object->set_value(std::string("\x0a\x01x", 3));
    ASSERT_TRUE(database_.sim->Modify(global).ok());
    ASSERT_TRUE(
        Eventually([&] { return log_.Count("No IDS handler for the Ids global config monitor") == 1; }));
}

// What the database holds when the context engine starts: the database client opens its monitor
// with the statements configured so far once it (re)connects, and the new monitor delivers what
// the database holds at once, while IDS is still in its Initialize (held here). Those updates
// are kept and reach IDS, every object of a kind, once it is active; later updates follow them.
TEST_F(MonitorTest, WhatTheDatabaseHoldsAtTheStartReachesIdsOnceItIsActive) {
    ASSERT_TRUE(database_.Start());
    for (const auto& [type, value] : std::vector<std::pair<db::ObjectType, std::string>>{
             {db::SECURITY_FEATURE_TOGGLE, Toggle(kToggleA, {{4, 1}})},
             {db::GLOBAL_CONFIG, std::string("\x0a\x01x", 3)},
             {db::RULE, std::string("\x08\x01", 2)},
             {db::RULE, std::string("\x08\x02", 2)},
             {db::RULE_SECTION, std::string("\x08\x03", 2)}})
        ASSERT_TRUE(database_.sim->Modify(PutObject(type, value)).ok());
    CtxtClientHandler::GetInstance().SetClient(kClientIds,
                                               [this] { return static_cast<ICtxtClient*>(&heldIds_); });
    std::mutex mu;
    std::vector<std::string> got;
    auto record = [&](const char* kind) {
        return [&mu, &got, kind](const db::MonitorUpdateMsg& u) {
            std::lock_guard<std::mutex> lock(mu);
            got.push_back(std::string(kind) + (kind[0] == 'r' ? ":" + u.new_value().substr(1) : ""));
        };
    };
    CtxtClientHandler::IdsMonitorHandlers handlers;
    handlers.securityFeatureToggle = record("toggle");
    handlers.globalConfig = record("global");
    handlers.rule = record("rule");
    handlers.ruleSection = record("rsection");
    CtxtClientHandler::GetInstance().SetIdsMonitorHandlers(handlers);
    auto Got = [&] {
        std::lock_guard<std::mutex> lock(mu);
        return got;
    };

    // The engine starts while the database is away: its monitors wait in the client.
    database_.sim->Stop();
    ASSERT_TRUE(Eventually([&] { return log_.Count("TarnDbClient: failed to get stub to") >= 1; }, 20s))
        << log_.All();
    bitmap_ = kClientIds;
    boost::shared_ptr<zem::olk::OLKService> profiles;
    boost::shared_ptr<zem::tarndb::TarnDbClient> client = database_.client();
    CtxtCore::GetInstance().Initialize("0", "4", "50", bitmap_, params_, nullptr, client, profiles);
    started_ = true;
    ASSERT_TRUE(Eventually([&] { return log_.Count("Configured Rule section monitor in TarnDB") == 1; }));
    ASSERT_TRUE(database_.sim->Restart(true));
    ASSERT_TRUE(database_.WaitConnected());
    // Every object has reached the handler while IDS starts.
    ASSERT_TRUE(Eventually([&] {
        return log_.Count("CtxtClientHandler: Security feature toggle callback detected") == 1 &&
               log_.Count("CtxtClientHandler: Ids global config callback detected") == 1 &&
               log_.Count("CtxtClientHandler: Rule callback detected") == 2 &&
               log_.Count("CtxtClientHandler: Rule section callback detected") == 1;
    })) << log_.All();
    EXPECT_EQ(CtxtClientHandler::GetInstance().ActiveClients() & kClientIds, 0u);
    EXPECT_TRUE(Got().empty()) << "delivered before IDS is active";

    heldIds_.release.Open();
    ASSERT_TRUE(Eventually([] { return CtxtStartSignal::Instance().Done(); }));
    ASSERT_NE(CtxtClientHandler::GetInstance().ActiveClients() & kClientIds, 0u);
    std::vector<std::string> early = Got();
    std::sort(early.begin(), early.end());
    EXPECT_EQ(early,
              (std::vector<std::string>{"global", std::string("rsection:\x03", 10),
                                        std::string("rule:\x01", 6), std::string("rule:\x02", 6), "toggle"}));
    EXPECT_EQ(
        log_.Count("CtxtClientHandler: Handing IDS the 5 monitor updates that arrived while it started"), 1u);

    // Live from here on, after the kept ones.
    ASSERT_TRUE(database_.sim->Modify(PutObject(db::RULE, std::string("\x08\x04", 2))).ok());
    ASSERT_TRUE(Eventually([&] { return Got().size() == 6; }));
    EXPECT_EQ(Got().back(), std::string("rule:\x04", 6));
}

}  // namespace
