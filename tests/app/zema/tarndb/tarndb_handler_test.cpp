// TarnDbHandler against the simulated configuration database: the saves of host configurations
// (with the received header and the time) and controller lists (an empty list flushes only), what
// is not stored, the realised host configuration relayed to its request (a delete and a header-less
// one are not), the maintenance-mode configuration (stored, and on an edge node carried out
// through the simulated edge service and answered), the channel and barrier flags, the full-sync re-read
// restarting its interval, and the transport-node flushes and marker.
#include "app/zema/tarndb/tarndb_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "app/zema/core/zema_util.h"
#include "app/zema/tarndb/db_tasks.h"
#include "app/zema/ulvo/edge_mmode.h"
#include "framework/util/uuid_msg.h"
#include "hostsim/edge/edge_service_sim.h"
#include "proto/config_ext.pb.h"
#include "tests/fixtures/local_db.h"
#include "tests/fixtures/manual_clock.h"
#include "tests/fixtures/recording_sender.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/message/legacy_bson.h"

namespace zem::zema {
namespace {

using test_support::Eventually;
using test_support::LocalDbWorld;
using test_support::SyslogCapture;

constexpr const char* kTn = "0c9d3b7e-1a2b-4c3d-8e9f-a0b1c2d3e4f5";

// The result is the whole document with its leading length, copied before the buffer is released.
// The tests compare it byte for byte with the stored header, so the order of the two strings
// matters.
std::string Header(const std::string& corr, const std::string& replyTo) {
    bsonlegacy::bson b;
    bsonlegacy::bson_init(&b);
    bsonlegacy::bson_append_string(&b, "amqp_replyTo", replyTo.c_str());
    bsonlegacy::bson_append_string(&b, "amqp_correlationId", corr.c_str());
    bsonlegacy::bson_finish(&b);
    std::string out(bsonlegacy::bson_data(&b), bsonlegacy::bson_size(&b));
    bsonlegacy::bson_destroy(&b);
    return out;
}

class TarnDbHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(world.Start(false)); }
    // The captured lines are printed only when a test has failed. This has to happen here, while
    // the capture is still alive.
    void TearDown() override {
        if (HasFailure())
            for (const std::string& line : log.Messages()) std::fprintf(stderr, "log: %s\n", line.c_str());
    }

    // The record only points into the caller's strings, so these must live until the save returns.
    // A headerBytes of 0 means the real size of the header; another value announces that length
    // instead, which is how a shortened header is played. An empty header leaves the record's
    // header fields as they are by default.
    int Save(const std::string& type, const std::string& payload, const std::string& header = std::string(),
             size_t headerBytes = 0) {
        SavedMessage record;
        record.typeName = type;
        record.payload = payload.data();
        record.payloadLen = static_cast<int64_t>(payload.size());
        if (!header.empty()) {
            record.header = header.data();
            record.headerLen = headerBytes != 0 ? headerBytes : header.size();
        }
        return world.handler->SaveMessageToDb(&record);
    }
    std::vector<tarvex::zem::tarndb::TypedObjectMsg> Objects(int type) {
        return world.db.sim->Objects(1, type);
    }
    // Waits until the database answered `n` modifications in all.
    bool Modified(size_t n) { return world.db.sim->WaitForCalls("Modify", n, std::chrono::seconds(10)); }

    // The log is declared before the world and so destroyed after it, which lets it still capture
    // what the handler writes while it is taken down.
    SyslogCapture log;
    LocalDbWorld world;
};

