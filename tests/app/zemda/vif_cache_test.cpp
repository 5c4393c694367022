// The VIF records that follow the VM NICs, against the database simulator: an address update
// held until its NIC's description, a changed and an emptied attachment id, NIC removal with one
// and with two owners, a VM leaving, NIC keys that join alike, and the VM records of a full sync;
// a query to a database that never answers, ended by the stop.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "app/zemda/sync_data_parser.h"
#include "app/zemda/tarndb_writers.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/zemda_support.h"

namespace ZemUlvoDa {
namespace {

using namespace std::chrono_literals;
using tarvex::zem::tarndb::DaVifMsg;
using zem::test_support::Eventually;
using zem::test_support::Lines;

std::string Vm(const std::string& update, const std::string& moid, const std::string& ext,
               const std::string& body) {
    return "UpdateType=" + update + "\nObjectType=VM\nMoId=" + moid + "\n" + body +
           "ChangeDataStart\nName=vmExternalId\nOperation=a\nValue=" + ext + "\nChangeDataEnd\n";
}

std::string Nic(const std::string& mac, const std::string& key, const std::string& lport) {
    return "MacAddress=" + mac + "\nMacKey=" + key + "\nDevName=eth\nLportAttachmentId=" + lport +
           "\nBackingType=opaque\nBackingName=None\nBackingPortSwitchUuid=None\nBackingPortPortgroupKey="
           "None\n"
           "BackingPortPortKey=None\nBackingPortConnectionCookie=None\nconfig.hardware.device.yoxv2Enabled="
           "false\n";
}

std::string Ips(const std::string& key, const std::string& ips) {
    return "MacKey=" + key + "\nipAddress=" + ips + "\n";
}

class VifRecords : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(database_.Start());
        TarnDBConnectionHandler::GetInstance().connect(database_.client());
    }
    void TearDown() override { TarnDBConnectionHandler::GetInstance().Reset(); }

    void Update(const std::string& text) {
        std::list<tarvex::zem::oxa::DcMsg> out;
        parser_.ParseUpdateSyncData(Lines(text + "done\n"), out);
    }
    void Full(const std::string& text) {
        tarvex::zem::oxa::OxaMsg out;
        parser_.ParseFullSyncData(Lines(text + "done\n"), out);
    }

    // The stored VIF records by id (writes are not awaited: wait until the count holds).
    std::map<std::string, DaVifMsg> Vifs(size_t expected) {
        std::map<std::string, DaVifMsg> out;
        Eventually([&] { return database_.sim->Objects(1, 56).size() == expected; }, 5s);
        for (const auto& o : database_.sim->Objects(1, 56)) {
            DaVifMsg v;
            v.ParsePartialFromString(o.value());
            out[v.vif_id()] = v;
        }
        return out;
    }

    zem::test_support::SyslogCapture syslog_;
    zem::test_support::ConnectedDatabase database_;
    SyncDataParser parser_;
};

