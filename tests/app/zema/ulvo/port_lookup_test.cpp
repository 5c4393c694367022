// The search for a VIF's port, in memory and from the VM's port files after a host restart, the
// VM-tag probe, the VIF cleanup, the pendo-path move and the pending-RPC marker.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/zema/ulvo/port_file.h"
#include "tests/fixtures/port_ops_fixture.h"

namespace zem::zema {
namespace {

namespace fs = std::filesystem;

// The restart empties the switch but leaves the port files, so the first lookup has to add port-b
// back from disk. Both ports share one VM directory, which makes the search choose between two
// files by VIF and not just take the first.
TEST_F(PortOpsTest, FindPortByVifUuidRestoresFromPortFilesAfterRestartThenFindsInMemory) {
    const std::string pendo = Pendo("vm-1");
    ASSERT_EQ(Create("port-a", "vif-a", pendo), 0);
    ASSERT_EQ(Create("port-b", "vif-b", pendo), 0);
    ASSERT_TRUE(control().RestartHost());
    ASSERT_TRUE(control().Ports(kDvs).empty());

    std::string pendoInOut = pendo, dvs, key;
    ASSERT_EQ(ports().FindPortByVifUuid("vif-b", "ls-1", "true", pendoInOut, dvs, key), 0);
    EXPECT_EQ(dvs, kDvs);
    EXPECT_EQ(key, "port-b");
    EXPECT_EQ(pendoInOut, pendo);  // the restore leaves the argument as it was
    // Text values are stored with their terminating NUL, which Text() supplies. The restored port
    // has its file path and VIF again without a new CreatePort call.
    EXPECT_EQ(control().PortProp(kDvs, "port-b", kPropPersistPath),
              Text(VmDir("vm-1") + "/.dvsData/dvs-1/port-b"));
    EXPECT_EQ(control().PortProp(kDvs, "port-b", kPropVnicExternalId), Text("vif-b"));

    // The second call finds it in memory: nothing is added again, and the directory comes back.
    control().ClearCalls();
    // Starting from an empty pendo text shows what the lookup writes there on an in-memory hit:
    // the VM's directory, not the path of the .pendo file.
    std::string empty, dvs2, key2;
    ASSERT_EQ(ports().FindPortByVifUuid("vif-b", "ls-1", "true", empty, dvs2, key2), 0);
    EXPECT_EQ(key2, "port-b");
    EXPECT_EQ(empty, VmDir("vm-1"));
    EXPECT_TRUE(control().CallsOf("DVSBRAK_PortAdd").empty());
}

// The VIF and the logical switch must both match in full. Each miss returns -1, and the same port
// is found again at the end, so the misses come from the arguments and not from a lost port.
TEST_F(PortOpsTest, FindPortByVifUuidMatchesExactlyAndChecksTheDirectory) {
    ASSERT_EQ(Create("p", "vif-1", Pendo("vm-1")), 0);
    std::string pendo, dvs, key;
    // An empty logical switch id is compared like any other value and does not act as a wildcard.
    EXPECT_EQ(ports().FindPortByVifUuid("vif-1", "", "true", pendo, dvs, key), -1);
    // "vif-" is a prefix of the stored "vif-1"; a prefix does not count as a match.
    EXPECT_EQ(ports().FindPortByVifUuid("vif-", "ls-1", "true", pendo, dvs, key), -1);
    // The comparison takes in the terminator: the five bytes of "vif-1" alone do not match, and
    // the same text with its NUL does.
    ASSERT_TRUE(control().SetPortProp(kDvs, "p", kPropVnicExternalId, "vif-1"));  // without its NUL
    EXPECT_EQ(ports().FindPortByVifUuid("vif-1", "ls-1", "true", pendo, dvs, key), -1);
    ASSERT_TRUE(control().SetPortProp(kDvs, "p", kPropVnicExternalId, Text("vif-1")));

    // The port belongs to vm-1. Asked from vm-2, "false" insists on the same directory and fails
    // with VEK44207, while "true" lets the port be found from another directory and hands back the
    // caller's own, vm-2.
    std::string other = Pendo("vm-2");
    EXPECT_EQ(ports().FindPortByVifUuid("vif-1", "ls-1", "false", other, dvs, key), -1);
    EXPECT_TRUE(logs_.Has({"VEK44207", "[PortOp] Failed to find required port. PENDO path"}));
    // The pendo argument is in-out, so it is set again to give the second call the same input as
    // the first.
    other = Pendo("vm-2");
    EXPECT_EQ(ports().FindPortByVifUuid("vif-1", "ls-1", "true", other, dvs, key), 0);
    EXPECT_EQ(other, VmDir("vm-2"));
}

// Kernel-NIC and container ports keep no port file: the same-directory check ("false", as an
// attach whose manager call failed asks) finds them, the pendo text left as it was.
TEST_F(PortOpsTest, FindPortByVifUuidFindsPortsWithoutAPortFileUnderTheSameDirectoryCheck) {
    for (const std::string pendoText : {"braknic", "yalt"}) {
        SCOPED_TRACE(pendoText);
        const std::string vif = "vif-" + pendoText;
        ASSERT_EQ(Create("port-" + pendoText, vif, pendoText), 0);
        // This is the precondition of the case: with no persist path on the port, the directory
        // check has nothing to compare with.
        ASSERT_FALSE(control().PortProp(kDvs, "port-" + pendoText, kPropPersistPath).has_value());
        std::string pendo = pendoText, dvs, key;
        EXPECT_EQ(ports().FindPortByVifUuid(vif, "ls-1", "false", pendo, dvs, key), 0) << logs_.All();
        EXPECT_EQ(key, "port-" + pendoText);
        EXPECT_EQ(pendo, pendoText);
    }
    // The check stands after the loop, so it covers the lookups of both rounds.
    EXPECT_FALSE(logs_.Has({"VEK44207"}));
}

// One good file lies beside a file of odd length, a block of junk, a leftover temporary file and a
// symbolic link. The files are planted after the restart, so the search has to go through the
// directory and meet them.
TEST_F(PortOpsTest, DamagedAndUnsafePortFilesAreSkippedOthersRestored) {
    const std::string pendo = Pendo("vm-1");
    ASSERT_EQ(Create("good", "vif-g", pendo), 0);
    ASSERT_TRUE(control().RestartHost());
    const std::string dir = VmDir("vm-1") + "/.dvsData/dvs-1/";
    // 1000 bytes leave 488 over after one 512-byte block, while port files are whole blocks; the
    // read reports -3.
    std::ofstream(dir + "cut", std::ios::binary) << std::string(1000, 'x');
    // This length is a whole block, so the size gives no reason to refuse the file and its content
    // has to be rejected later.
    std::ofstream(dir + "garbage", std::ios::binary) << std::string(512, 'x');
    std::ofstream(dir + ".good.tmp", std::ios::binary) << std::string(512, '\0');
    // The link gets a read code of its own, -1, which keeps it apart from the -3 of the cut file
    // in the log.
    fs::create_symlink("/etc/passwd", dir + "link");
    // A VIF on none of the files: every file is tried, the damaged ones are logged and skipped.
    std::string p = pendo, dvs, key;
    EXPECT_EQ(ports().FindPortByVifUuid("vif-none", "ls-1", "true", p, dvs, key), -1);
    EXPECT_TRUE(logs_.Has({"VEK44206", "cut] file read failed:-3"})) << logs_.All();
    EXPECT_TRUE(logs_.Has({"VEK44206", "link] file read failed:-1"}));
    EXPECT_TRUE(logs_.Has({"VEK44204", "[PortOp] Port add operation failed, error code [bad0006]"}));
    // The good file was restored on the way although its VIF did not match, and it stays loaded
    // after the failed search. The VM-tag probe differs here: it unloads what does not match.
    EXPECT_EQ(control().Ports(kDvs), (std::vector<std::string>{"good"}));
    p = pendo;
    ASSERT_EQ(ports().FindPortByVifUuid("vif-g", "ls-1", "true", p, dvs, key), 0);
    EXPECT_EQ(key, "good");
    // A relative pendo path reads no files.
    control().ClearCalls();
    // Clearing the calls first makes the empty PortAdd list speak for this lookup alone.
    std::string rel = "vm-1/vm-1.pendo";
    EXPECT_EQ(ports().FindPortByVifUuid("vif-x", "ls-1", "true", rel, dvs, key), -1);
    EXPECT_TRUE(control().CallsOf("DVSBRAK_PortAdd").empty());
}

// The probe loads the files of dvs-1 into the switch of another zone, dvs-2, one at a time until
// the VIF matches. The ports on dvs-1 are still live, because there is no restart here.
TEST_F(PortOpsTest, FindPortToFetchVMTagsLoadsUntilTheMatchAndUnloadsTheRest) {
    const std::string pendo = Pendo("vm-t");
    ASSERT_EQ(Create("k1", "vif-1", pendo), 0);
    ASSERT_EQ(Create("k2", "vif-2", pendo), 0);
    ASSERT_EQ(Create("k3", "vif-3", pendo), 0);
    // The files are processed in the order the directory yields them.
    std::vector<std::string> order;
    // Directory order is not fixed, so the test asks the same read_directory for it. Taking the
    // middle name leaves one file before the match, to be unloaded, and one after it, never to be
    // loaded.
    ports().read_directory(VmDir("vm-t") + "/.dvsData/dvs-1/", order);
    ASSERT_EQ(order.size(), 3u);
    const std::string wanted = order[1];
    // The digit links key and VIF: "k2" gives "2" and so "vif-2".
    const std::string vif = "vif-" + wanted.substr(1);
    control().ClearCalls();
    std::string dvs, key;
    ASSERT_EQ(ports().FindPortToFetchVMTags(vif, "ls-1", pendo, kTz2, dvs, key), 0);
    EXPECT_EQ(dvs, kDvs2);
    EXPECT_EQ(key, wanted);
    // Two adds for three files show that the search stops at the match. The single port left on
    // dvs-2 then shows that the first one was removed again.
    EXPECT_EQ(control().CallsOf("DVSBRAK_PortAdd"),
              (std::vector<std::string>{"DVSBRAK_PortAdd dvs-2 " + order[0] + " 512",
                                        "DVSBRAK_PortAdd dvs-2 " + order[1] + " 512"}));
    EXPECT_EQ(control().Ports(kDvs2), std::vector<std::string>{wanted});
    std::string none;
    // "braknic" is no path to a VM directory, so there are no files to probe and the result is -1.
    EXPECT_EQ(ports().FindPortToFetchVMTags(vif, "ls-1", "braknic", kTz2, none, none), -1);
}

// The second argument names the port to spare: "c" keeps the VIF although it matches. "a" and "b"
// sit on different switches and both lose it, and "d" shows that "vif-xy" is not taken for
// "vif-x".
TEST_F(PortOpsTest, FindAndClearClearsEveryPortCarryingTheVif) {
    ASSERT_EQ(Create("a", "vif-x", "braknic", kDvs), 0);
    ASSERT_EQ(Create("b", "vif-x", "braknic", kDvs2), 0);
    ASSERT_EQ(Create("c", "vif-x", "braknic", kDvs), 0);
    ASSERT_EQ(Create("d", "vif-xy", "braknic", kDvs), 0);
    ports().FindAndClearExistingPortWithVifId("vif-x", "c", "");
    EXPECT_FALSE(control().PortProp(kDvs, "a", kPropVnicExternalId).has_value());
    EXPECT_FALSE(control().PortProp(kDvs2, "b", kPropVnicExternalId).has_value());
    EXPECT_TRUE(control().PortProp(kDvs, "c", kPropVnicExternalId).has_value());
    EXPECT_TRUE(control().PortProp(kDvs, "d", kPropVnicExternalId).has_value());
}

TEST_F(PortOpsTest, ClearVifFromPortCases) {
    std::string error;
    // With an unknown zone and no switch id there is no switch to work on. That counts as success,
    // not as an error.
    EXPECT_EQ(ports().ClearVifFromPort("tz-none", "", "lp", "", "vif", 0, "", error), 0);
    EXPECT_TRUE(logs_.Has({"[ClearVifFromPort] Nothing to do"}));

    const std::string pendo = Pendo("vm-c");
    ASSERT_EQ(Create("lp", "vif-c", pendo), 0);
    // A logical switch that differs from the port's leaves the VIF in place, still with result 0,
    // so a caller cannot tell from the result whether something was cleared.
    EXPECT_EQ(ports().ClearVifFromPort(kTz, "", "lp", "", "vif-c", 0, "ls-other", error), 0);
    EXPECT_TRUE(control().PortProp(kDvs, "lp", kPropVnicExternalId).has_value());
    // An empty VIF id skips the VIF comparison, so whatever VIF the port carries is cleared.
    EXPECT_EQ(ports().ClearVifFromPort(kTz, "", "lp", "", "", 0, "ls-1", error), 0);
    EXPECT_FALSE(control().PortProp(kDvs, "lp", kPropVnicExternalId).has_value());
    // The file follows: after a restart the restored port has no VIF.
    error.clear();
    // The VIF is already gone by now. The result is still 0, but the error text holds the code for
    // a missing property, which is why it is emptied just before.
    EXPECT_EQ(ports().ClearVifFromPort(kTz, kDvs, "lp", "", "vif-c", 0, "", error), 0);
    EXPECT_EQ(error, "bad0003");
    // A port that is gone, with search-all: every switch is searched.
    ASSERT_EQ(Create("other", "vif-s", "braknic", kDvs2), 0);
    // The port named here does not exist and the switch given is dvs-1, yet the flag 1 widens the
    // search by VIF and reaches "other" on dvs-2.
    EXPECT_EQ(ports().ClearVifFromPort(kTz, kDvs, "gone", "", "vif-s", 1, "", error), 0);
    EXPECT_FALSE(control().PortProp(kDvs2, "other", kPropVnicExternalId).has_value());
}

// The marker records a pending operation. A detach_port that meets a stored attach_port removes
// the marker and does not replace it, and an empty operation is refused.
TEST_F(PortOpsTest, UpdateDvportRpcOpStoresOverwritesAndClears) {
    const std::string pendo = Pendo("vm-r");
    ASSERT_EQ(Create("p", "vif", pendo), 0);
    const std::string name = "com.tarvex.port.extraConfig.rpc.op";
    EXPECT_EQ(ports().UpdateDvportRpcOp(kDvs, "p", name, "attach_port", "false"), 0);
    EXPECT_EQ(control().PortProp(kDvs, "p", name), Text("attach_port"));
    EXPECT_EQ(ports().UpdateDvportRpcOp(kDvs, "p", name, "detach_port", "false"), 0);
    EXPECT_FALSE(control().PortProp(kDvs, "p", name).has_value());
    // A further detach_port also returns 0. What it leaves behind is not checked, only that the
    // next attach_port ends up as the stored value.
    EXPECT_EQ(ports().UpdateDvportRpcOp(kDvs, "p", name, "detach_port", "false"), 0);
    EXPECT_EQ(ports().UpdateDvportRpcOp(kDvs, "p", name, "attach_port", "false"), 0);
    EXPECT_EQ(control().PortProp(kDvs, "p", name), Text("attach_port"));
    EXPECT_EQ(ports().UpdateDvportRpcOp(kDvs, "p", name, "", "false"), -1);

    // The port file carries the marker: a restored port has it.
    ASSERT_TRUE(control().RestartHost());
    // Create wrote the file before there was a marker, so finding the marker after the restore
    // proves that UpdateDvportRpcOp saved the port again.
    std::string p = pendo, dvs, key;
    ASSERT_EQ(ports().FindPortByVifUuid("vif", "ls-1", "true", p, dvs, key), 0);
    EXPECT_EQ(control().PortProp(kDvs, "p", name), Text("attach_port"));
    // The same operation that is already stored, now with "true" as the last argument, clears the
    // marker.
    EXPECT_EQ(ports().UpdateDvportRpcOp(kDvs, "p", name, "attach_port", "true"), 0);
    EXPECT_FALSE(control().PortProp(kDvs, "p", name).has_value());
}

TEST_F(PortOpsTest, UpdatePendoPathMovesTheFileOrKeepsIt) {
    const std::string pendo = Pendo("vm-1");
    ASSERT_EQ(Create("p", "vif", pendo), 0);
    std::string error;
    control().ClearCalls();
    // The port file's place depends on the VM directory and not on the name of the .pendo file. A
    // rename within vm-1 therefore succeeds without writing a property.
    EXPECT_EQ(ports().UpdatePendoPath(kTz, "p", VmDir("vm-1") + "/renamed.pendo", error), 0);
    EXPECT_TRUE(control().CallsOf("DVSBRAK_PortDataSet").empty());
    EXPECT_EQ(ports().UpdatePendoPath(kTz, "p", "braknic", error), 0);
    // A new directory moves the file. It was the last one under vm-1, so the whole .dvsData tree
    // there goes with it.
    EXPECT_EQ(ports().UpdatePendoPath(kTz, "p", Pendo("vm-2"), error), 0);
    EXPECT_FALSE(fs::exists(VmDir("vm-1") + "/.dvsData"));
    EXPECT_TRUE(fs::exists(VmDir("vm-2") + "/.dvsData/dvs-1/p"));
    // A relative path is refused, and so is a zone without a switch; both give -1, unlike
    // "braknic", which is accepted with 0.
    EXPECT_EQ(ports().UpdatePendoPath(kTz, "p", "../x/y.pendo", error), -1);
    EXPECT_EQ(ports().UpdatePendoPath("tz-none", "p", Pendo("vm-3"), error), -1);
}

TEST_F(PortOpsTest, ReadDirectoryOfMissingOrFilePathAddsNothing) {
    // The starting entry shows that read_directory leaves earlier contents alone when the path is
    // missing or names a regular file.
    std::vector<std::string> names = {"kept"};
    ports().read_directory(VmDir("nothing") + "/absent", names);
    std::ofstream(VmDir("f") + "/file") << "x";
    ports().read_directory(VmDir("f") + "/file", names);
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace zem::zema