TEST_F(TarnDbHandlerTest, HostConfigIsStoredWithItsHeaderAndTime) {
    tarvex::zem::switching::HostConfigMsg config;
    config.set_transport_node_id(kTn);
    config.set_host_id("host-1");
    const std::string header = Header("corr-1", "mp-q");
    ASSERT_EQ(Save("com.tarvex.zem.switching.HostConfigMsg", config.SerializeAsString(), header), 0);
    // The changed host id keeps the two saves apart, while the transport node id, which is the
    // key, stays the same, so the second one has to replace the first.
    config.set_host_id("host-2");
    // A header longer than the bytes received is not copied; the configuration still is.
    ASSERT_EQ(
        Save("com.tarvex.zem.switching.HostConfigMsg", config.SerializeAsString(), header, header.size() - 3),
        0);
    // The number is a total since the start of the test, not since the last wait; that is why the
    // next save waits for 3.
    ASSERT_TRUE(Modified(2));
    // The second save replaced the first: one object, without the header.
    tarvex::zem::tarndb::HostConfigMsg stored;
    // The store is polled because it may change a moment later than the save returns. The check
    // for a missing header also picks the right version: the first save did have one.
    ASSERT_TRUE(Eventually([&] {
        auto objects = Objects(114);
        return objects.size() == 1 && stored.ParseFromString(objects[0].value()) && !stored.has_header();
    }));
    EXPECT_EQ(Util::UuidMsgToString(stored.id()), kTn);
    // The header document states its own length, 59 bytes, but only 56 were announced. That is
    // logged and the header dropped, while the save still returns 0.
    EXPECT_EQ(log.Count("is no whole document; not stored"), 1u);
    ASSERT_FALSE(stored.timestamp().empty());
    EXPECT_EQ(stored.timestamp().back(), '\n');

    // A whole header on the next save is stored again, so a refused one leaves nothing behind that
    // affects later messages.
    config.set_host_id("host-3");
    ASSERT_EQ(Save("com.tarvex.zem.switching.HostConfigMsg", config.SerializeAsString(), header), 0);
    ASSERT_TRUE(Modified(3));
    ASSERT_TRUE(Eventually([&] {
        return Objects(114).size() == 1 && stored.ParseFromString(Objects(114)[0].value()) &&
               stored.has_header();
    }));
    EXPECT_EQ(stored.header().raw_header(), header);
}

// The return values need care: a message that cannot be parsed or encoded gives -1, but a type
// that is not stored and an empty payload both give 0. A 0 therefore does not prove that anything
// was written.
TEST_F(TarnDbHandlerTest, WhatIsNotStored) {
    tarvex::zem::switching::HostConfigMsg noKey;
    noKey.set_host_id("host-1");
    EXPECT_EQ(Save("com.tarvex.zem.switching.HostConfigMsg", noKey.SerializeAsString()), -1);
    EXPECT_EQ(log.Count("Error Encoding Host Config Message into db format"), 1u);
    EXPECT_EQ(Save("com.tarvex.zem.switching.HostConfigMsg", "\xff\xff garbage"), -1);
    EXPECT_EQ(Save("com.tarvex.zem.config.MpLcpMsg", "\xff\xff garbage"), -1);
    EXPECT_EQ(Save("com.tarvex.zem.switching.VifMsg", "anything"), 0);
    EXPECT_EQ(Save("com.tarvex.zem.switching.HostConfigMsg", ""), 0);
    EXPECT_EQ(log.Count("Invalid/Empty payload received of length [0]"), 1u);
    EXPECT_EQ(world.handler->SaveMessageToDb(nullptr), -1);
    EXPECT_EQ(log.Count("Client Message is NULL"), 1u);
    // The log lines alone would not show that the database was left alone; the call count does,
    // over all the saves above.
    EXPECT_EQ(world.db.sim->CallCount("Modify"), 0u);
}

TEST_F(TarnDbHandlerTest, ControllerListReplacesTheStoredOneAndAnEmptyListClearsIt) {
    tarvex::zem::config::MpLcpMsg list;
    for (int i = 0; i < 3; ++i) {
        auto* c = list.mutable_update()->add_controllers();
        // The middle controller gets no uuid and therefore no key. It is logged and left out,
        // while the save still returns 0 and stores the other two, with left halves 0x100 and
        // 0x102.
        if (i != 1) {
            c->mutable_uuid()->set_left(0x100 + i);
            c->mutable_uuid()->set_right(7);
        }
        c->set_port(1234 + i);
        c->set_ssl_enabled(true);
        c->mutable_host_address()->add_addresses()->set_ipv4(0x0a000001 + i);
        c->mutable_host_address()->set_fqdn("ctl-" + std::to_string(i));
        c->set_ipv4_address(99);  // the legacy address is not stored
        c->mutable_product_version()->set_major(4);
    }
    ASSERT_EQ(Save("com.tarvex.zem.config.MpLcpMsg", list.SerializeAsString()), 0);
    EXPECT_EQ(log.Count("Failed to set key for ControllerInfoMsg"), 1u);
    ASSERT_TRUE(Eventually([&] { return Objects(115).size() == 2; }));
    tarvex::zem::tarndb::ControllerInfoMsg stored;
    ASSERT_TRUE(stored.ParseFromString(Objects(115)[0].value()));
    EXPECT_EQ(stored.host_address().addresses(0).ipv4(), 0x0a000001u);
    EXPECT_EQ(stored.host_address().fqdn(), "ctl-0");
    EXPECT_EQ(stored.product_version().major(), 4u);

    tarvex::zem::config::MpLcpMsg empty;
    // Calling mutable_update makes the update present with no controllers in it. Without this call
    // the message would have no update at all, which is a different case from an empty list.
    empty.mutable_update();
    ASSERT_EQ(Save("com.tarvex.zem.config.MpLcpMsg", empty.SerializeAsString()), 0);
    EXPECT_EQ(log.Count("Controller count is zero"), 1u);
    ASSERT_TRUE(Modified(2));
    ASSERT_TRUE(Eventually([&] { return Objects(115).empty(); }));
    // Over both saves only one request had a single entry: that of the empty list, which holds the
    // flush and nothing to put.
    EXPECT_EQ(log.Count("Size of Modify Request List 1"), 1u);
}

