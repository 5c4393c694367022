// HostConfigTaskUlvo: the reply, the refusal of helper separators, the pre-check, the router-port
// switch-list reply, and the kernel-NIC move against the real helper (hostsim/zemalumo/zemaLumo.py,
// a child process): the failed move's reply, a helper killed mid-move, and the deferral of port
// requests while a move is outstanding.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <boost/property_tree/ptree.hpp>

#include "app/zema/common/util.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/ulvo/host_config_migration.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/host_config_validate.h"
#include "app/zema/ulvo/host_config_wiring.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/trevd_request.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "app/zema/ulvo/vif_request.h"
#include "platform/runtime/asio_zem_provider.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/local_db.h"
#include "tests/fixtures/lumo_helper.h"
#include "tests/fixtures/recording_sender.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/ulvo_test_clock.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"

namespace zem::zema {
namespace {

namespace sw = tarvex::zem::switching;

// A parse failure is recorded as non-fatal, so the caller still gets a message back and its own
// field checks run on whatever was read.
sw::HostConfigMsg Parse(const std::string& bytes) {
    sw::HostConfigMsg m;
    EXPECT_TRUE(m.ParseFromString(bytes));
    return m;
}

// Builds just the part of a port request that the deferral check is tested on, the operation id
// and the kind. The id field is a fixed array: it is zeroed first and the copy stops one byte
// short, so the id stays terminated and a longer one is cut.
TrevdRequest PortRequest(const std::string& opId, uint32_t kind) {
    TrevdRequest r;
    std::memset(r.header.opId, 0, sizeof(r.header.opId));
    std::strncpy(r.header.opId, opId.c_str(), sizeof(r.header.opId) - 1);
    r.header.opCode = kind;
    return r;
}

// The accepted form is the dashed 8-4-4-4-12 one. The result groups the sixteen bytes by spaces,
// with a single dash between the eighth and the ninth, and keeps the letter case of the input.
TEST(HostConfigPureTest, ConvertDvsUuidToUlvoFormat) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    const Case cases[] = {
        {"12345678-9abc-def0-1234-56789abcdef0", true, "12 34 56 78 9a bc de f0-12 34 56 78 9a bc de f0"},
        {"ABCDEF01-2345-6789-abcd-ef0123456789", true, "AB CD EF 01 23 45 67 89-ab cd ef 01 23 45 67 89"},
        {"123456789abcdef0123456789abcdef0", false, "123456789abcdef0123456789abcdef0"},
        {"12345678-9abc-def0-1234 56789abcdef0", false, "12345678-9abc-def0-1234 56789abcdef0"},
        {"12345678-9abc-def0-1234-56789abcdef", false, "12345678-9abc-def0-1234-56789abcdef"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        // The conversion works in place, so each case gets its own copy. The refused inputs (no
        // dashes, a space for the last dash, one digit short, empty) must come back unchanged,
        // which is why they repeat the input as the expected text.
        std::string id = c.in;
        EXPECT_EQ(ConvertDvsUuidToUlvoFormat(id), c.ok) << c.in;
        EXPECT_EQ(id, c.out) << c.in;
    }
}

// A failed move's reply is "failed-VTEPs:" followed by names, then "|" and a message. The prefix
// is 13 characters long, so a "|" must stand beyond position 13 for any name to fit before it.
TEST(HostConfigPureTest, FailedMoveReplySlicing) {
    struct Case {
        std::string reply;
        std::vector<std::string> vteps;
        std::string message;
    };
    // With "failed-VTEPs:,knic3,|m|n" the list part is ",knic3,", whose empty names are dropped,
    // and the message starts after the first "|" and keeps the second one: "m|n". Where there is
    // no "|", the whole reply serves as the message, even if names were found in it.
    const Case cases[] = {
        {"failed-VTEPs:knic1,knic2|ping lost", {"knic1", "knic2"}, "ping lost"},
        // "|" at position 13 or earlier: no list.
        {"failed-VTEPs:|no vtep", {}, "no vtep"},
        {"short|text", {}, "text"},
        // Short replies without "|" are no list and must not be sliced out of range.
        {"failed", {}, "failed"},
        {"", {}, ""},
        {"failed-VTEPs:knic9", {"knic9"}, "failed-VTEPs:knic9"},
        {"failed-VTEPs:,knic3,|m|n", {"knic3"}, "m|n"},
    };
    for (const Case& c : cases) {
        std::string list;
        std::vector<std::string> vteps;
        std::string message;
        // The return value says whether any VTEP name was found, not whether the reply was well
        // formed: "failed-VTEPs:|no vtep" yields false but still delivers its message.
        EXPECT_EQ(ParseFailedMoveReply(c.reply, list, vteps, message), !c.vteps.empty()) << c.reply;
        EXPECT_EQ(vteps, c.vteps) << c.reply;
        EXPECT_EQ(message, c.message) << c.reply;
    }
}

// Pins the exact text of the move command, since the helper splits it by position and a shifted
// field would be read as another one. The three entries cover the three shapes: a VTEP, a kernel
// NIC that is no VTEP, and a VM's device.
TEST(HostConfigPureTest, MigrateToLsCommandText) {
    sw::UlvoMgmtIfMigrationMsg m;
    auto* vtep = m.add_to_logical_switch();
    vtep->set_vnic_id("knic10");
    vtep->set_logical_switch_id("3");
    vtep->set_logical_switch_vlan_id(12);
    vtep->set_is_vtep(true);
    auto* mgmt = m.add_to_logical_switch();
    mgmt->set_vnic_id("knic0");
    mgmt->set_vif_id("vif-0");
    mgmt->set_logical_switch_id("ls-0");
    mgmt->set_ping_ip("10.0.0.9");
    mgmt->set_group_id("2");
    auto* vm = m.add_to_logical_switch();
    vm->set_vnic_id("vm-1:eth0");
    vm->set_vif_id("vif-1");
    vm->set_logical_switch_id("ls-1");
    vm->set_logical_port_id("lp-1");
    MigrationRecord record;
    // The record holds pointers into the message, so the message must outlive it.
    for (auto& e : *m.mutable_to_logical_switch()) record.brakEntries.push_back(&e);
    std::string vteps;
    // For a VTEP the second and third fields are the logical switch id and the VLAN (3 and 12),
    // while the other kernel NIC puts its VIF id and logical switch id there. Unset values stay as
    // empty fields, so "knic10,3,12,,is_vtep," keeps its ping address and group positions. The VM
    // goes under its own argument name.
    EXPECT_EQ(BuildMigrateToLsCommand("dvs-1", "op-0", "p0~u1", 4, record, vteps),
              "migrateToLS(dvsUuid=dvs-1|opId=op-0|pnicUplinkPairList=p0~u1|brakPingTryTimes=4"
              "|brakToLs=knic10,3,12,,is_vtep,|brakToLs=knic0,vif-0,ls-0,10.0.0.9,not_vtep,2"
              "|vmuuiddevicepair=vm-1:eth0,vif-1,ls-1,lp-1,)");
    // Of the three entries only the VTEP is named here; this is the list the caller has at hand
    // when the move fails.
    EXPECT_EQ(vteps, "knic10");
    record.mgmtPingIp = "10.0.0.1";
    // Cuts the record down to its first entry, the VTEP. With the management ping address now set,
    // its argument has to appear between the try count and the entries; above, where it was empty,
    // the argument was left out altogether.
    record.brakEntries.resize(1);
    vteps.clear();
    EXPECT_EQ(BuildMigrateToLsCommand("dvs-1", "op-1", "", 2, record, vteps),
              "migrateToLS(dvsUuid=dvs-1|opId=op-1|pnicUplinkPairList=|brakPingTryTimes=2"
              "|mgmtBrakPingIp=10.0.0.1|brakToLs=knic10,3,12,,is_vtep,)");
}

// Records are separated by ";" and their fields by "|". The expected count of 3 covers the
// non-empty records, the skipped five-field one included, so it is not the number of entries
// added, which is 2.
TEST(HostConfigPureTest, VmsOnDistributedPortGroups) {
    sw::HostConfigMsg msg;
    msg.set_transport_node_id("tn1");
    // A five-field record names no switch: it is skipped, not added as an empty entry.
    EXPECT_EQ(AddDvpgVmRecords("dvs-1|vm-1:eth0|ls-1|lp-1|-7|/vm/1.pendo;dvs-2|vm-2:eth0|ls-2|lp-2|vif-2;;"
                               "dvs-3|vm-3:eth1|ls-3|lp-3|vif-3|/vm/3.pendo",
                               msg),
              3);
    const auto& entries = msg.ulvo_if_migration().to_logical_switch();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].host_switch_id(), "dvs-1");
    EXPECT_EQ(entries[0].vnic_id(), "vm-1:eth0");
    // A VIF id that starts with a dash is completed with the transport node id, "-7" becoming
    // "tn1-7", so that id has to be set on the message before the records are added. The other
    // record's "vif-3" is taken as it stands.
    EXPECT_EQ(entries[0].vif_id(), "tn1-7");
    EXPECT_EQ(entries[0].pendo_path(), "/vm/1.pendo");
    EXPECT_EQ(entries[1].vif_id(), "vif-3");
    sw::HostConfigMsg none;
    EXPECT_EQ(AddDvpgVmRecords("", none), 0);
    // Empty input must not even create the migration submessage, because its mere presence can be
    // seen by a reader of the message.
    EXPECT_FALSE(none.has_ulvo_if_migration());
}

