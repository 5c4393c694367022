// The vNIC migration task over real request files in a folder of the test's own: the braknic
// request turned into `ulvo_if_migration` of the persisted configuration, the VM port request
// handed to a host-daemon link of the test's own, the result file and the request ids that make
// a repeated request recognisable, and the refusal of files that are not the agent's own.
#include "app/zema/ulvo/vnic_migration_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/zema/core/host_config_file.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_util.h"
#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/profile_migration_wiring.h"
#include "app/zema/ulvo/trevd_handler.h"
#include "tests/fixtures/planted_link.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/ulvo_test_clock.h"

namespace zem::zema {
namespace {

namespace sw = tarvex::zem::switching;
namespace pt = boost::property_tree;

// The same sixteen bytes as the id 50123456-789a-bcde-f012-3456789abcde in the requests below, in
// the spaced form the configuration stores. Tests that send the dashed form expect this one back,
// so they also cover the conversion.
constexpr const char* kDvsA = "50 12 34 56 78 9a bc de-f0 12 34 56 78 9a bc de";

// Gives each test a folder with a persisted configuration, a daemon link that starts no background
// work, and helpers to write the request files and read back what a task left. Tests either call
// one part of the task directly, to see its flags and ids, or call Run() and judge the result
// file.
class VnicMigrationTest : public ::testing::Test {
  protected:
    // The configuration must be on disk before a task runs, since the task is given only its path.
    // A failed ASSERT here makes the framework skip the test body.
    void SetUp() override {
        // The persisted configuration: switch A (two VTEPs, two physical NICs) and switch B
        // (no physical NICs).
        sw::HostConfigMsg msg;
        auto* a = msg.add_host_switches();
        a->set_uuid(kDvsA);
        a->set_name("mirox-a");
        a->add_vteps()->set_device_name("knic10");
        // The nameless VTEP is a free place: the merge tests expect a migrated NIC to take it
        // before another entry is reused or added.
        a->add_vteps()->set_device_name("");
        for (const char* p : {"pnic0", "pnic1"}) a->add_pnics()->set_device_name(p);
        auto* b = msg.add_host_switches();
        b->set_uuid("dvs-b");
        b->set_name("mirox-b");
        msg.set_config_phase(2);
        // With this flag an apply stops at the health check, which gives
        // AppliedMigrationRecordsTheApplysFailures a predictable failure text.
        msg.set_health_pre_check(true);
        ASSERT_EQ(Korvel::PersistHostConfigToFile(msg, dir_.Path("host_config.bin")), 0);
        TrevdHandlerOptions o;
        o.socketPath = dir_.Path("trevd.sock");
        o.vifDvpSocketPath = dir_.Path("vifdvp.sock");
        // Without resync and the VIF port service, the link only serves as the place where a task
        // leaves its pre-created ports.
        o.startResync = false;
        o.startVifDvport = false;
        o.clock = &clock_;
        link_ = std::make_unique<TrevdHandler>(o);
    }