TEST_F(TarnDbHandlerTest, RealizedHostConfigIsRelayedToItsRequest) {
    test_support::RecordingSender sender;
    world.handler->SetReplySender(&sender);
    // The monitor is configured and the client settled before the first write, so that the
    // realised configuration arrives as an update to the callback. The reply sender is already set
    // by then, because the relay needs it as soon as an update comes in.
    ASSERT_TRUE(world.handler->ConfigureMonitor());
    ASSERT_TRUE(tarndb::testing::Settle(*world.db.client()));
    auto write = [&](int op, const std::string& header) {
        tarvex::zem::tarndb::RealizedHostConfigMsg realized;
        // Both writes use the same id, so the second one changes the object that the first one
        // created.
        Util::StringToUuidMsg(kTn, *realized.mutable_id());
        realized.set_result_message("done");
        if (!header.empty()) realized.mutable_header()->set_raw_header(header);
        tarvex::zem::tarndb::ModifyRequestMsg request;
        auto* object = request.add_modify()->mutable_put()->mutable_object();
        object->set_object_type(tarvex::zem::tarndb::REALIZED_HOST_CONFIG);
        object->set_value(realized.SerializeAsString());
        (void)op;
        world.Write(request);
    };
    write(7, Header("corr-9", "mp-reply-q"));
    // The reply is sent from the monitor's side and not by the write, so it has to be waited for.
    ASSERT_TRUE(sender.WaitReplies(1));
    const auto reply = sender.Replies().at(0);
    EXPECT_EQ(reply.op, "HostConfigReply");
    EXPECT_EQ(reply.correlationId, "corr-9");
    EXPECT_EQ(reply.replyTo, "mp-reply-q");
    tarvex::zem::switching::HostConfigMsg msg;
    ASSERT_TRUE(msg.ParseFromString(reply.bytes));
    EXPECT_EQ(msg.result_message(), "done");
    EXPECT_EQ(msg.transport_node_id(), kTn);

    // Without the request's header there is nobody to answer.
    write(7, "");
    // That no reply came can only be checked once the update has been handled; waiting for its log
    // line makes sure of that. The count of 1 is still the first reply.
    ASSERT_TRUE(Eventually([&] { return log.Count("names no request; no reply is sent") == 1; }));
    EXPECT_EQ(sender.Replies().size(), 1u);
}