// Records of seven or eight fields are taken; knic3 with six and knic4 with nine are dropped
// without failing the rest of the report.
TEST(HostConfigPureTest, KernelNicReport) {
    std::map<std::string, std::vector<std::string>> reported;
    BrakRecordMap records;
    ASSERT_TRUE(
        ParseBraknicReport("ok|knic0,lp-0,x,dvs-1,vif-0,management,pnic0|knic1,,x,dvs-1,,,|"
                           "knic2,lp-2,x,dvs-2,vif-2,management,,e|knic3,a,b,c,d,e|knic4,1,2,3,4,5,6,7,8",
                           reported, records));
    EXPECT_EQ(reported.size(), 3u);
    EXPECT_EQ(reported.count("knic3") + reported.count("knic4"), 0u);
    // knic0 came with seven fields, so its eighth was filled in as empty. Readers can index
    // position 7 without checking the length first.
    EXPECT_EQ(reported["knic0"][7], "");
    // knic1 is reported but gets no record, as its port, VIF and later fields are empty. The size
    // is checked before the lookups below because operator[] on a map adds a missing key and would
    // hide the difference.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records["knic0"].dvsId, "dvs-1");
    EXPECT_EQ(records["knic0"].sharedMacPnic, "pnic0");
    EXPECT_EQ(records["knic2"].extra, "e");
    EXPECT_EQ(records.count("knic1"), 0u);
    // The "|" after the status is what makes a report valid: "ok" alone is refused, while "ok|" is
    // a valid report of no NICs.
    EXPECT_FALSE(ParseBraknicReport("ok", reported, records));
    EXPECT_TRUE(ParseBraknicReport("ok|", reported, records));
}

