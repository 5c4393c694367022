// Logical-switch realisation end to end: objects in the simulated configuration database reach
// the real helper (zemaLumo.py) as batched RPC-11 bulks of at most 100 switches, one group per
// transport zone in zone order; the outcome lands in the database (runtime status, processed
// barrier); a failed batch stops the sync, records every switch, and the re-read an interval later
// on the manual clock replays it; an incremental transaction meanwhile is dropped for that read;
// the channel dropped, the database restarted (kept or wiped) and a helper killed mid-sync are
// recovered from. The restore task answers with the checksums.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <set>
#include <vector>

#include "app/zema/core/host_config_file.h"
#include "app/zema/tarndb/db_tasks.h"
#include "framework/util/uuid_msg.h"
#include "tests/fixtures/local_db.h"
#include "tests/fixtures/manual_clock.h"
#include "tests/fixtures/recording_sender.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::zema {
namespace {

using tarvex::zem::switching::LogicalSwitchBulkMsg;
using tarvex::zem::tarndb::ModifyRequestMsg;
using test_support::Eventually;
using test_support::LocalDbWorld;
using test_support::SyslogCapture;

constexpr const char* kTn = "7e57a000-0000-4000-8000-00000000000a";
constexpr const char* kZoneA = "10000000-0000-4000-8000-000000000000";
constexpr const char* kZoneB = "20000000-0000-4000-8000-000000000000";
constexpr const char* kNoZone = "00000000-0000-0000-0000-000000000000";

std::string SwitchUuid(int i) {
    char text[40];
    std::snprintf(text, sizeof(text), "5a000000-0000-4000-8000-%012d", i);
    return text;
}

void Put(ModifyRequestMsg& request, int type, const std::string& value) {
    auto* object = request.add_modify()->mutable_put()->mutable_object();
    object->set_object_type(static_cast<tarvex::zem::tarndb::ObjectType>(type));
    object->set_value(value);
}

void PutSwitch(ModifyRequestMsg& request, int i, const char* zone) {
    tarvex::zem::tarndb::OpaqueLogSwitchConfigMsg ls;
    Util::StringToUuidMsg(SwitchUuid(i), *ls.mutable_uuid());
    ls.set_revision(static_cast<uint32_t>(i + 1));
    if (std::string(zone) != kNoZone) Util::StringToUuidMsg(zone, *ls.mutable_transport_zone_uuid());
    ls.set_name("ls-" + std::to_string(i));
    ls.set_segment_path("/infra/segments/ls-" + std::to_string(i));
    Put(request, 127, ls.SerializeAsString());
}

// A transport node, a barrier object and `count` switches of one zone.
ModifyRequestMsg Desired(int count, const char* zone = kZoneA, uint64_t barrier = 77) {
    ModifyRequestMsg request;
    tarvex::zem::tarndb::TransportNodeConfigMsg tn;
    Util::StringToUuidMsg(kTn, *tn.mutable_id());
    Put(request, 5, tn.SerializeAsString());
    tarvex::zem::tarndb::BarrierMsg b;
    b.set_barrier_id(barrier);
    Put(request, 110, b.SerializeAsString());
    for (int i = 0; i < count; ++i) PutSwitch(request, i, zone);
    return request;
}

size_t Entries(const LogicalSwitchBulkMsg& bulk) {
    size_t n = 0;
    for (const auto& zone : bulk.zones()) n += zone.logical_switches_size();
    return n;
}

class DbFullSyncTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(world.Start()); }
    void TearDown() override {
        if (HasFailure())
            for (const std::string& line : log.Messages()) std::fprintf(stderr, "log: %s\n", line.c_str());
    }

    // The one runtime status the full sync wrote (waits for it to have `errors` errors).
    tarvex::zem::tarndb::RuntimeStatusMsg Status(int errors) {
        tarvex::zem::tarndb::RuntimeStatusMsg status;
        EXPECT_TRUE(Eventually([&] {
            auto objects = world.db.sim->Objects(1, 125);
            return objects.size() == 1 && status.ParseFromString(objects[0].value()) &&
                   status.errors_size() == errors;
        })) << "no runtime status with "
            << errors << " errors";
        return status;
    }
    uint64_t ProcessedBarrier() {
        tarvex::zem::tarndb::ProcessedBarrierMsg processed;
        EXPECT_TRUE(Eventually([&] {
            auto objects = world.db.sim->Objects(1, 112);
            return objects.size() == 1 && processed.ParseFromString(objects[0].value());
        }));
        EXPECT_EQ(processed.realized_by(), 8u);
        return processed.barrier_id();
    }
    // Starts monitoring; true once the database took the statements.
    bool Monitor() {
        // The echoes travel behind the configuration on the client's one connection.
        return world.handler->ConfigureMonitor() && tarndb::testing::Settle(*world.db.client());
    }
    // Steps the handler's clock over the armed re-read.
    void StepReRead() {
        ASSERT_TRUE(test_support::WaitArmed(world.timers(), std::chrono::seconds(30))) << "no re-read armed";
        test_support::StepArmed(world.timers(), std::chrono::seconds(30));
    }

    SyslogCapture log;
    LocalDbWorld world;
};