TEST_F(TarnDbHandlerTest, DeletedRealizedHostConfigIsOnlyLogged) {
    test_support::RecordingSender sender;
    world.handler->SetReplySender(&sender);
    tarvex::zem::tarndb::RealizedHostConfigMsg old;
    Util::StringToUuidMsg(kTn, *old.mutable_id());
    tarvex::zem::tarndb::RealizedHostConfigOpMsg op;
    // Code 8 is the delete, the same one that the logical-switch decoder turns into operation 2.
    // The callback is called directly, so its log lines can be counted without waiting.
    op.mutable_operation()->set_op_code(8);
    tarvex::zem::tarndb::MonitorUpdateMsg update;
    update.set_object_type(tarvex::zem::tarndb::REALIZED_HOST_CONFIG);
    update.set_operation(op.SerializeAsString());
    // The new value is set but empty, as a delete has none. It passes the check for a value,
    // because that check asks for presence and not for length.
    update.set_new_value("");
    update.set_old_value(old.SerializeAsString());
    world.handler->MonitorCallback(update);
    EXPECT_EQ(
        log.Count(std::string("Skipping Delete Monitor Cb of RealizedHostConfigMsg, old uuid: [") + kTn), 1u);
    EXPECT_TRUE(sender.Replies().empty());
    // Updates without a type or a value are refused.
    world.handler->MonitorCallback(tarvex::zem::tarndb::MonitorUpdateMsg());
    // Now the field is really absent, and the update is refused before its operation is looked at.
    // The single "Empty value" line below belongs to this call, which shows that the set but empty
    // value above was accepted.
    update.clear_new_value();
    world.handler->MonitorCallback(update);
    EXPECT_EQ(log.Count("Error in Monitor Callback: Invalid Object"), 1u);
    EXPECT_EQ(log.Count("Error in Monitor Callback: Empty value"), 1u);
}

// The flags as the client's callbacks drive them, and the full-sync flag of the barrier tasks.
TEST_F(TarnDbHandlerTest, ChannelAndBarrierFlags) {
    struct Step {
        const char* event;
        bool channelUp;
        bool barrierSeen;
    };
    // A barrier counts only while the channel is up, and a second one changes nothing. Going down
    // clears both flags, so after the second "up" the barrier must be seen again: the earlier one
    // says nothing about the new connection.
    const std::vector<Step> steps = {
        {"barrier", false, false}, {"up", true, false},     {"barrier", true, true},
        {"barrier", true, true},   {"down", false, false},  {"barrier", false, false},
        {"up", true, false},       {"barrier", true, true}, {"down", false, false},
    };
    for (const Step& s : steps) {
        const std::string event = s.event;
        if (event == "up" || event == "down") {
            world.handler->ChannelStatusCallback(event == "up");
        } else {
            world.handler->MonitorBarrierCallback();
        }
        EXPECT_EQ(world.handler->ChannelUp(), s.channelUp) << event;
        EXPECT_EQ(world.handler->BarrierSeen(), s.barrierSeen) << event;
    }
    EXPECT_EQ(log.Count("Channel Status changed to UP"), 2u);
}

TEST_F(TarnDbHandlerTest, SecondScheduleRestartsTheInterval) {
    // The first timer is due at 30 seconds. After 20 of them the second call arms a full interval
    // again, which moves the read to 50 seconds instead of leaving the remaining 10.
    world.handler->ScheduleLogicalSwitchFullSyncRead();
    ASSERT_TRUE(test_support::WaitArmed(world.timers(), std::chrono::seconds(30)));
    world.timers().Advance(std::chrono::seconds(20));
    world.handler->ScheduleLogicalSwitchFullSyncRead();
    // One pending timer means that the second call replaced the first one. If both stayed, the
    // database would be read twice.
    EXPECT_EQ(world.timers().PendingCount(), 1u);
    ASSERT_TRUE(test_support::WaitArmed(world.timers(), std::chrono::seconds(30)));
    test_support::StepArmed(world.timers(), std::chrono::seconds(30));
    ASSERT_TRUE(world.db.sim->WaitForCalls("Get", 1, std::chrono::seconds(10)));
    // The request is counted before its answer has been handled, so the log line is waited for as
    // well; only then can the pending flag be checked.
    ASSERT_TRUE(Eventually(
        [&] { return log.Count("Empty read from db for LogicalSwitch full-sync message retry") == 1; }));
    // A single read in all, although the clock has gone past the due times of both calls.
    EXPECT_EQ(world.db.sim->CallCount("Get"), 1u);
    EXPECT_FALSE(world.handler->FullSyncReadPending());
}