    // Every path the task uses points into the test's folder, so a run cannot touch the host's own
    // files.
    VnicMigrationPaths Paths() const {
        VnicMigrationPaths p;
        p.vmMapFile = dir_.Path("vm_map.json");
        p.requestFile = dir_.Path("k2p_vnics_migration.json");
        p.resultFile = dir_.Path("k2p_vnics_migration_result.txt");
        p.hostConfigFile = dir_.Path("host_config.bin");
        p.optionsFile = dir_.Path("zema.json");
        return p;
    }
    // The task borrows the link as a raw pointer while the fixture keeps owning it. Tests hold
    // their tasks as locals, which are gone before the fixture is.
    std::unique_ptr<VnicMigrationTask> Task(bool vmPorts, bool brakPnic) {
        return std::make_unique<VnicMigrationTask>(vmPorts, brakPnic, Paths(), link_.get());
    }
    // A file that is absent reads as an empty string. The idempotency test relies on this when it
    // compares the result file before and after a run that creates it.
    std::string Read(const std::string& name) const {
        std::ifstream in(dir_.Path(name));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The parser throws on empty or malformed text, so a missing file ends the test with an
    // exception instead of an empty tree.
    pt::ptree Json(const std::string& name) const {
        pt::ptree tree;
        std::istringstream in(Read(name));
        pt::read_json(in, tree);
        return tree;
    }
    void Request(const std::string& json) const { dir_.Write("k2p_vnics_migration.json", json); }
    void VmMap(const std::string& json) const { dir_.Write("vm_map.json", json); }
    // Stands in for an earlier run's record. The JSON writer escapes the line breaks in a failure
    // text, so reading the file gives the same text back.
    void Result(const std::string& id, const std::string& vmsId, const std::string& result) const {
        pt::ptree t;
        t.put("request_id", id);
        t.put("vms_request_id", vmsId);
        t.put("result", result);
        std::ostringstream out;
        pt::write_json(out, t);
        dir_.Write("k2p_vnics_migration_result.txt", out.str());
    }
    // Runs the braknic part alone and returns whether it wants an apply.
    bool Populate(VnicMigrationTask& task, const std::string& vmsId = "") {
        // The write flag and the resulting id are dropped here; a test that checks them calls the
        // method itself.
        bool write = false;
        std::string id;
        return task.PopulateBrakMigrationMsgFromFile(true, "", vmsId, write, id);
    }

    // Members are destroyed in reverse order, so the link goes first, while the clock it points to
    // and the folder holding its socket paths still exist.
    test_support::TempDir dir_{"vnicmig"};
    test_support::UlvoTestClock clock_;
    std::unique_ptr<TrevdHandler> link_;
};

// One request covers a new VTEP, a VTEP already listed, a trunk port and a port on VLAN 0; the
// checks follow the request's order of NICs.
TEST_F(VnicMigrationTest, OntoProductSwitchBuildsTheMigrationAndMergesVteps) {
    Request(std::string(R"({"request_id": "r-1", "migrate_to_mirox": true, "host_switches": [
      {"host_switch_name": "mirox-a", "mgmt_brak_ping_ip": "10.0.0.1",
       "vnics": [
         {"vnic_id": "knic1", "is_vtep": true, "vtep_label": 7, "group_id": 2, "ip": "10.1.1.1",
          "mac": "02:4b:7d:aa:bb:cc", "ping_ip": "10.1.1.254"},
         {"vnic_id": "knic10", "is_vtep": true},
         {"vnic_id": "knic0", "logical_switch_id": "ls-1", "logical_switch_vlan_id": -1,
          "logical_port_id": "lp-1", "vif_id": "vif-1", "init_state": "UNBLOCKED_VLAN",
          "vlan_trunk_ranges": [{"start": 10, "end": 20}], "uplink_teaming_name": "t1",
          "extra_configs": [{"config_pair": {"key": "k", "value": "v"}}, {"other": 1}]},
         {"vnic_id": "knic2", "logical_switch_id": "ls-2", "logical_switch_vlan_id": 0,
          "logical_port_id": "lp-2", "vif_id": "vif-2", "vlan_trunk_ranges": [{"start": 1, "end": 2}]}],
       "pnics": [{"device_name": "pnic5", "uplink_name": "up1", "group_id": 4}]}]})"));
    auto task = Task(false, true);
    ASSERT_TRUE(Populate(*task));
    // The streamed text is evaluated only when the expectation fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(task->Errors().empty()) << task->Errors().front();
    const sw::HostConfigMsg& msg = task->Message();
    const auto& spec = msg.ulvo_if_migration();
    ASSERT_EQ(spec.mgmt_brak_ping_ips_size(), 1);
    // The request names the switch as "mirox-a"; the migration must carry the id that the
    // persisted configuration has under that name.
    EXPECT_EQ(spec.mgmt_brak_ping_ips(0).host_switch_id(), kDvsA);
    EXPECT_EQ(spec.mgmt_brak_ping_ips(0).ip(), "10.0.0.1");
    // All four NICs get an entry, knic10 included, although its VTEP in the switch stays as it
    // was.
    ASSERT_EQ(spec.to_logical_switch_size(), 4);
    const auto& vtep = spec.to_logical_switch(0);
    EXPECT_EQ(vtep.vnic_id(), "knic1");
    EXPECT_TRUE(vtep.is_vtep());
    // For a VTEP the numeric vtep_label 7 takes the place of the logical switch id, as text. The
    // group id 2 becomes text in the same way.
    EXPECT_EQ(vtep.logical_switch_id(), "7");
    EXPECT_EQ(vtep.group_id(), "2");
    EXPECT_EQ(vtep.ping_ip(), "10.1.1.254");
    EXPECT_EQ(vtep.host_switch_id(), kDvsA);
    const auto& trunk = spec.to_logical_switch(2);
    EXPECT_EQ(trunk.logical_switch_id(), "ls-1");
    // A VLAN id of -1 counts as not given: the field stays unset and the trunk range 10 to 20 is
    // used instead.
    EXPECT_FALSE(trunk.has_logical_switch_vlan_id());
    ASSERT_EQ(trunk.vlan_trunk_ranges_size(), 1);
    EXPECT_EQ(trunk.vlan_trunk_ranges(0).first(), 10);
    EXPECT_EQ(trunk.vlan_trunk_ranges(0).last(), 20);
    EXPECT_EQ(trunk.uplink_teaming_name(), "t1");
    EXPECT_EQ(trunk.init_state(), "UNBLOCKED_VLAN");
    EXPECT_EQ(trunk.logical_port_id(), "lp-1");
    EXPECT_EQ(trunk.vif_id(), "vif-1");
    // The request has two elements, but the one without a config_pair is passed over without an
    // error.
    ASSERT_EQ(trunk.extra_configs_size(), 1);
    EXPECT_EQ(trunk.extra_configs(0).key(), "k");
    const auto& vlan0 = spec.to_logical_switch(3);
    // Zero is a real VLAN id, not a missing one. It is stored, and the range 1 to 2 given beside
    // it is therefore dropped.
    EXPECT_EQ(vlan0.logical_switch_vlan_id(), 0u);
    EXPECT_EQ(vlan0.vlan_trunk_ranges_size(), 0);
    // knic10 is already listed and left alone; knic1 takes the nameless VTEP.
    const auto& hs = msg.host_switches(0);
    ASSERT_EQ(hs.vteps_size(), 2);
    EXPECT_EQ(hs.vteps(0).device_name(), "knic10");
    // An unset state shows that the entry was not rewritten, since a VTEP taken over by the merge
    // gets one.
    EXPECT_FALSE(hs.vteps(0).has_state());
    EXPECT_EQ(hs.vteps(1).device_name(), "knic1");
    EXPECT_EQ(hs.vteps(1).ip_address(), "10.1.1.1");
    // The address is packed with its first byte as the most significant: 02:4b:7d:aa:bb:cc becomes
    // 0x024b7daabbcc.
    EXPECT_EQ(hs.vteps(1).mac(), 0x024b7daabbccu);
    EXPECT_EQ(hs.vteps(1).state(), 3);
    // The physical NICs are replaced by the request's.
    ASSERT_EQ(hs.pnics_size(), 1);
    EXPECT_EQ(hs.pnics(0).device_name(), "pnic5");
    EXPECT_EQ(hs.pnics(0).uplink_name(), "up1");
    EXPECT_EQ(hs.pnics(0).group_id(), 4);
}

TEST_F(VnicMigrationTest, VtepTargetsInOrderOfPreference) {
    // Switch A lists knic10 and a nameless VTEP. Moving knic1, knic2 and knic3 (none listed): knic1
    // takes the nameless one, knic2 the one not being moved (knic10), knic3 a new one.
    Request(
        R"({"migrate_to_mirox": true, "host_switches": [{"host_switch_id": "50123456-789a-bcde-f012-3456789abcde",
      "vnics": [{"vnic_id": "knic3", "is_vtep": true}, {"vnic_id": "knic1", "is_vtep": true},
                {"vnic_id": "knic2", "is_vtep": true}],
      "pnics": [{"device_name": "pnic0", "uplink_name": "up0"}]}]})");
    // The switch is given here by its dashed id, which has to match the spaced form in the
    // configuration before any VTEP can be placed.
    auto task = Task(false, true);
    ASSERT_TRUE(Populate(*task));
    const auto& vteps = task->Message().host_switches(0).vteps();
    // The request lists knic3 first, yet the places are handed out in name order. From [knic10,
    // nameless], knic1 gives [knic10, knic1], knic2 replaces knic10 to give [knic2, knic1], and
    // knic3 is appended. Handing them out in request order would give another result.
    ASSERT_EQ(vteps.size(), 3);
    EXPECT_EQ(vteps[0].device_name(), "knic2");
    EXPECT_EQ(vteps[1].device_name(), "knic1");
    EXPECT_EQ(vteps[2].device_name(), "knic3");
    for (const auto& v : vteps) EXPECT_EQ(v.state(), 3);
}