// These characters structure the helper's command text, for example "|" between arguments, ","
// between the fields of an entry and ")" at the end. A value holding one would shift what follows
// it, so the check returns the full path of the field, with its indexes, and the value. An empty
// result means nothing was found.
TEST(HostConfigPureTest, HelperSeparatorsAreRefusedNamingTheField) {
    sw::HostConfigMsg clean;
    auto* hs = clean.add_host_switches();
    hs->set_uuid("dvs-1");
    // The space is deliberate input: it is no separator and has to pass.
    hs->set_name("switch one");
    hs->add_vteps()->set_device_name("knic10");
    EXPECT_EQ(FindUnsafeHelperValue(clean), "");
    // Each separator is tried alone in a fresh copy, so one that was no longer refused could not
    // hide behind another.
    for (const char* sep : {"|", ",", ";", "~", "=", ")"}) {
        sw::HostConfigMsg m = clean;
        m.mutable_host_switches(0)->set_name(std::string("a") + sep + "b");
        EXPECT_EQ(FindUnsafeHelperValue(m),
                  std::string("Invalid character in host_switches[0].name: [a") + sep + "b]");
    }
    sw::HostConfigMsg v = clean;
    v.mutable_host_switches(0)->mutable_vteps(0)->set_ip_address("10.0.0.1|x=1");
    EXPECT_EQ(FindUnsafeHelperValue(v),
              "Invalid character in host_switches[0].vteps[0].ip_address: [10.0.0.1|x=1]");
    // The check has to reach the migration plan as well as the switches, since its ids also go
    // into the move command.
    sw::HostConfigMsg g = clean;
    g.mutable_ulvo_if_migration()->add_to_logical_switch()->set_vnic_id("knic0,evil");
    EXPECT_EQ(FindUnsafeHelperValue(g),
              "Invalid character in ulvo_if_migration.to_logical_switch[0].vnic_id: [knic0,evil]");
}

// Recorded texts are joined in order, each followed by "; ", and a code without any text is
// answered as "ErrorCode=8700".
TEST(HostConfigPureTest, ReplyTextAndCodes) {
    struct Case {
        std::vector<std::pair<int32_t, std::string>> failures;
        int32_t raiseOnly;
        int32_t code;
        std::string text;
    };
    // The result is not simply the last code: 8701 stands although 8700 is recorded after it. Nor
    // is it simply the first: raising 44302 replaces an earlier 8700 and leaves the text "a; " as
    // it was.
    const Case cases[] = {
        {{}, 0, 0, ""},
        {{}, 8700, 8700, "ErrorCode=8700"},
        {{{8701, "pnic used"}, {8700, "later"}}, 0, 8701, "pnic used; later; "},
        {{{8700, "a"}}, 44302, 44302, "a; "},
    };
    for (const Case& c : cases) {
        HostConfigTaskUlvo task;
        for (const auto& [code, text] : c.failures) task.RecordError(code, text);
        if (c.raiseOnly != 0) task.RaiseResult(c.raiseOnly);
        // Given as 3, 1 and expected as 1, 3: the reply lists the codes in ascending order, not in
        // the order they were supplied.
        task.ReplyCodes() = {3, 1};
        const sw::HostConfigMsg reply = task.BuildReply();
        EXPECT_EQ(reply.result_code(), c.code);
        EXPECT_EQ(reply.result_message(), c.text);
        ASSERT_EQ(reply.reply_codes_size(), 2);
        EXPECT_EQ(reply.reply_codes(0), 1);
        EXPECT_EQ(reply.reply_codes(1), 3);
    }
}

class HostConfigHelperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        // The migration status is read through free and static functions, so it outlives a single
        // task. Without the reset, a move left over from an earlier test could defer requests in
        // this one.
        ResetBrakMigrationStatusForTest();
        // Both files must exist before the helper starts. Tests overwrite state.json afterwards to
        // set up their replies and faults.
        dir_.Write("state.json", "{}");
        dir_.Write("host.json", "{\"switches\": {\"dvs-1\": {\"name\": \"one\", \"status\": \"up\"}}}");
        ASSERT_TRUE(test_support::StartLumoHelperWithModel(dir_, &clock_, dir_.Path("host.json")));
    }
    // The handler is a process-wide singleton and the helper its child process. Ending it here
    // keeps the next test from talking to a helper that uses this test's directory.
    void TearDown() override { LumoHandler::GetInstance()->TerminateZemaLumoPy(); }

    std::vector<std::string> Commands() { return test_support::HelperRequests(dir_.Path("lumo.log")); }

    // A task whose switch dvs-1 has three VTEPs, and the migration record of two of them.
    void MakeMove(HostConfigTaskUlvo& task, sw::UlvoMgmtIfMigrationMsg& plan, MigrationRecord& record) {
        // knic3 is on the switch but not in the plan, so a test can tell the removal of the moved
        // VTEPs from the removal of all of them.
        auto* hs = task.Message().add_host_switches();
        hs->set_uuid("dvs-1");
        for (const char* d : {"knic1", "knic2", "knic3"}) hs->add_vteps()->set_device_name(d);
        for (const char* d : {"knic1", "knic2"}) {
            auto* e = plan.add_to_logical_switch();
            e->set_vnic_id(d);
            e->set_is_vtep(true);
            e->set_logical_switch_vlan_id(7);
        }
        // The record points into the plan, so the caller has to keep the plan alive for as long as
        // it uses the record.
        for (auto& e : *plan.mutable_to_logical_switch()) record.brakEntries.push_back(&e);
    }
    // Reads the VTEPs from the task's own message, because a failed move edits the configuration
    // held there.
    std::vector<std::string> Vteps(HostConfigTaskUlvo& task) {
        std::vector<std::string> out;
        for (const auto& v : task.Message().host_switches(0).vteps()) out.push_back(v.device_name());
        return out;
    }

    test_support::TempDir dir_{"hostcfg"};
    test_support::UlvoTestClock clock_;
};

// The uuid would otherwise add a "reset=True" argument of its own to a command. The empty command
// log shows that the refusal comes first, and the sender still gets exactly one reply.
TEST_F(HostConfigHelperTest, UnsafeValueIsRefusedBeforeAnyCommand) {
    test_support::RecordingSender sender;
    sw::HostConfigMsg msg;
    msg.add_host_switches()->set_uuid("dvs-1|reset=True");
    HostConfigTaskUlvo task(&sender, "c-1", "mp", msg);
    task.Run();
    ASSERT_EQ(sender.Replies().size(), 1u);
    const sw::HostConfigMsg reply = Parse(sender.Replies()[0].bytes);
    EXPECT_EQ(reply.result_code(), 8700);
    EXPECT_EQ(reply.result_message(), "Invalid character in host_switches[0].uuid: [dvs-1|reset=True]; ");
    EXPECT_TRUE(Commands().empty());
}

