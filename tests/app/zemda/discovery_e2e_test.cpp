// The discovery agent end to end over loopback: the real helper (zemDaLumoDaemon.py) answers the
// agent's requests, the messaging client carries the discovery messages through the simulated
// transport-node proxy to the simulated management plane, whose inventory manager answers the
// sync-init request with SYNC_INIT and every message with an ACK, and the VM and VIF records land
// in the database simulator. Then the manager's faults: withheld ACKs, an ACK with another
// correlation id, a repeated SYNC_INIT; and a database restart under the agent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <optional>
#include <string>

#include "app/zemda/tarndb_writers.h"
#include "app/zemda/zemda_app.h"
#include "hostsim/mp/host_request.h"
#include "hostsim/mp/inventory_manager.h"
#include "platform/snutil/sn_util.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/zemda_support.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/private/vek_private_app_parts.h"

namespace ZemUlvoDa {
namespace {

using namespace std::chrono_literals;
using zem::test_support::Eventually;
using zem::test_support::HelperControl;
namespace mp = zem::hostsim::mp;

const std::string kMaster = "c1000000-0000-4000-8000-0000000000a1";
const std::string kOther = "d2000000-0000-4000-8000-0000000000a2";
const std::string kHelper = std::string(ZEM_BINARY_DIR) + "/hostsim/zemda/zemDaLumoDaemon.py";

class DiscoveryE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        zem::Logger::logLevel = zem::LOG_LEVEL_DEBUG;
        zem::ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        zem::RegisterFeatureVerticals();
        ASSERT_NO_FATAL_FAILURE(world_.Start(kMaster, kOther, "korvel-discovery-e2e"));
        inventory_ = std::make_unique<mp::InventoryManager>(world_.master);

        ASSERT_TRUE(database_.Start());
    }

    void TearDown() override {
        // The manager's own requests (SYNC_INIT, ACK) are never answered: the messaging client
        // purges such calls after 300 s on its clock, before the agent goes.
        if (world_.master && !world_.master->HostCalls().empty()) {
            provider_.manual_timers()->Advance(301s);
            world_.forwardingClock().Advance(
                std::chrono::milliseconds(zem::VekPrivatePurgePeriodMs("INVENTORY_DISCOVERY_APPLICATION")));
            Eventually(
                [&] {
                    for (const auto& call : world_.master->HostCalls()) {
                        if (!call.done) return false;
                    }
                    return true;
                },
                10s);
        }
        if (app_) app_->Stop();
        app_.reset();
        TarnDBConnectionHandler::GetInstance().Reset();
        inventory_.reset();
        zem::UnRegisterVekClient("INVENTORY_DISCOVERY_APPLICATION");
        world_.Stop();
        zem::ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
    }

    void StartAgent(const std::string& ackTimeout = "1200") {
        dir_.Write("inventory.json",
                   R"({"vms": [{"moid": "vm-1", "extid": "ext-1", "name": "web-1",
                       "uuid": "4201a1b2-0000-4000-8000-000000000001",
                       "nics": [{"mac": "02:4b:7d:aa:00:01", "key": "4000", "lport": "lp-1", "ips": ["10.0.0.1"]}]}]})");
        ZemdaApp::Options options;
        options.da.configPath = dir_.Write(
            "zem-da.xml", "<config><zemda><CommunicationHandler><ackTimeout>" + ackTimeout +
                              "</ackTimeout></CommunicationHandler><DataCollector><fetchFullSyncTimeout>90"
                              "</fetchFullSyncTimeout><fetchUpdatesTimeout>60</fetchUpdatesTimeout>"
                              "</DataCollector></zemda></config>");
        options.da.watchdog = false;
        options.da.helperSettleDelay = 100ms;
        options.da.helperRetryDelay = 100ms;
        options.pyd.script = kHelper;
        options.pyd.extraArgs = {
            "--socket",    dir_.Path("da.sock"),        "--control",      dir_.Path("ctl.sock"),
            "--inventory", dir_.Path("inventory.json"), "--updates-wait", "1"};
        options.pyd.errorLog = dir_.Path("zemDaLumo.err");
        options.pyd.killLog = dir_.Path("zemDaLumo.ps");
        options.pyd.beforeSpawn = 20ms;
        options.pyd.pidCheckInterval = 50ms;
        options.parser.capabilityDir = dir_.Path("capability/");
        options.endpoint = "unix:" + dir_.Path("da.sock");
        app_ = std::make_unique<ZemdaApp>(provider_, database_.client(), options);
        ASSERT_EQ(app_->Start(), 1);
        world_.proxy->Start();
    }

    // Steps the proxy client's clock until `done` (its stub and retry timers run on it).
    bool StepUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        return Eventually(
            [&] {
                if (done()) return true;
                world_.forwardingClock().AdvanceToNext();
                return done();
            },
            limit);
    }

    // The agent started, its full sync acknowledged, then the manager withholds its ACKs: the
    // update of a new VM vm-2 waits for its ACK.
    void ToUpdateAwaitingAck() {
        StartAgent();
        ASSERT_TRUE(StepUntil([&] { return inventory_->CountFullSyncs() == 1; }));
        ASSERT_TRUE(
            Eventually([&] { return Count("Handling Ack Event in CollectUpdates State") >= 1; }, 10s));
        inventory_->SetWithholdAcks(true);
        ASSERT_EQ(HelperControl(dir_.Path("ctl.sock"), "addvm vm-2 ext-2 db-2 02:4b:7d:aa:00:02 4000 lp-2"),
                  "ok");
        ASSERT_TRUE(StepUntil([&] { return inventory_->CountUpdates() == 1; }));
    }

    size_t Records(int type) { return database_.sim->Objects(1, type).size(); }
    size_t Count(const std::string& part) { return syslog_.Count(part); }

    zem::test_support::SyslogCapture syslog_;
    zem::test_support::TempDir dir_{"zemdae2e"};
    boost::property_tree::ptree providerConfig_ = [] {
        boost::property_tree::ptree c;
        c.put("provider.manual_clock", true);
        return c;
    }();
    zem::AsioZemProvider provider_{providerConfig_, "discovery"};
    zem::test_support::SimulatedManagementPlane world_;
    std::unique_ptr<mp::InventoryManager> inventory_;
    zem::test_support::ConnectedDatabase database_;
    std::unique_ptr<ZemdaApp> app_;
};