// Moving off fills to_mudo instead of to_logical_switch. The first switch moves a NIC by port
// group, and the second has empty lists and only a destination name.
TEST_F(VnicMigrationTest, OffProductSwitchAndPnicOnlyMoves) {
    Request(R"({"request_id": "r-2", "migrate_to_mirox": false, "host_switches": [
      {"host_switch_id": "50123456-789a-bcde-f012-3456789abcde",
       "vnics": [{"vnic_id": "knic0", "port_group_name": "Management", "is_vtep": true, "ping_ip": "1.2.3.4"}],
       "pnics": [{"device_name": "pnic1", "uplink_name": "up1"}]},
      {"host_switch_id": "dvs-gone", "vnics": [], "pnics": [], "dvs_or_mudo_name": "vSwitch0"}]})");
    auto task = Task(false, true);
    ASSERT_TRUE(Populate(*task));
    const auto& spec = task->Message().ulvo_if_migration();
    // The first switch yields one entry for its NIC and none of its own for pnic1; the second
    // yields one although both its lists are empty.
    ASSERT_EQ(spec.to_mudo_size(), 2);
    EXPECT_EQ(spec.to_mudo(0).host_switch_id(), kDvsA);
    EXPECT_EQ(spec.to_mudo(0).vnic_id(), "knic0");
    EXPECT_EQ(spec.to_mudo(0).port_group_name(), "Management");
    EXPECT_TRUE(spec.to_mudo(0).is_vtep());
    EXPECT_EQ(spec.to_mudo(0).ping_ip(), "1.2.3.4");
    // A switch unknown to the configuration may be left by its id alone.
    EXPECT_EQ(spec.to_mudo(1).host_switch_id(), "dvs-gone");
    // An entry for physical NICs alone reuses the port group field for the destination switch's
    // name. The unset vnic_id tells it from an entry that moves a NIC.
    EXPECT_EQ(spec.to_mudo(1).port_group_name(), "vSwitch0");
    EXPECT_FALSE(spec.to_mudo(1).has_vnic_id());
    EXPECT_EQ(spec.to_logical_switch_size(), 0);
}