// An extra-config pair is written into the switch's parameter string: a separator in its key or
// value refuses the message before the first command.
TEST_F(HostConfigHelperTest, SeparatorInAnExtraConfigPairIsRefusedBeforeAnyCommand) {
    struct Case {
        const char* key;
        const char* value;
        const char* refusal;
    };
    // Index 1 is the second pair. A harmless pair is placed ahead of it, so a check that stopped
    // at the first pair would fail here.
    const char* kAt = "host_switches[0].profiles.extra_configs_profile.extra_configs[1]";
    for (const Case& c : std::vector<Case>{
             {"k", "v;dvs-x|x|0|", ".value: [v;dvs-x|x|0|]"},
             {"k", "a)b", ".value: [a)b]"},
             {"k", "a,b", ".value: [a,b]"},
             {"k", "a=b", ".value: [a=b]"},
             {"k", "a~b", ".value: [a~b]"},
             {"k=x", "v", ".key: [k=x]"},
             {"k|x", "v", ".key: [k|x]"},
         }) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        // The capture is created anew for each case, so the count of one below belongs to this
        // case alone.
        test_support::SyslogCapture log;
        test_support::RecordingSender sender;
        sw::HostConfigMsg msg;
        auto* hs = msg.add_host_switches();
        hs->set_uuid("dvs-1");
        auto* extra = hs->mutable_profiles()->mutable_extra_configs_profile();
        auto* fine = extra->add_extra_configs();
        fine->set_key("mtu-hint");
        fine->set_value("9000");
        auto* bad = extra->add_extra_configs();
        bad->set_key(c.key);
        bad->set_value(c.value);
        HostConfigTaskUlvo task(&sender, "c-x", "mp", msg);
        task.Run();
        ASSERT_EQ(sender.Replies().size(), 1u);
        const sw::HostConfigMsg reply = Parse(sender.Replies()[0].bytes);
        const std::string refusal = std::string("Invalid character in ") + kAt + c.refusal;
        EXPECT_EQ(reply.result_code(), 8700);
        // The reply adds the "; " that follows every recorded error, whereas the log is searched
        // for the bare refusal.
        EXPECT_EQ(reply.result_message(), refusal + "; ");
        EXPECT_EQ(log.Count(refusal), 1u);
        EXPECT_TRUE(Commands().empty());
    }
}

// A pre-check has to be answered even when the helper is not ready. The reply carries the
// correlation id given to the constructor, which lets the requester match it.
TEST_F(HostConfigHelperTest, PreCheckWithoutReadyHelperFailsWithItsText) {
    test_support::RecordingSender sender;
    sw::HostConfigMsg msg;
    msg.set_health_pre_check(true);
    HostConfigTaskUlvo task(&sender, "c-2", "mp", msg);
    task.Run();
    ASSERT_EQ(sender.Replies().size(), 1u);
    const sw::HostConfigMsg reply = Parse(sender.Replies()[0].bytes);
    EXPECT_EQ(reply.result_code(), 8700);
    EXPECT_EQ(reply.result_message(), "ZEMA Lumo not ready; ");
    EXPECT_EQ(sender.Replies()[0].correlationId, "c-2");
}

// The reply has the form "flag|text". A flag of 1 sets the hot-swap mark even when the text
// reports a failure, as "1|failed" shows, and a reply without "|" is treated as a failure and
// quoted whole.
TEST_F(HostConfigHelperTest, ApplyDvsListReplies) {
    struct Case {
        std::string reply;
        bool hotSwap;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"0|ok", false, {}},
        {"1|ok", true, {}},
        {"1|failed", true, {"host switch remove operation failed: [failed]"}},
        {"ok", false, {"host switch remove operation failed: [ok]"}},
    };
    for (const Case& c : cases) {
        // Rewritten for each case while the helper keeps running, so the new reply has to be in
        // place before the next command is sent.
        dir_.Write("state.json", "{\"commands\": {\"applyDvsList\": \"" + c.reply + "\"}}");
        // Errors accumulate in a task, so each case starts with a new one.
        HostConfigTaskUlvo task;
        ApplyDvsList(task, "dvs-1=2;reset=False;management;deleteTn=False", "dvs-1,dvs-2");
        EXPECT_EQ(task.HotSwapUnusedDaxo(), c.hotSwap) << c.reply;
        EXPECT_EQ(task.Errors(), c.errors) << c.reply;
        EXPECT_EQ(task.Result(), c.errors.empty() ? 0 : 8700) << c.reply;
    }
    EXPECT_EQ(Commands().back(), "applyDvsList(dvs-1=2;reset=False;management;deleteTn=False|dvs-1,dvs-2)");
}

// MigrateToLogicalSwitch returns true on failure, hence the EXPECT_FALSE for a move that works.
// The VTEP names come back through the string argument.
TEST_F(HostConfigHelperTest, MoveCommandGoesToTheHelperWithCountedOpIds) {
    HostConfigTaskUlvo task;
    sw::UlvoMgmtIfMigrationMsg plan;
    MigrationRecord record;
    MakeMove(task, plan, record);
    std::string vteps;
    EXPECT_FALSE(task.MigrateToLogicalSwitch("dvs-1", record, "", vteps, "ZVS"));
    EXPECT_EQ(vteps, "knic1,knic2");
    std::string again;
    EXPECT_FALSE(task.MigrateToLogicalSwitch("dvs-1", record, "", again, "ZVS"));
    const std::vector<std::string> cmds = Commands();
    ASSERT_EQ(cmds.size(), 2u);
    // The number at the end of the operation id goes up with each move, which keeps the port
    // requests of two moves apart. Searching with both "|" included makes sure that 0 or 1 is the
    // whole number.
    EXPECT_NE(cmds[0].find("|opId=migrate-brak-and-pnic-to-logical-switch0|"), std::string::npos) << cmds[0];
    EXPECT_NE(cmds[1].find("|opId=migrate-brak-and-pnic-to-logical-switch1|"), std::string::npos) << cmds[1];
    EXPECT_TRUE(task.Errors().empty());
    // The host model started without any NIC, so finding knic1 in it shows that the helper carried
    // out the move and did not merely answer it.
    std::ifstream model(dir_.Path("host.json"));
    const std::string text((std::istreambuf_iterator<char>(model)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"nic\": \"knic1\""), std::string::npos) << text;
}