TEST_F(VifRecords, AddressesHeldUntilTheDescriptionBecomeBindings) {
    Full(Vm("enter", "vm-5", "ext-5", ""));
    Update(Vm("modify", "vm-5", "ext-5", Ips("4000", "10.0.0.9 fe80::9 ")));
    EXPECT_EQ(parser_.PendingIpUpdateCount(), 1u);
    EXPECT_TRUE(database_.sim->Objects(1, 56).empty());
    Update(Vm("modify", "vm-5", "ext-5", Nic("02:4b:7d:0a:0b:0c", "4000", "lp-5")));
    auto vifs = Vifs(1);
    ASSERT_EQ(vifs.count("lp-5"), 1u);
    const DaVifMsg& v = vifs["lp-5"];
    ASSERT_EQ(v.address_bindings_size(), 2);
    EXPECT_EQ(v.address_bindings(0).binding_kind(), 4);
    EXPECT_EQ(v.address_bindings(0).ip_address().ipv4(), 0x0a000009u);
    EXPECT_EQ(v.address_bindings(0).mac_address().value(), 0x024b7d'0a0b0cULL);
    EXPECT_EQ(v.address_bindings(1).binding_kind(), 7);
    EXPECT_EQ(v.address_bindings(1).ip_address().ipv6().size(), 16u);
    EXPECT_EQ(v.owner_vm_local_ids(0), "vm-5");
    EXPECT_EQ(parser_.PendingIpUpdateCount(), 0u);
}

TEST_F(VifRecords, ChangedAndEmptiedAttachmentIds) {
    Full(Vm("enter", "vm-6", "ext-6", Nic("02:4b:7d:00:00:06", "4000", "lp-A")));
    ASSERT_EQ(Vifs(1).count("lp-A"), 1u);
    Update(Vm("modify", "vm-6", "ext-6", Nic("02:4b:7d:00:00:06", "4000", "lp-B")));
    auto vifs = Vifs(1);
    EXPECT_EQ(vifs.count("lp-A"), 0u) << "the old record is deleted";
    EXPECT_EQ(vifs.count("lp-B"), 1u);
    Update(Vm("modify", "vm-6", "ext-6", Nic("02:4b:7d:00:00:06", "4000", "")));
    EXPECT_TRUE(Vifs(0).empty()) << "an empty attachment id deletes the record and forgets the NIC";
    EXPECT_EQ(parser_.VifCacheSize(), 0u);
}

TEST_F(VifRecords, NicKeysThatJoinAlikeStayApart) {
    // "vm-1" + "24000" and "vm-12" + "4000" are different NICs.
    Full(Vm("enter", "vm-1", "ext-1", Nic("02:4b:7d:00:00:01", "24000", "lp-1")) +
         Vm("enter", "vm-12", "ext-12", Nic("02:4b:7d:00:00:12", "4000", "lp-12")));
    EXPECT_EQ(parser_.VifCacheSize(), 2u);
    Update(Vm("modify", "vm-12", "ext-12", Ips("4000", "10.0.0.12 ")));
    ASSERT_TRUE(Eventually([&] { return Vifs(2)["lp-12"].address_bindings_size() == 1; }, 5s));
    auto vifs = Vifs(2);
    ASSERT_EQ(vifs.size(), 2u);
    EXPECT_EQ(vifs["lp-1"].address_bindings_size(), 0) << "vm-1's NIC is untouched";
    ASSERT_EQ(vifs["lp-12"].address_bindings_size(), 1);
    EXPECT_EQ(vifs["lp-12"].owner_vm_local_ids(0), "vm-12");
}

TEST_F(VifRecords, RemovalWithTwoOwnersKeepsTheRecordForTheOther) {
    Full(Vm("enter", "vm-7", "ext-7", Nic("02:4b:7d:00:00:07", "4000", "lp-shared")));
    ASSERT_EQ(Vifs(1).count("lp-shared"), 1u);
    Update(Vm("enter", "vm-8", "ext-8", Nic("02:4b:7d:00:00:07", "4001", "lp-shared")));
    ASSERT_TRUE(Eventually([&] { return Vifs(1)["lp-shared"].owner_vm_local_ids_size() == 2; }, 5s));
    Update(
        "UpdateType=modify\nObjectType=VM\nMoId=vm-7\nChangeDataStart\nName=config.hardware.device[4000]\n"
        "Operation=nicRemove\nChangeDataEnd\n");
    ASSERT_TRUE(Eventually([&] { return Vifs(1)["lp-shared"].owner_vm_local_ids_size() == 1; }, 5s));
    EXPECT_EQ(Vifs(1)["lp-shared"].owner_vm_local_ids(0), "vm-8");
    Update(
        "UpdateType=modify\nObjectType=VM\nMoId=vm-8\nChangeDataStart\nName=config.hardware.device[4001]\n"
        "Operation=nicRemove\nChangeDataEnd\n");
    EXPECT_TRUE(Vifs(0).empty()) << "its last owner removed the NIC";
}

TEST_F(VifRecords, LeavingVmTakesItsRecordsAndHeldAddresses) {
    Full(Vm("enter", "vm-9", "ext-9", Nic("02:4b:7d:00:00:09", "4000", "lp-9")));
    ASSERT_EQ(Vifs(1).size(), 1u);
    Update(Vm("modify", "vm-9", "ext-9", Ips("4001", "10.9.9.9 ")));
    EXPECT_EQ(parser_.PendingIpUpdateCount(), 1u);
    Update("UpdateType=leave\nObjectType=VM\nMoId=vm-9\nChangeDataEnd\n");
    EXPECT_TRUE(Vifs(0).empty());
    EXPECT_EQ(parser_.PendingIpUpdateCount(), 0u);
    EXPECT_EQ(parser_.VifCacheSize(), 0u);
}

TEST_F(VifRecords, FullSyncReplacesTheStoredVmRecords) {
    VmConfigMsgHandler vms;
    tarvex::zem::tarndb::VmConfigMsg stale;
    stale.set_id("vm-gone");
    vms.Modify(stale);
    ASSERT_TRUE(Eventually([&] { return database_.sim->Objects(1, 44).size() == 1; }, 5s));
    tarvex::zem::oxa::OxaMsg full;
    full.set_message_type(tarvex::zem::oxa::FULL_SYNC);
    parser_.ParseFullSyncData(Lines(Vm("enter", "vm-9", "ext-9", "") + "done\n"), full);
    vms.SyncVmConfigs(full);
    ASSERT_TRUE(Eventually(
        [&] {
            auto objects = database_.sim->Objects(1, 44);
            if (objects.size() != 1) return false;
            tarvex::zem::tarndb::VmConfigMsg r;
            r.ParsePartialFromString(objects.front().value());
            return r.id() == "vm-9" && r.external_id() == "ext-9" && r.discovered() == 1;
        },
        5s));
}

TEST_F(VifRecords, QueriesFailAtOnceWhileTheDatabaseIsDown) {
    database_.sim->Stop();
    ASSERT_TRUE(
        Eventually([&] { return !syslog_.MessagesContaining("TarnDB Channel disconnected.").empty(); }, 20s));
    VifMsgHandler handler;
    DaVifMsg query;
    query.set_vif_id("lp-x");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(handler.GetVif(&query));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// A database that keeps its connection and never answers: a query in its wait ends as soon as
// the stop comes, a later one is not even sent, and the next connect lets queries go again.
TEST_F(VifRecords, TheStopEndsAQueryTheDatabaseNeverAnswers) {
    auto& channel = TarnDBConnectionHandler::GetInstance();
    ASSERT_TRUE(database_.sim->faults().Delay("Get", 600s));
    DaVifMsg query;
    query.set_vif_id("lp-x");
    // Outlives the test's queries: the unanswered one is answered (cancelled) at the end.
    VifMsgHandler handler;
    auto waiting = std::async(std::launch::async, [&] {
        DaVifMsg mine = query;
        return handler.GetVif(&mine);
    });
    ASSERT_TRUE(database_.sim->WaitForCalls("Get", 1, 5s));
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the query did not wait";
    const auto stopped = std::chrono::steady_clock::now();
    channel.StopWaits();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the stop did not end the wait";
    EXPECT_FALSE(waiting.get());
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(handler.GetVif(&query));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(database_.sim->WaitForCalls("Get", 2, 200ms)) << "a query went out after the stop";

    database_.sim->faults().Clear();
    channel.connect(database_.client());
    ASSERT_TRUE(Eventually(
        [&] {
            DaVifMsg again = query;
            handler.GetVif(&again);
            return database_.sim->WaitForCalls("Get", 2, 0ms);
        },
        10s))
        << "no query after the next connect";
}

// The stop cuts a full sync's fetch of the stored VM records short: no fault of the database,
// so the cut fetch is one INFO line, its late answer (when the database goes) an INFO line too,
// and nothing is logged as an ERROR.
TEST_F(VifRecords, AVmFetchTheStopCutsShortIsNoError) {
    auto& channel = TarnDBConnectionHandler::GetInstance();
    ASSERT_TRUE(database_.sim->faults().Delay("Get", 600s));
    VmConfigMsgHandler vms;
    tarvex::zem::oxa::OxaMsg full;
    full.set_message_type(tarvex::zem::oxa::FULL_SYNC);
    parser_.ParseFullSyncData(Lines(Vm("enter", "vm-3", "ext-3", "") + "done\n"), full);
    syslog_.Clear();
    auto sync = std::async(std::launch::async, [&] { vms.SyncVmConfigs(full); });
    ASSERT_TRUE(database_.sim->WaitForCalls("Get", 1, 5s));
    channel.StopWaits();
    ASSERT_EQ(sync.wait_for(5s), std::future_status::ready) << "the stop did not end the fetch";
    EXPECT_EQ(syslog_.Count("Error in fetching VMs from TarnDB: cut short by the stop"), 1u) << syslog_.All();
    database_.sim->Stop();
    EXPECT_TRUE(Eventually([&] { return syslog_.Count("Older callback received: ") == 1u; }, 20s))
        << syslog_.All();
    EXPECT_EQ(syslog_.Count("level=\"ERROR\""), 0u) << syslog_.All();
}

}  // namespace
}  // namespace ZemUlvoDa