TEST_F(VnicMigrationTest, SwitchLevelOutcomes) {
    // Each row is one switch entry with the direction of the move, whether an apply is wanted and
    // the text recorded.
    struct Case {
        const char* name;
        std::string hostSwitches;
        bool toMirox;
        bool apply;
        std::string error;  // the one recorded text ("" none)
    };
    // Empty lists mean different things depending on the configuration. mirox-b has no physical
    // NICs, so nothing changes and no apply is wanted; mirox-a has pnic0 and pnic1, which empty
    // lists remove, so an apply is needed. In each row that expects an error text, no apply is
    // wanted either, so a faulty entry must not reach the host.
    const Case cases[] = {
        {"only physical NICs onto", R"({"host_switch_name": "mirox-b", "vnics": [],
           "pnics": [{"device_name": "pnic7", "uplink_name": "up7"}]})",
         true, true, ""},
        {"nothing to do and no NICs before", R"({"host_switch_name": "mirox-b", "vnics": [], "pnics": []})",
         true, false, ""},
        {"both lists empty drops its NICs", R"({"host_switch_name": "mirox-a", "vnics": [], "pnics": []})",
         true, true, ""},
        {"neither id nor name", R"({"vnics": [], "pnics": []})", true, false,
         "Neither host_switch_id nor host_switch_name is given; one must be given"},
        {"unknown name onto", R"({"host_switch_name": "nope", "vnics": [], "pnics": []})", true, false,
         "DVS [nope] is not found in HostConfigMsg"},
        {"id not in the 8-4-4-4-12 form is used as given",
         R"({"host_switch_id": "dvs-x", "vnics": [], "pnics": []})", true, false,
         "DVS [dvs-x] is not found in HostConfigMsg"},
        {"off without an id", R"({"host_switch_name": "nope", "vnics": [], "pnics": []})", false, false,
         "host_switch_id must be given to migrate brak/pnic out of DVS nope"},
        {"vnics onto without pnics", R"({"host_switch_name": "mirox-b",
           "vnics": [{"vnic_id": "knic1", "is_vtep": true}], "pnics": []})",
         true, false, "Migrating vnic into a MIROX without PNICs is not allowed; MIROX dvs-b"},
        {"pnics of an unknown switch", R"({"host_switch_id": "dvs-x", "vnics": [],
           "pnics": [{"device_name": "pnic7", "uplink_name": "up7"}]})",
         false, false, "DVS id [dvs-x] is not found in HostConfigMsg"},
        {"only pnics off without a destination", R"({"host_switch_name": "mirox-a", "vnics": [],
           "pnics": [{"device_name": "pnic0", "uplink_name": "up0"}]})",
         false, false,
         std::string(
             "DVS or MUDO name is not given by dvs_or_mudo_name to migrate only PNICs out of MIROX ") +
             kDvsA},
        {"a required member missing", R"({"host_switch_name": "mirox-a",
           "vnics": [{"vnic_id": "knic0", "logical_switch_id": "ls", "vif_id": "v"}],
           "pnics": [{"device_name": "pnic0", "uplink_name": "up0"}]})",
         true, false, "Failed to get [logical_port_id], ptree_error: No such node (logical_port_id)"},
        {"a range without its end", R"({"host_switch_name": "mirox-a",
           "vnics": [{"vnic_id": "knic0", "logical_switch_id": "ls", "logical_port_id": "lp", "vif_id": "v",
                      "vlan_trunk_ranges": [{"start": 1}]}],
           "pnics": [{"device_name": "pnic0", "uplink_name": "up0"}]})",
         true, false, "Failed to get [end], ptree_error: No such node (end)"},
        {"a number that is not one", R"({"host_switch_name": "mirox-a",
           "vnics": [{"vnic_id": "knic0", "logical_switch_id": "ls", "logical_port_id": "lp", "vif_id": "v",
                      "vlan_trunk_ranges": [{"start": "x", "end": 2}]}],
           "pnics": [{"device_name": "pnic0", "uplink_name": "up0"}]})",
         true, false, "Failed to get [start], ptree_error: conversion of data to type \"i\" failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request(std::string("{\"request_id\": \"r\", \"migrate_to_mirox\": ") +
                (c.toMirox ? "true" : "false") + ", \"host_switches\": [" + c.hostSwitches + "]}");
        // A fresh task per row is needed because errors collect in the task; a shared one would
        // carry the previous row's text along.
        auto task = Task(false, true);
        EXPECT_EQ(Populate(*task), c.apply);
        if (c.error.empty()) {
            EXPECT_TRUE(task->Errors().empty()) << task->Errors().front();
        } else {
            // Exactly one text is expected, so a fault must end the handling of its switch and not
            // cause follow-up errors. The size is asserted first because the next line indexes the
            // list.
            ASSERT_EQ(task->Errors().size(), 1u);
            EXPECT_EQ(task->Errors()[0], c.error);
        }
    }
}

TEST_F(VnicMigrationTest, PnicOnlyOntoAddsAnEntryWithTheSwitchAlone) {
    Request(R"({"migrate_to_mirox": true, "host_switches": [{"host_switch_name": "mirox-b", "vnics": [],
      "pnics": [{"device_name": "pnic7", "uplink_name": "up7"}]}]})");
    auto task = Task(false, true);
    ASSERT_TRUE(Populate(*task));
    const auto& spec = task->Message().ulvo_if_migration();
    ASSERT_EQ(spec.to_logical_switch_size(), 1);
    // Comparing the whole printed message shows that no other field is set, which separate field
    // checks could miss.
    EXPECT_EQ(spec.to_logical_switch(0).ShortDebugString(), "host_switch_id: \"dvs-b\"");
}

TEST_F(VnicMigrationTest, RequestWithoutIdGetsTheVmIdOrTheTimeWrittenBack) {
    // The VM request's id is preferred when there is one; with an empty one the id is the current
    // time in seconds.
    for (const std::string vmsId : {"vms-7", ""}) {
        SCOPED_TRACE(vmsId);
        Request(R"({"migrate_to_mirox": true, "host_switches": []})");
        auto task = Task(false, true);
        bool write = false;
        std::string id;
        const long before = static_cast<long>(time(nullptr));
        // No switch is listed, so no apply is wanted, but the write flag must still be set: the
        // request was handled and needs a record.
        EXPECT_FALSE(task->PopulateBrakMigrationMsgFromFile(true, "", vmsId, write, id));
        EXPECT_TRUE(write);
        const std::string stored = Json("k2p_vnics_migration.json").get<std::string>("request_id");
        // The id in the file and the one returned must agree. A later run compares the file's id
        // with the recorded one, and a difference would make it handle the same request again.
        EXPECT_EQ(stored, id);
        if (!vmsId.empty()) {
            EXPECT_EQ(id, vmsId);
        } else {
            // The id is a number of seconds, so it is checked against a window starting before the
            // call; the five seconds leave room for a slow machine.
            EXPECT_GE(std::stol(id), before);
            EXPECT_LE(std::stol(id), before + 5);
        }
        // Every value is written back as a string, the rest of the request kept.
        EXPECT_EQ(Json("k2p_vnics_migration.json").get<std::string>("migrate_to_mirox"), "true");
    }
}