TEST_F(HostConfigHelperTest, FailedMoveDropsTheFailedVtepsAndRecordsTheMessage) {
    dir_.Write("state.json",
               "{\"command_faults\": [{\"name\": \"migrateToLS\", \"call\": 1, \"action\": \"fail\","
               " \"reply\": \"failed-VTEPs:knic1,knic2|ping to 10.0.0.1 lost\"}]}");
    HostConfigTaskUlvo task;
    sw::UlvoMgmtIfMigrationMsg plan;
    MigrationRecord record;
    MakeMove(task, plan, record);
    std::string vteps;
    EXPECT_TRUE(task.MigrateToLogicalSwitch("dvs-1", record, "", vteps, "ZVS"));
    EXPECT_EQ(Vteps(task), std::vector<std::string>{"knic3"});
    EXPECT_EQ(task.Errors(), std::vector<std::string>{"MigrateToLS(dvs-1) failed: [ping to 10.0.0.1 lost]"});
    EXPECT_EQ(task.Result(), 8700);
    // The status has to return to 0 after a failure too, or port requests would go on being
    // deferred for a move that is over.
    EXPECT_EQ(GetBrakMigrationStatus().state, 0);
}

// A helper that dies sends no list of failed VTEPs, so it is unknown which ones moved and all
// three stay in the configuration. The error text comes from the broken socket instead of a reply.
TEST_F(HostConfigHelperTest, HelperKilledMidMoveIsRecordedAndRemovesNoVtep) {
    dir_.Write("state.json",
               "{\"command_faults\": [{\"name\": \"migrateToLS\", \"call\": 1, \"action\": \"die\"}]}");
    HostConfigTaskUlvo task;
    sw::UlvoMgmtIfMigrationMsg plan;
    MigrationRecord record;
    MakeMove(task, plan, record);
    std::string vteps;
    EXPECT_TRUE(task.MigrateToLogicalSwitch("dvs-1", record, "", vteps, "ZVS"));
    // The extra parentheses are required: the preprocessor does not treat braces as grouping, so
    // the commas would split the list into further macro arguments.
    EXPECT_EQ(Vteps(task), (std::vector<std::string>{"knic1", "knic2", "knic3"}));
    ASSERT_EQ(task.Errors().size(), 1u);
    EXPECT_NE(task.Errors()[0].find("socket read failed"), std::string::npos) << task.Errors()[0];
    EXPECT_EQ(GetBrakMigrationStatus().state, 0);
}

// The two-second delay in the helper keeps the move outstanding long enough to probe the check
// from this thread. Before the move starts, even a request with the matching operation id is not
// deferred.
TEST_F(HostConfigHelperTest, PortRequestsOfTheMoveWaitWhileItIsOutstanding) {
    dir_.Write("state.json",
               "{\"command_faults\": [{\"name\": \"migrateToLS\", \"call\": 1, \"action\": \"delay\","
               " \"seconds\": 2}]}");
    const std::string opId = "migrate-brak-and-pnic-to-logical-switch0";
    EXPECT_FALSE(
        HostConfigTaskUlvo::ShouldDeferVifOperation(PortRequest(opId + "-knic1", kVifTrevdAttachPort)));
    HostConfigTaskUlvo task;
    sw::UlvoMgmtIfMigrationMsg plan;
    MigrationRecord record;
    MakeMove(task, plan, record);
    // Starts as true, so the final check passes only if the thread really stored a successful
    // result.
    bool failed = true;
    // The thread uses this function's locals by reference. Until the join only non-fatal EXPECT
    // checks may be used, because a fatal one would return early and destroying a thread that is
    // still joinable ends the process.
    std::thread move([&] {
        std::string vteps;
        failed = task.MigrateToLogicalSwitch("dvs-1", record, "", vteps, "ZVS");
    });
    // Polled because the thread needs some time to start the move and set the status.
    EXPECT_TRUE(test_support::Eventually([&] {
        return HostConfigTaskUlvo::ShouldDeferVifOperation(PortRequest(opId + "-knic1", kVifTrevdAttachPort));
    }));
    for (uint32_t kind : {1u, 2u, 8u}) {
        // On a slow machine the move may end during this loop, and a status of 0 excuses the
        // missing deferral. The deferral is asked first on purpose: in the reverse order a move
        // ending between the two calls would fail the test.
        EXPECT_TRUE(HostConfigTaskUlvo::ShouldDeferVifOperation(PortRequest(opId + "-x", kind)) ||
                    GetBrakMigrationStatus().state == 0)
            << kind;
    }
    // Kind 9 is not deferred even with the move's operation id, and the next check shows that a
    // deferrable kind with a foreign id is not either. Both hold whether or not the move is still
    // running.
    EXPECT_FALSE(HostConfigTaskUlvo::ShouldDeferVifOperation(PortRequest(opId + "-x", 9)));
    EXPECT_FALSE(HostConfigTaskUlvo::ShouldDeferVifOperation(PortRequest("sync-attach-1", 1)));
    // The join must come before the result is read, since it is what orders the thread's write
    // ahead of this read.
    move.join();
    EXPECT_FALSE(failed);
    EXPECT_FALSE(
        HostConfigTaskUlvo::ShouldDeferVifOperation(PortRequest(opId + "-knic1", kVifTrevdAttachPort)));
}