TEST_F(DiscoveryE2E, ManagerAcksTheFullSyncAndALaterUpdateAndTheRecordsAreStored) {
    StartAgent();
    ASSERT_TRUE(StepUntil([&] { return inventory_->CountFullSyncs() == 1; }))
        << "no full sync reached the manager";
    auto full = inventory_->WaitFor(
        [](const mp::InventoryManager::Seen& s) {
            return s.msg.message_type() == tarvex::zem::oxa::FULL_SYNC;
        },
        1s);
    ASSERT_TRUE(full);
    EXPECT_EQ(inventory_->CountSyncInitRequests(), 1u);
    // The host, the VM, its NIC and its NIC's addresses.
    EXPECT_EQ(full->msg.inventory_objects_size(), 4);
    ASSERT_TRUE(Eventually([&] { return Records(44) == 1 && Records(56) == 1; }, 10s))
        << "VM records " << Records(44) << ", VIF records " << Records(56);
    tarvex::zem::tarndb::VmConfigMsg vm;
    ASSERT_TRUE(vm.ParsePartialFromString(database_.sim->Objects(1, 44).front().value()));
    EXPECT_EQ(vm.id(), "vm-1");
    EXPECT_EQ(vm.external_id(), "ext-1");
    EXPECT_EQ(vm.discovered(), 1);
    tarvex::zem::tarndb::DaVifMsg vif;
    ASSERT_TRUE(vif.ParsePartialFromString(database_.sim->Objects(1, 56).front().value()));
    EXPECT_EQ(vif.vif_id(), "lp-1");
    ASSERT_EQ(vif.owner_vm_local_ids_size(), 1);
    EXPECT_EQ(vif.owner_vm_local_ids(0), "vm-1");

    // The helper gains a VM: one update, acknowledged, and its records.
    ASSERT_EQ(
        HelperControl(dir_.Path("ctl.sock"), "addvm vm-2 ext-2 db-2 02:4b:7d:aa:00:02 4000 lp-2 10.0.0.2"),
        "ok");
    ASSERT_TRUE(StepUntil([&] { return inventory_->CountUpdates() == 1; }))
        << "no update reached the manager";
    auto update = inventory_->WaitFor(
        [](const mp::InventoryManager::Seen& s) {
            return s.msg.message_type() == tarvex::zem::oxa::UPDATES && s.acked;
        },
        5s);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->msg.inventory_objects(0).vm().identifier().vm_entries(0).value(), "ext-2");
    ASSERT_TRUE(Eventually([&] { return Records(44) == 2 && Records(56) == 2; }, 10s));
    EXPECT_EQ(Count("Received ACK out of order"), 0u);
}