TEST_F(DbFullSyncTest, TwoHundredFiftySwitchesGoAsThreeBatches) {
    ASSERT_TRUE(Monitor());
    world.Write(Desired(250));
    ASSERT_TRUE(world.WaitBulks(3));
    EXPECT_EQ(Status(0).object_type(), 5u);
    EXPECT_EQ(ProcessedBarrier(), 77u);
    const auto bulks = world.Bulks();
    ASSERT_EQ(bulks.size(), 3u);
    std::vector<size_t> sizes;
    std::vector<uint32_t> kinds;
    std::set<std::string> seen;
    for (const auto& bulk : bulks) {
        sizes.push_back(Entries(bulk));
        kinds.push_back(bulk.kind());
        EXPECT_FALSE(bulk.last());
        for (const auto& zone : bulk.zones()) {
            EXPECT_EQ(zone.transport_zone_id(), kZoneA);
            for (const auto& ls : zone.logical_switches())
                EXPECT_TRUE(seen.insert(ls.uuid()).second) << ls.uuid();
        }
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
    EXPECT_EQ(kinds, (std::vector<uint32_t>{0, 1, 1}));
    EXPECT_EQ(seen.size(), 250u);
    EXPECT_FALSE(world.handler->FullSyncReadPending());
}

TEST_F(DbFullSyncTest, InterleavedZonesGoOneGroupPerZoneInZoneOrder) {
    ModifyRequestMsg request = Desired(0);
    const char* zones[] = {kZoneB, kZoneA, kZoneB, kZoneA, kZoneB, kNoZone};
    for (int i = 0; i < 6; ++i) PutSwitch(request, i, zones[i]);
    ASSERT_TRUE(Monitor());
    world.Write(request);
    ASSERT_TRUE(world.WaitBulks(1));
    Status(0);
    const auto bulk = world.Bulks().at(0);
    ASSERT_EQ(bulk.zones_size(), 2);
    EXPECT_EQ(bulk.zones(0).transport_zone_id(), kZoneA);
    EXPECT_EQ(bulk.zones(0).logical_switches_size(), 2);
    EXPECT_EQ(bulk.zones(1).transport_zone_id(), kZoneB);
    EXPECT_EQ(bulk.zones(1).logical_switches_size(), 3);
    EXPECT_EQ(log.Count("has no transport zone; left out of the full sync"), 1u);
}

TEST_F(DbFullSyncTest, TransportNodeWithoutSwitchesSendsOneEmptyBulk) {
    ASSERT_TRUE(Monitor());
    world.Write(Desired(0));
    ASSERT_TRUE(world.WaitBulks(1));
    Status(0);
    EXPECT_EQ(Entries(world.Bulks().at(0)), 0u);
    EXPECT_EQ(log.Count("Received TN Config Msg with Zero Logical Switches"), 1u);
}

// Batch 2 fails: no batch 3; every switch is recorded after the transport node; the re-read an
// interval later replays the sync. An incremental transaction meanwhile is dropped and re-arms it.
TEST_F(DbFullSyncTest, FailedBatchIsRecordedAndTheReReadReplaysIt) {
    world.HelperState(R"({"rpc_faults": [{"code": 11, "call": 2, "action": "fail", "result": 1,
                                          "text": "helper says no"}]})");
    ASSERT_TRUE(Monitor());
    world.Write(Desired(250));
    const auto status = Status(1);
    EXPECT_EQ(status.errors(0).error_message(), "helper says no");
    ASSERT_EQ(status.errors(0).entities_size(), 251);
    EXPECT_EQ(Util::UuidMsgToString(status.errors(0).entities(0)), kTn);
    std::set<std::string> recorded;
    for (int i = 1; i < 251; ++i) recorded.insert(Util::UuidMsgToString(status.errors(0).entities(i)));
    EXPECT_EQ(recorded.size(), 250u);
    EXPECT_EQ(ProcessedBarrier(), 77u);
    EXPECT_EQ(world.Bulks().size(), 2u);
    EXPECT_TRUE(world.handler->FullSyncReadPending());

    ModifyRequestMsg incremental;
    PutSwitch(incremental, 250, kZoneA);
    world.Write(incremental);
    ASSERT_TRUE(
        Eventually([&] { return log.Count("Re-scheduling Logical Switch Full sync with override") == 1; }));
    EXPECT_EQ(world.Bulks().size(), 2u);

    StepReRead();
    ASSERT_TRUE(world.WaitBulks(5));
    Status(0);
    size_t replayed = 0;
    for (size_t i = 2; i < 5; ++i) replayed += Entries(world.Bulks()[i]);
    EXPECT_EQ(replayed, 251u);
    EXPECT_EQ(log.Count("Logical Switch Full Sync Retry scheduled"), 1u);
}