// The task keeps the message as received, its header included: the configuration it stores as
// 114 names the request (correlation id and reply-to) that another writer's realised record
// would answer.
TEST(HostConfigReceivedCopyTest, TheStoredConfigurationCarriesTheRequestsHeader) {
    test_support::LocalDbWorld world;
    ASSERT_TRUE(world.Start(false));
    Korvel::ZemaApp* app = Korvel::ZemaApp::CreateInstance(&world.provider, nullptr);
    // Points the stored configuration into the test's own directory, since persisting writes a
    // file as well as the database record.
    app->hostConfigPath = world.dir.Path("host_config.bin");
    sw::HostConfigMsg config;
    config.set_transport_node_id("tn-114");
    const std::string payload = config.SerializeAsString();
    bsonlegacy::bson header;
    bsonlegacy::bson_init(&header);
    bsonlegacy::bson_append_string(&header, kPmqHeaderCorrelationId, "corr-114");
    bsonlegacy::bson_append_string(&header, kPmqHeaderReplyTo, "mp-queue");
    bsonlegacy::bson_finish(&header);
    // No header length is set here, unlike the payload's. The length expected below has to come
    // from the BSON document itself, which begins with its total size.
    pmqClientMessage received{};
    received.amqpHeader = header.data;
    received.amqpPayload = const_cast<char*>(payload.data());
    received.amqpPayloadLen = payload.size();

    HostConfigTaskUlvo task(nullptr, "corr-114", "mp-queue", config);
    ASSERT_TRUE(task.KeepReceivedMessage(received));
    EXPECT_EQ(task.RawMessage().correlationId, "corr-114");
    EXPECT_EQ(task.RawMessage().headerLen, static_cast<uint32_t>(bsonlegacy::bson_size(&header)));
    task.PersistHostConfig();
    std::vector<tarvex::zem::tarndb::TypedObjectMsg> stored;
    // The record is not expected to be there as soon as PersistHostConfig returns, so the
    // simulated database is polled.
    ASSERT_TRUE(test_support::Eventually([&] {
        stored = world.db.sim->Objects(1, 114);
        return !stored.empty();
    }));
    tarvex::zem::tarndb::HostConfigMsg saved;
    ASSERT_TRUE(saved.ParseFromString(stored[0].value()));
    ASSERT_TRUE(saved.has_header());
    // Compared with an explicit length because BSON contains zero bytes, at which a plain C string
    // would stop.
    EXPECT_EQ(saved.header().raw_header(),
              std::string(bsonlegacy::bson_data(&header), bsonlegacy::bson_size(&header)));
    bsonlegacy::bson_destroy(&header);
    // The application instance and the host id are process-wide, so both are cleared for the tests
    // that follow.
    Korvel::ZemaApp::DestroyInstance();
    UnsetHostId();
}