TEST_F(TarnDbHandlerTest, TransportNodeFlushesAndMarker) {
    // The two numbers are the left and right halves of kTn, so the marker has to give back that
    // uuid as text.
    world.handler->WriteTransportNodeConfigDeleteMsg(0x0c9d3b7e1a2b4c3dULL, 0x8e9fa0b1c2d3e4f5ULL);
    ASSERT_TRUE(Eventually([&] { return Objects(250).size() == 1; }));
    tarvex::zem::tarndb::TransportNodeConfigDeleteMsg marker;
    ASSERT_TRUE(marker.ParseFromString(Objects(250)[0].value()));
    EXPECT_EQ(Util::UuidMsgToString(marker.id()), kTn);
    EXPECT_EQ(log.Count(std::string("Writing TransportNodeConfigDeleteMsg for TN Uuid [") + kTn + "]"), 1u);
    world.handler->FlushTransportNodeConfigDeleteMsg();
    ASSERT_TRUE(Eventually([&] { return Objects(250).empty(); }));

    tarvex::zem::tarndb::ModifyRequestMsg desired;
    // Three object types are written straight to the database, past the handler, so that the flush
    // has something of each to remove.
    for (int type : {1, 5, 127}) {
        auto* object = desired.add_modify()->mutable_put()->mutable_object();
        object->set_object_type(static_cast<tarvex::zem::tarndb::ObjectType>(type));
        // The third byte depends on the type, which keeps the values apart: 1 gives 'b', 5 gives
        // 'f' and 127, with a remainder of 23, gives 'x'.
        object->set_value(std::string("\x0a\x02") + static_cast<char>('a' + type % 26) + "b");
    }
    world.Write(desired);
    world.handler->FlushDesiredConfig();
    ASSERT_TRUE(Eventually([&] { return Objects(1).empty() && Objects(5).empty() && Objects(127).empty(); }));
    EXPECT_EQ(log.Count("Flushing transport node desired config from tarndb."), 1u);
}

// The message-saving task keeps its own copy of the received message and saves it on its thread.
TEST_F(TarnDbHandlerTest, MessageSavingTaskStoresItsCopy) {
    tarvex::zem::switching::HostConfigMsg config;
    config.set_transport_node_id(kTn);
    const std::string payload = config.SerializeAsString();
    const std::string header = Header("corr-2", "mp-q");
    // Payload and header are separate malloc blocks filled with memcpy, since both may contain
    // zero bytes. The task takes them over, so the test frees neither of them.
    RawMessageCopy copy;
    copy.payload = static_cast<char*>(std::malloc(payload.size()));
    std::memcpy(copy.payload, payload.data(), payload.size());
    copy.payloadLen = payload.size();
    copy.header = static_cast<char*>(std::malloc(header.size()));
    std::memcpy(copy.header, header.data(), header.size());
    copy.headerLen = static_cast<uint32_t>(header.size());
    copy.typeName = "com.tarvex.zem.switching.HostConfigMsg";
    AddTarnDbOpTask(new TarnDbOpTask(copy));
    // The constructor has taken the payload out of the copy and left null behind, so the block has
    // one owner and the caller cannot release it a second time.
    EXPECT_EQ(copy.payload, nullptr);
    tarvex::zem::tarndb::HostConfigMsg stored;
    ASSERT_TRUE(Eventually([&] {
        auto objects = Objects(114);
        return objects.size() == 1 && stored.ParseFromString(objects[0].value());
    }));
    EXPECT_EQ(stored.header().raw_header(), header);
    // The task logs its success once the answer is back: after the store may already show it.
    const char* written = "Successfully written message [com.tarvex.zem.switching.HostConfigMsg] to tarnDB";
    EXPECT_TRUE(Eventually([&] { return log.Count(written) != 0; }));
    EXPECT_EQ(log.Count(written), 1u);
    // Without a handler the save fails and says so.
    SetTarnDbHandler(nullptr);
    // The task is run on the test's own thread, so its error line can be counted at once. The
    // handler is looked up when the task runs, which is why clearing it beforehand is enough to
    // make the save fail.
    RawMessageCopy none;
    none.typeName = "com.tarvex.zem.switching.HostConfigMsg";
    TarnDbOpTask(none).Run();
    EXPECT_EQ(log.Count("Error persisting configuration Messages to DB"), 1u);
}