// However the channel goes down and up, the first barrier after it is a full sync of what the
// database holds then: its channels dropped, restarted with its contents, or restarted wiped and
// written again by the management plane before the agent is back.
TEST_F(DbFullSyncTest, ChannelDownAndUpMakesTheNextBarrierAFullSync) {
    using hostsim::tarndb::TarnDbSim;
    struct Case {
        const char* name;
        std::function<void(LocalDbWorld&, SyslogCapture&)> lose;
    };
    const std::vector<Case> cases = {
        {"channels dropped",
         [](LocalDbWorld& w, SyslogCapture&) { ASSERT_TRUE(w.db.sim->DropService(TarnDbSim::kTarnDb)); }},
        {"restarted with its contents",
         [](LocalDbWorld& w, SyslogCapture&) { ASSERT_TRUE(w.db.sim->Restart(true)); }},
        {"restarted wiped and written again",
         [](LocalDbWorld& w, SyslogCapture& log) {
             // Stopped first, so that the client waits on its (manual) retry timer while the
             // database comes back empty and is written again.
             w.db.sim->Stop();
             ASSERT_TRUE(Eventually([&] { return log.Count("failed to get stub to") >= 1; }));
             ASSERT_TRUE(w.db.sim->Restart(false));
             ASSERT_EQ(w.db.sim->ObjectCount(), 0u);
             w.Write(Desired(120, kZoneA, 78));
         }},
    };
    ASSERT_TRUE(Monitor());
    world.Write(Desired(120));
    ASSERT_TRUE(world.WaitBulks(2));
    Status(0);
    size_t bulks = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t downs = log.Count("Channel Status changed to DOWN");
        c.lose(world, log);
        ASSERT_TRUE(Eventually([&] { return log.Count("Channel Status changed to DOWN") > downs; }));
        ASSERT_TRUE(world.db.WaitConnected());
        ASSERT_TRUE(world.db.side.EventuallyAdvancing([&] { return world.Bulks().size() >= bulks + 2; },
                                                      std::chrono::seconds(30)));
        const auto all = world.Bulks();
        EXPECT_EQ(all[bulks].kind(), 0u);
        EXPECT_EQ(all[bulks + 1].kind(), 1u);
        EXPECT_EQ(Entries(all[bulks]) + Entries(all[bulks + 1]), 120u);
        bulks += 2;
        EXPECT_EQ(all.size(), bulks);
    }
}

TEST_F(DbFullSyncTest, HelperKilledMidSyncFailsThatBatch) {
    world.HelperState(R"({"rpc_faults": [{"code": 11, "call": 2, "action": "stall"}]})");
    ASSERT_TRUE(Monitor());
    world.Write(Desired(250));
    ASSERT_TRUE(world.WaitBulks(2));
    const int pid = world.FirstHelperPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto status = Status(1);
    EXPECT_EQ(status.errors(0).error_message(), "Internal Socket error in reading data.");
    EXPECT_EQ(world.Bulks().size(), 2u);
    StepReRead();
    ASSERT_TRUE(world.WaitBulks(5));
    Status(0);
}

TEST_F(DbFullSyncTest, RestoreAnswersWithTheChecksums) {
    test_support::RecordingSender sender;
    const std::string path = world.dir.Path("host_config.bin");
    DbSlots().retrieveHostConfig = [&](tarvex::zem::switching::HostConfigMsg& msg, std::string& error) {
        return Korvel::RetrieveHostConfigMsgFromFile(msg, &error, path);
    };
    auto run = [&](size_t n) {
        AddRestoreTask(RestoreTask::Create(&sender, "corr", "mp-q", "tn-asked"));
        EXPECT_TRUE(sender.WaitReplies(n));
        tarvex::zem::switching::ChecksumMsg reply;
        EXPECT_TRUE(reply.ParseFromString(sender.Replies().back().bytes));
        return reply;
    };
    // No persisted configuration: the transport node alone.
    auto reply = run(1);
    EXPECT_EQ(reply.transport_node_id(), "tn-asked");
    EXPECT_FALSE(reply.has_host_config_checksum());
    EXPECT_FALSE(reply.has_logical_switch_checksum());

    tarvex::zem::switching::HostConfigMsg config;
    config.set_transport_node_id(kTn);
    config.set_host_id("host-1");
    ASSERT_EQ(Korvel::PersistHostConfigToFile(config, path), 0);
    reply = run(2);
    EXPECT_EQ(reply.transport_node_id(), kTn);
    EXPECT_EQ(reply.host_config_checksum(), Korvel::GetHostConfigChecksum(config));
    // The helper's checksum of the bulks it received (none yet).
    EXPECT_EQ(reply.logical_switch_checksum(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // The helper dies on the checksum command: answered without the switches' checksum.
    world.HelperState(R"({"fault": "die"})");
    reply = run(3);
    EXPECT_EQ(reply.host_config_checksum(), Korvel::GetHostConfigChecksum(config));
    EXPECT_FALSE(reply.has_logical_switch_checksum());
    EXPECT_EQ(sender.Replies().size(), 3u);
}

}  // namespace
}  // namespace zem::zema