// A configuration the agent cannot keep (its folder open to every user) is answered as failed,
// with what was refused and why; the rest of the step still runs.
TEST(HostConfigReceivedCopyTest, AConfigurationThatCannotBeKeptIsAnsweredAsFailed) {
    test_support::LocalDbWorld world;
    ASSERT_TRUE(world.Start(false));
    Korvel::ZemaApp* app = Korvel::ZemaApp::CreateInstance(&world.provider, nullptr);
    const std::string folder = world.dir.Path("zema");
    std::filesystem::create_directories(folder);
    // The permissions are opened after the folder is created, because the process umask could
    // narrow those given at creation.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    app->hostConfigPath = folder + "/host_config.bin";
    sw::HostConfigMsg config;
    config.set_transport_node_id("tn-115");
    HostConfigTaskUlvo task(nullptr, "corr-115", "mp-queue", config);
    task.PersistHostConfig();
    // The reply is built straight after persisting, so the file failure must already be recorded
    // in the task by then.
    const sw::HostConfigMsg reply = task.BuildReply();
    EXPECT_EQ(reply.result_code(), hostcfg::kGeneralFailure);
    EXPECT_NE(reply.result_message().find("Failed to persist host config to file: "), std::string::npos)
        << reply.result_message();
    EXPECT_NE(reply.result_message().find(folder + " may be changed by another user"), std::string::npos)
        << reply.result_message();
    // Nothing may be left in the refused folder, yet the database record still arrives, which
    // shows that the file failure does not stop the remaining work.
    EXPECT_FALSE(std::filesystem::exists(app->hostConfigPath));
    EXPECT_TRUE(test_support::Eventually([&] { return !world.db.sim->Objects(1, 114).empty(); }));
    Korvel::ZemaApp::DestroyInstance();
    UnsetHostId();
}

// The receive path's factory hands the task the message as it came, its header included (what
// the stored 114 record carries); without a received message the task keeps the one it was made
// from; a message whose header is no whole document makes no task.
TEST(HostConfigReceivedCopyTest, TheFactoryKeepsTheReceivedMessageOrMakesNoTask) {
    Korvel::ZemaAppSlots appSlots;
    UlvoSlots ulvoSlots;
    InstallHostConfigWiring(appSlots, ulvoSlots);
    // Fatal on purpose: calling an empty slot in the loop below would end the test run instead of
    // reporting a failure.
    ASSERT_TRUE(appSlots.makeHostConfigTask);
    test_support::SyslogCapture log;
    AsioZemProvider provider(boost::property_tree::ptree(), "host-config-factory");
    Korvel::ZemaApp* app = Korvel::ZemaApp::CreateInstance(&provider, nullptr);
    sw::HostConfigMsg config;
    config.set_transport_node_id("tn-factory");
    const std::string payload = config.SerializeAsString();
    bsonlegacy::bson built;
    bsonlegacy::bson_init(&built);
    bsonlegacy::bson_append_string(&built, kPmqHeaderCorrelationId, "corr-7");
    bsonlegacy::bson_finish(&built);
    // Copied out with its length before the builder is destroyed, since the data pointer refers to
    // the builder's own buffer.
    const std::string header(bsonlegacy::bson_data(&built),
                             static_cast<size_t>(bsonlegacy::bson_size(&built)));
    bsonlegacy::bson_destroy(&built);
    // A string element whose length runs past the document's end.
    const std::string corrupt("\x0e\x00\x00\x00\x02\x61\x00\x40\x00\x00\x00\x62\x00\x00", 14);
    struct Case {
        const char* name;
        bool received;
        std::string header;
        bool task;
    };
    const Case cases[] = {
        {"as received", true, header, true},
        {"nothing received", false, "", true},
        {"a broken header", true, corrupt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The message takes a pointer to modifiable characters and the table is const, so each
        // case works on a copy that lives until the end of the iteration.
        std::string bytes = c.header;
        pmqClientMessage received{};
        received.amqpHeader = bytes.data();
        received.amqpPayload = const_cast<char*>(payload.data());
        received.amqpPayloadLen = payload.size();
        // The factory hands over a raw pointer. Owning it here releases the task in each
        // iteration, before the application instance is destroyed at the end.
        std::unique_ptr<Runnable> made(appSlots.makeHostConfigTask(*app, "corr-7", "mp-queue", config,
                                                                   c.received ? &received : nullptr));
        ASSERT_EQ(made != nullptr, c.task);
        if (!made) continue;
        // The factory returns the general Runnable type, so a cast is needed to reach the kept
        // message.
        auto* task = dynamic_cast<HostConfigTask*>(made.get());
        ASSERT_NE(task, nullptr);
        const RawMessageCopy& kept = task->RawMessage();
        EXPECT_EQ(kept.correlationId, "corr-7");
        EXPECT_EQ(kept.replyTo, "mp-queue");
        // Holds for the case without a received message too: there the configuration is serialized
        // again and has to give the same bytes.
        EXPECT_EQ(std::string(kept.payload, kept.payloadLen), payload);
        if (c.received) {
            ASSERT_NE(kept.header, nullptr) << "the received header was not kept";
            EXPECT_EQ(std::string(kept.header, kept.headerLen), header);
        } else {
            EXPECT_EQ(kept.header, nullptr);
        }
    }
    // The capture spans the whole table, so a count of one means that only the broken header was
    // dropped and that it was logged once.
    EXPECT_EQ(log.Count("is no whole document; message dropped"), 1u);
    Korvel::ZemaApp::DestroyInstance();
}

}  // namespace
}  // namespace zem::zema