// What a run leaves in the result file, from what it finds there and in the request files.
TEST_F(VnicMigrationTest, IdempotencyOfRepeatedRuns) {
    // The braknic request fails in a way that needs no apply, so "processed" shows in the
    // result file as its failure text.
    const std::string failingSwitch = R"({"host_switch_name": "nope", "vnics": [], "pnics": []})";
    const std::string failed = "Failed; error messages:\nDVS [nope] is not found in HostConfigMsg\n";
    // The recorded values are put into the result file before the run, the flags say which parts
    // are asked for, and the last four members describe the file afterwards. When nothing is to be
    // written, the whole file is compared instead of its values.
    struct Case {
        const char* name;
        bool resultFile;
        std::string recordedId, recordedVmsId, recordedResult;
        bool vmPorts, brakPnic;
        std::string vmsId;  // of the VM port file ("" no file)
        bool written;
        std::string id, vms, result;  // the result file afterwards
    };
    // A braknic id recorded with success is skipped, but with a failure it is tried again. A VM id
    // is skipped even beside a failure, so the result text alone does not bring it back. With both
    // files missing, a recorded success is left alone, while a recorded failure is replaced by
    // "Success" with an empty braknic id and the old VM id kept.
    const Case cases[] = {
        {"no result file", false, "", "", "", false, true, "", true, "r-1", "", failed},
        {"same id, success", true, "r-1", "", "Success", false, true, "", false, "r-1", "", "Success"},
        {"same id, failure", true, "r-1", "vm-0", "Failed; error messages:\nx\n", false, true, "", true,
         "r-1", "vm-0", failed},
        {"another id", true, "r-0", "", "Success", false, true, "", true, "r-1", "", failed},
        {"VM id recorded with a failure is skipped", true, "r-9", "vm-1", "Failed; error messages:\nx\n",
         true, false, "vm-1", false, "r-9", "vm-1", "Failed; error messages:\nx\n"},
        {"new VM id handled", true, "r-9", "vm-0", "Success", true, false, "vm-1", true, "r-9", "vm-1",
         "Success"},
        {"both asked, both files missing, last success", true, "r-9", "vm-0", "Success", true, true, "",
         false, "r-9", "vm-0", "Success"},
        {"both asked, both files missing, last failed", true, "r-9", "vm-0", "Failed; error messages:\nx\n",
         true, true, "", true, "", "vm-0", "Success"},
        {"result file without request_id", true, "", "", "", false, false, "", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three files are removed, or a row would start from what the previous one left
        // behind.
        std::filesystem::remove(dir_.Path("k2p_vnics_migration_result.txt"));
        std::filesystem::remove(dir_.Path("k2p_vnics_migration.json"));
        std::filesystem::remove(dir_.Path("vm_map.json"));
        if (c.resultFile) Result(c.recordedId, c.recordedVmsId, c.recordedResult);
        // Result() always puts a request_id, so this row replaces its file with one that has none.
        // The row is found by its name and must keep it.
        if (std::string(c.name) == "result file without request_id") {
            dir_.Write("k2p_vnics_migration_result.txt", R"({"result": "Success"})");
        }
        // Whether a braknic request exists is decided by the words "files missing" in the row's
        // name, so renaming a row can change what it tests.
        const bool brakFile = std::string(c.name).find("files missing") == std::string::npos;
        if (c.brakPnic && brakFile) {
            Request(R"({"request_id": "r-1", "migrate_to_mirox": true, "host_switches": [)" + failingSwitch +
                    "]}");
        }
        // The VM request lists no switches and so cannot fail. The row then shows only how its id
        // is treated.
        if (!c.vmsId.empty()) {
            VmMap(R"({"request_id": ")" + c.vmsId + R"(", "migrate_to_mirox": true, "host_switches": []})");
        }
        const std::string before = Read("k2p_vnics_migration_result.txt");
        auto task = Task(c.vmPorts, c.brakPnic);
        task->Run();
        const std::string after = Read("k2p_vnics_migration_result.txt");
        if (!c.written) {
            // An unchanged text is the proof that the run was skipped. The recorded failures say
            // "x", which differs from the real failure text, so a repeated attempt would show up
            // here.
            EXPECT_EQ(after, before);
            continue;
        }
        // A fatal check, because parsing makes sense only once the run has written something.
        ASSERT_NE(after, before);
        const pt::ptree result = Json("k2p_vnics_migration_result.txt");
        EXPECT_EQ(result.get<std::string>("request_id"), c.id);
        EXPECT_EQ(result.get<std::string>("vms_request_id"), c.vms);
        EXPECT_EQ(result.get<std::string>("result"), c.result);
    }
}

TEST_F(VnicMigrationTest, ResultFileWithoutRequestIdFailsTheNextRecordedRun) {
    dir_.Write("k2p_vnics_migration_result.txt", R"({"result": "Success"})");
    // The request moves nothing, so the only possible source of a failure is the record of the
    // previous run.
    Request(R"({"request_id": "r-1", "migrate_to_mirox": true, "host_switches": []})");
    auto task = Task(false, true);
    task->Run();
    const pt::ptree result = Json("k2p_vnics_migration_result.txt");
    // The unreadable record does not block the run: a complete one with this request's id replaces
    // it, and the fault is kept as the result text. In the previous test the same file stays
    // untouched because neither part was asked for.
    EXPECT_EQ(result.get<std::string>("request_id"), "r-1");
    EXPECT_EQ(
        result.get<std::string>("result"),
        "Failed; error messages:\nFailed to get [request_id], ptree_error: No such node (request_id)\n");
}

TEST_F(VnicMigrationTest, AppliedMigrationRecordsTheApplysFailures) {
    // The persisted configuration asks for the health pre-check, which fails without a ready
    // helper: the apply ran and its failure text is the run's result.
    Request(
        R"({"request_id": "r-5", "migrate_to_mirox": true, "host_switches": [{"host_switch_name": "mirox-b",
      "vnics": [], "pnics": [{"device_name": "pnic7", "uplink_name": "up7"}]}]})");
    // Giving mirox-b a physical NIC is a real change, so the run goes on to the apply instead of
    // ending after reading the request.
    auto task = Task(false, true);
    task->Run();
    const pt::ptree result = Json("k2p_vnics_migration_result.txt");
    EXPECT_EQ(result.get<std::string>("request_id"), "r-5");
    EXPECT_EQ(result.get<std::string>("result"), "Failed; error messages:\nZEMA Lumo not ready\n");
    // The migration is still in the task's message after the failed apply, which shows that it was
    // built before the failure.
    EXPECT_EQ(task->Message().ulvo_if_migration().to_logical_switch_size(), 1);
}