TEST_F(TarnDbHandlerTest, MaintenanceModeIsStoredAndAnEdgeNodeAsksItsService) {
    hostsim::EdgeServiceSim edge;
    ASSERT_TRUE(edge.Start());
    // These settings are shared by the whole process: the port leads the handler to the simulated
    // service, and the function makes this host an edge node, without which the service would not
    // be asked.
    EdgeMaintenanceSettings().port = std::to_string(edge.Port());
    EdgeMaintenanceSettings().isEdgeNode = [] { return true; };
    test_support::RecordingSender sender;
    world.handler->SetReplySender(&sender);
    tarvex::zem::switching::MaintenanceModeConfigMsg request;
    request.set_transport_node_id(kTn);
    request.set_host_id("66666666-7777-8888-9999-aaaaaaaaaaaa");
    request.set_mmode_setting(2);
    // The record is filled by hand because Save sets neither a correlation id nor a reply-to, and
    // the answer to the request needs both.
    SavedMessage record;
    const std::string payload = request.SerializeAsString();
    record.typeName = "com.tarvex.zem.switching.MaintenanceModeConfigMsg";
    record.payload = payload.data();
    record.payloadLen = static_cast<int64_t>(payload.size());
    record.correlationId = "corr-5";
    record.replyTo = "mp-q";
    ASSERT_EQ(world.handler->SaveMessageToDb(&record), 0);
    ASSERT_TRUE(Modified(1));
    tarvex::zem::tarndb::MaintenanceModeConfigMsg stored;
    ASSERT_TRUE(Eventually([&] {
        auto objects = Objects(116);
        return objects.size() == 1 && stored.ParseFromString(objects[0].value());
    }));
    // The key of a stored maintenance-mode configuration is the host id; the transport node id in
    // the same request is not used for it.
    EXPECT_EQ(Util::UuidMsgToString(stored.id()), "66666666-7777-8888-9999-aaaaaaaaaaaa");
    // The stored setting is one higher than the received one: 2 becomes 3 here, and 0 becomes 1 in
    // the second request.
    EXPECT_EQ(stored.mmode(), 3);
    EXPECT_TRUE(edge.InMaintenanceMode());
    // Nothing waits for the reply here: the service is asked and its answer sent on as part of the
    // save, which has returned by now.
    const auto replies = sender.Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].correlationId, "corr-5");
    tarvex::zem::switching::MaintenanceModeConfigResultMsg result;
    ASSERT_TRUE(result.ParseFromString(replies[0].bytes));
    EXPECT_EQ(result.state(), 1);

    // The service gone: still stored, nothing answered, nothing escapes the save.
    edge.Stop();
    // The second request asks for another setting, so that its stored object can be told from the
    // first. Its bytes get a string of their own, and the record is pointed at them with the new
    // length; its correlation id and reply-to stay.
    request.set_mmode_setting(0);
    const std::string leave = request.SerializeAsString();
    record.payload = leave.data();
    record.payloadLen = static_cast<int64_t>(leave.size());
    ASSERT_EQ(world.handler->SaveMessageToDb(&record), 0);
    ASSERT_TRUE(Modified(2));
    ASSERT_TRUE(Eventually([&] {
        auto objects = Objects(116);
        // The check for 1 is needed: the earlier object, with 3, has the same key and would
        // satisfy the rest of the condition.
        return objects.size() == 1 && stored.ParseFromString(objects[0].value()) && stored.mmode() == 1;
    }));
    // Still only the reply to the first request: when the service cannot be reached, the sender of
    // the request hears nothing, although the save returned 0.
    EXPECT_EQ(sender.Replies().size(), 1u);
    EXPECT_EQ(log.Count("Connection not extablished"), 1u);

    // Without the key nothing is stored.
    request.clear_host_id();
    // The transport node id is still set in this request, but it does not stand in for the missing
    // host id: the save gives -1.
    const std::string noKey = request.SerializeAsString();
    record.payload = noKey.data();
    record.payloadLen = static_cast<int64_t>(noKey.size());
    EXPECT_EQ(world.handler->SaveMessageToDb(&record), -1);
    EXPECT_EQ(log.Count("Error Encoding Maintainence Mode Config Message into db format"), 1u);
    EXPECT_EQ(Save("com.tarvex.zem.switching.MaintenanceModeConfigMsg", "\xff\xff garbage"), -1);
    EXPECT_EQ(log.Count("Failed to parse maintenance mode config message"), 1u);
    // The sender and the service are locals of this test, while the handler and the settings live
    // on after it, so both must let go of them before the test ends.
    world.handler->SetReplySender(nullptr);
    EdgeMaintenanceSettings() = EdgeServiceSettings();
}

}  // namespace
}  // namespace zem::zema