TEST_F(DiscoveryE2E, WithheldAckHoldsUpdatesAndAForeignAckIsRefused) {
    ASSERT_NO_FATAL_FAILURE(ToUpdateAwaitingAck());
    ASSERT_EQ(HelperControl(dir_.Path("ctl.sock"), "addvm vm-3 ext-3 db-3 02:4b:7d:aa:00:03 4000 lp-3"),
              "ok");
    ASSERT_TRUE(Eventually([&] { return Count("waiting for ack from MP to send updates") >= 1; }, 10s));
    EXPECT_EQ(inventory_->CountUpdates(), 1u) << "nothing more goes out while the ACK is awaited";

    // An ACK with a correlation id the agent never used changes nothing.
    inventory_->SendAck(mp::NewCorrelationId());
    ASSERT_TRUE(StepUntil([&] { return Count("Received ACK out of order from MP") >= 1; }));
    EXPECT_EQ(inventory_->CountUpdates(), 1u);

    // The withheld ACK released: the held update goes out.
    inventory_->SetWithholdAcks(false);
    world_.master->ReleaseHeld();
    ASSERT_TRUE(StepUntil([&] { return inventory_->CountUpdates() == 2; }));
}

// Updates that pile up while the manager withholds its ACK are not kept without end: past
// 100,000 the agent drops them and resynchronises. A second sync-init request reaches the
// manager, the full sync after it carries the inventory as it now stands, and none of the piled-up
// updates is sent.
TEST_F(DiscoveryE2E, UpdatesPastTheLimitWhileAnAckIsWithheldBringAFullSync) {
    ASSERT_NO_FATAL_FAILURE(ToUpdateAwaitingAck());
    // One more than the limit, the last one leaving vm-2 powered off. Errors only from here: each
    // line of the helper's answer is an info record.
    zem::Logger::logLevel = zem::LOG_LEVEL_ERROR;
    ASSERT_EQ(HelperControl(dir_.Path("ctl.sock"), "powerchanges vm-2 100001"), "ok");
    // Reading and parsing 100,001 answer lines takes the agent 3 s in a plain build on an idle
    // machine, and 14-28 s under the sanitizers with the machine's cores all busy.
    ASSERT_TRUE(StepUntil(
        [&] { return Count("updates wait for an ACK from MP, more than 100000: resynchronising") == 1; },
        120s))
        << "the piled-up updates were kept";
    ASSERT_TRUE(StepUntil([&] { return inventory_->CountSyncInitRequests() == 2; }));
    ASSERT_TRUE(StepUntil([&] { return inventory_->CountFullSyncs() == 2; })) << "no second full sync";
    std::optional<tarvex::zem::oxa::OxaMsg> last;
    for (const auto& seen : inventory_->Received()) {
        if (seen.msg.message_type() == tarvex::zem::oxa::FULL_SYNC) last = seen.msg;
    }
    ASSERT_TRUE(last);
    // vm-2's power entry (key 1) as the full sync gives it.
    std::string power;
    for (const auto& object : last->inventory_objects()) {
        if (!object.has_vm()) continue;
        bool vm2 = false;
        for (const auto& id : object.vm().identifier().vm_entries()) vm2 = vm2 || id.value() == "ext-2";
        for (const auto& entry : object.vm().entries()) {
            if (vm2 && entry.key() == 1) power = entry.value();
        }
    }
    EXPECT_EQ(power, tarvex::zem::oxa::VmPowerState_Name(static_cast<tarvex::zem::oxa::VmPowerState>(1)))
        << last->DebugString().substr(0, 4000);
    EXPECT_EQ(inventory_->CountUpdates(), 1u) << "a piled-up update went out";
}

TEST_F(DiscoveryE2E, RepeatedSyncInitResynchronises) {
    StartAgent();
    ASSERT_TRUE(StepUntil([&] { return inventory_->CountFullSyncs() == 1; }));
    inventory_->SendSyncInit();
    ASSERT_TRUE(StepUntil([&] { return inventory_->CountFullSyncs() == 2; })) << "no second full sync";
    EXPECT_GE(Count("Handling SyncInit Event in CollectUpdates State"), 1u);
}

TEST_F(DiscoveryE2E, DatabaseRestartUnderTheAgentKeepsTheRecordsFlowing) {
    StartAgent();
    ASSERT_TRUE(StepUntil([&] { return inventory_->CountFullSyncs() == 1; }));
    ASSERT_TRUE(Eventually([&] { return Records(56) == 1; }, 10s));
    ASSERT_TRUE(database_.sim->Restart(true));
    ASSERT_TRUE(database_.WaitConnected());
    ASSERT_EQ(HelperControl(dir_.Path("ctl.sock"), "addvm vm-2 ext-2 db-2 02:4b:7d:aa:00:02 4000 lp-2"),
              "ok");
    ASSERT_TRUE(StepUntil([&] { return inventory_->CountUpdates() == 1; }));
    ASSERT_TRUE(database_.side.EventuallyAdvancing([&] { return Records(56) == 2; }, 30s));
}

}  // namespace
}  // namespace ZemUlvoDa