TEST_F(VnicMigrationTest, MissingListOrBrokenFileEndsTheRunWithItsText) {
    struct Case {
        std::string request;
        std::string result;
    };
    // A missing list is reported with the task's general text, a missing or unreadable single
    // value with the name of the member. The "b" in the last text is the compiler's own type name
    // for bool, like the "i" for int in the switch-level cases, so these texts hold for compilers
    // with that naming, such as GCC and Clang.
    const Case cases[] = {
        {R"({"request_id": "r", "migrate_to_mirox": true})",
         "Failed; error messages:\nVnicMigrationTask failed, error: No such node (host_switches)\n"},
        {R"({"request_id": "r", "host_switches": []})",
         "Failed; error messages:\nFailed to get [migrate_to_mirox], ptree_error: No such node "
         "(migrate_to_mirox)\n"},
        {R"({"request_id": "r", "migrate_to_mirox": "maybe", "host_switches": []})",
         "Failed; error messages:\nFailed to get [migrate_to_mirox], ptree_error: conversion of data to type "
         "\"b\" "
         "failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // With the old record gone, the text read below can only come from this row's run,
        // although the rows share the id "r".
        std::filesystem::remove(dir_.Path("k2p_vnics_migration_result.txt"));
        Request(c.request);
        Task(false, true)->Run();
        EXPECT_EQ(Json("k2p_vnics_migration_result.txt").get<std::string>("result"), c.result);
    }
    // Not JSON at all: the path and the parser's text; the request id is then empty.
    std::filesystem::remove(dir_.Path("k2p_vnics_migration_result.txt"));
    // The text breaks off after the colon, so the parser fails before any member can be read.
    Request("{\"request_id\": ");
    Task(false, true)->Run();
    const pt::ptree result = Json("k2p_vnics_migration_result.txt");
    // The failure is recorded even though no id could be read, so the file must still have the
    // member, with an empty value.
    EXPECT_EQ(result.get<std::string>("request_id"), "");
    EXPECT_EQ(
        result.get<std::string>("result").rfind(
            "Failed; error messages:\n" + dir_.Path("k2p_vnics_migration.json") + " json_parser_error: ", 0),
        0u)
        << result.get<std::string>("result");
}

// Six NICs go in and two come out, because four are passed over for different reasons. The two
// kept ones cover a port with a VLAN id and one with trunk ranges.
TEST_F(VnicMigrationTest, VmPortFileOntoProductSwitches) {
    // The capture has to exist before the task runs, since the skipped NICs are visible only in
    // the log.
    test_support::SyslogCapture logs;
    VmMap(R"({"request_id": "vm-1", "migrate_to_mirox": true, "pre_create_dvports": false, "host_switches": [
      {"vnics": [
        {"vnic_id": "knic0", "vif_id": "v0"},
        {"vnic_id": "vm-1:4000", "is_vtep": true, "vif_id": "v1"},
        {"vnic_id": "vm-1:4001"},
        {"vnic_id": "vm-1:4002", "vif_id": "v2", "logical_switch_id": "ls", "logical_port_id": "lp"},
        {"vnic_id": "vm-1:4003", "vif_id": "v3", "logical_switch_id": "ls-3", "logical_port_id": "lp-3",
         "transport_zone_id": "tz", "logical_switch_vlan_id": 12, "init_state": "UNBLOCKED_VLAN",
         "vlan_trunk_ranges": [{"start": 1, "end": 2}], "uplink_teaming_name": "t",
         "extra_configs": [{"config_pair": {"key": "k", "value": "v"}}]},
        {"vnic_id": "vm-2:4000", "vif_id": "v4", "logical_switch_id": "ls-4", "logical_port_id": "lp-4",
         "transport_zone_id": "tz", "init_state": "UNBLOCKED_VLAN",
         "vlan_trunk_ranges": [{"start": 5, "end": 9}]}]}]})");
    auto task = Task(true, false);
    bool write = false;
    // Starts with the recorded id, so the check below proves that the call replaced it with the
    // file's own.
    std::string vmsId = "vm-0";
    EXPECT_TRUE(task->LoadPortDataFromVmsMigrationFile("vm-0", write, vmsId));
    EXPECT_TRUE(write);
    EXPECT_EQ(vmsId, "vm-1");
    // Passing over a NIC is not a failure: it is logged, but adds nothing to the error list.
    EXPECT_TRUE(task->Errors().empty());
    ASSERT_NE(link_->preCreatedPorts, nullptr);
    const PreCreatedPortMap& ports = *link_->preCreatedPorts;
    // Only vm-1:4003 and vm-2:4000 remain. The map is keyed by VIF id, so the lookups below use
    // "v3" and "v4", not the NIC ids.
    ASSERT_EQ(ports.size(), 2u);
    const VifRequest& v3 = *ports.at("v3");
    EXPECT_EQ(v3.op, kVifTrevdAttachPortToVifUuid);
    EXPECT_EQ(v3.ls, "ls-3");
    EXPECT_EQ(v3.lp, "lp-3");
    EXPECT_EQ(v3.tz, "tz");
    // Follows from pre_create_dvports being false in the file.
    EXPECT_FALSE(v3.preCreated);
    EXPECT_EQ(v3.portConfig->attachmentId, "vm-1:4003");
    EXPECT_EQ(v3.portConfig->vlanId, 12);
    // With a VLAN id the trunk ranges are not read.
    EXPECT_TRUE(v3.portConfig->vlanRanges.empty());
    EXPECT_EQ(v3.portConfig->teamingName, "t");
    EXPECT_EQ(v3.portConfig->extraConfig.at("k"), "v");
    const VifRequest& v4 = *ports.at("v4");
    // Without a VLAN id in the request the value is -1, and the trunk ranges are read.
    EXPECT_EQ(v4.portConfig->vlanId, -1);
    ASSERT_EQ(v4.portConfig->vlanRanges.size(), 1u);
    EXPECT_EQ(v4.portConfig->vlanRanges[0].first, 5u);
    EXPECT_EQ(v4.portConfig->vlanRanges[0].last, 9u);
    // Every skipped element still counts as a VM NIC.
    EXPECT_EQ(logs.Count("Cached data of 2 VM VIF ports for 6 VM NICs"), 1u) << logs.All();
    for (const char* why :
         {"is ignored because it is not a VM nic", "is ignored because it is marked as a VTEP",
          "is ignored because its vif_id is unset/empty",
          "is ignored because its transport_zone_id is unset/empty"}) {
        // The first reason found ends the check of a NIC. vm-1:4001 lacks both its VIF id and its
        // transport zone but is logged only for the former; otherwise the transport zone text
        // would be counted more than once.
        EXPECT_EQ(logs.Count(why), 1u) << why;
    }
}

TEST_F(VnicMigrationTest, VmPortFileOffProductSwitchesAndRepeats) {
    VmMap(R"({"migrate_to_mirox": false, "pre_create_dvports": true, "host_switches": [{"vnics": [
        {"vnic_id": "vm-1:4000", "vif_id": "v1", "port_group_name": "VM Network", "logical_switch_id": "ls"}]}]})");
    // The file has no request id and no earlier one is passed, so the task must make one itself.
    auto task = Task(true, false);
    bool write = false;
    std::string vmsId;
    EXPECT_TRUE(task->LoadPortDataFromVmsMigrationFile("", write, vmsId));
    // The id made for the request is written back into the file.
    EXPECT_EQ(Json("vm_map.json").get<std::string>("request_id"), vmsId);
    ASSERT_NE(link_->preCreatedPorts, nullptr);
    const VifRequest& v1 = *link_->preCreatedPorts->at("v1");
    // The direction of the move decides the operation: off the product switch means a detach,
    // where the previous test expected an attach.
    EXPECT_EQ(v1.op, kVifTrevdDetachPort);
    EXPECT_EQ(v1.ls, "ls");
    // When moving off, a missing logical port id is accepted and stays empty, whereas moving on
    // passes over NICs with incomplete data.
    EXPECT_EQ(v1.lp, "");
    // Moving off never creates ports ahead.
    EXPECT_FALSE(v1.preCreated);

    // The same request again: recognised, nothing handed over, no result on its account.
    link_->preCreatedPorts.reset();
    // A new task remembers nothing of the first, so the request can be recognised only by the id
    // passed in and the one in the file.
    auto again = Task(true, false);
    write = false;
    std::string second;
    EXPECT_TRUE(again->LoadPortDataFromVmsMigrationFile(vmsId, write, second));
    EXPECT_FALSE(write);
    // The id is still returned for a recognised request, so the caller can keep it in its record.
    EXPECT_EQ(second, vmsId);
    EXPECT_EQ(link_->preCreatedPorts, nullptr);
}

TEST_F(VnicMigrationTest, VmPortFileMovingOffNeedsThePortGroup) {
    VmMap(R"({"request_id": "vm-3", "migrate_to_mirox": false, "host_switches": [{"vnics": [
        {"vnic_id": "vm-1:4000", "vif_id": "v1"}]}]})");
    auto task = Task(true, false);
    bool write = false;
    std::string vmsId = "vm-2";
    // The failed request asks for a record through the write flag, but the id stays "vm-2" instead
    // of becoming "vm-3". The caller is thus not handed the failed request as one already handled.
    EXPECT_FALSE(task->LoadPortDataFromVmsMigrationFile("", write, vmsId));
    EXPECT_TRUE(write);
    EXPECT_EQ(vmsId, "vm-2");
    ASSERT_EQ(task->Errors().size(), 1u);
    EXPECT_EQ(task->Errors()[0],
              "Failed to get [port_group_name], ptree_error: No such node (port_group_name)");
}

// Files the agent did not make itself are never read or followed.
TEST_F(VnicMigrationTest, ForeignFilesAreRefused) {
    test_support::TempDir elsewhere("vnicmig-target");
    // The linked request is well formed and moves nothing, so a task that followed the link would
    // finish without errors and the check below would notice.
    const std::string target = elsewhere.Write(
        "planted.json", R"({"request_id": "r-7", "migrate_to_mirox": true, "host_switches": []})");
    ASSERT_TRUE(test_support::PlantLink(target, dir_.Path("k2p_vnics_migration.json")));
    const std::string resultTarget = elsewhere.Write("victim", "keep me");
    // The result path is a link too, so the same run also covers writing.
    ASSERT_TRUE(test_support::PlantLink(resultTarget, dir_.Path("k2p_vnics_migration_result.txt")));
    auto task = Task(false, true);
    task->Run();
    // One error is expected: the refused request. The refused result file adds none to this list.
    ASSERT_EQ(task->Errors().size(), 1u);
    EXPECT_EQ(task->Errors()[0].rfind("Refused to read " + dir_.Path("k2p_vnics_migration.json"), 0), 0u)
        << task->Errors()[0];
    // Another user's link in the result file's place is refused, never written through.
    std::stringstream victim;
    victim << std::ifstream(resultTarget).rdbuf();
    // The target's content is unchanged, and the next check shows that the link itself was not
    // replaced by a regular file either.
    EXPECT_EQ(victim.str(), "keep me");
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.Path("k2p_vnics_migration_result.txt")));
    std::ifstream planted(target);
    std::stringstream s;
    s << planted.rdbuf();
    // The request behind the link still has its own id, so it was not rewritten.
    EXPECT_EQ(s.str().find("r-7") != std::string::npos, true);

    // A folder others may write is not trusted either, for reading or for writing.
    std::filesystem::remove(dir_.Path("k2p_vnics_migration.json"));
    std::filesystem::remove(dir_.Path("k2p_vnics_migration_result.txt"));
    Request(R"({"request_id": "r-8", "migrate_to_mirox": true, "host_switches": []})");
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    auto open = Task(false, true);
    open->Run();
    // The mode is put back before the checks, because a failing ASSERT leaves the test at once and
    // would leave the folder open.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
    ASSERT_EQ(open->Errors().size(), 1u);
    EXPECT_NE(open->Errors()[0].find("is not owned by the agent's user or is writable by others"),
              std::string::npos);
    // With writing refused as well, the failure is visible only in the task's error list and not
    // in any file.
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("k2p_vnics_migration_result.txt")));
    // A file others may write is refused the same way.
    ASSERT_EQ(chmod(dir_.Path("k2p_vnics_migration.json").c_str(), 0666), 0);
    auto writable = Task(false, true);
    writable->Run();
    ASSERT_EQ(writable->Errors().size(), 1u);
    EXPECT_NE(writable->Errors()[0].find("is not owned by the agent's user or is writable by others"),
              std::string::npos);
}

// Needs no fixture, because the tasks are only created and inspected, never run.
TEST(VnicMigrationWiringTest, CliFactoryMakesTheTaskWithItsFlags) {
    Korvel::ZemaAppSlots app;
    InstallProfileAndMigrationWiring(app);
    // Calling an empty slot would throw, so the test stops here if the wiring did not fill it.
    ASSERT_TRUE(app.makeVnicMigrationTask);
    // Three different pairs are used, so a factory that swaps the two flags or fixes one of them
    // fails at least one round.
    for (const auto& [vmPorts, brakPnic] :
         {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
        std::unique_ptr<Runnable> made(app.makeVnicMigrationTask(vmPorts, brakPnic));
        // The factory hands out the general interface, and the flags can be read only from the
        // concrete type. The cast pointer is borrowed; made deletes the task at the end of the
        // round.
        auto* task = dynamic_cast<VnicMigrationTask*>(made.get());
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->VmPorts(), vmPorts);
        EXPECT_EQ(task->BrakPnic(), brakPnic);
        // A task made this way gets no sender from the factory.
        EXPECT_EQ(task->Sender(), nullptr);
    }
    // These slots are shared by the whole process and outlive the test, so they are set back to
    // their defaults; otherwise later tests would run with whatever was left in them.
    HostConfigRealisationSlots() = HostConfigSlots();
    TaskSlots() = TaskThreadSlots();
}

}  // namespace
}  // namespace zem::zema
