// Port operations against the switch library stand-in: the helper replies that fill the cache
// and the fetch list, CreatePort across its cases, the property operations and their edges.
#include <string.h>

#include <algorithm>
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

// The cases share one cache and run in order, so each starts from what the one before left. This
// matters for the empty reply, which is expected to change nothing.
TEST_F(PortOpsTest, TzCacheFillFollowsTheHelperReply) {
    struct Case {
        const char* reply;
        std::vector<std::string> tzs;  // the cache afterwards
    };
    // An entry needs its three fields: "tz-b:dvs-b" has no type and is dropped while tz-a is kept.
    // A bare "ok" is a valid reply with no zones and empties the cache.
    const std::vector<Case> cases = {
        {"ok|tz-a:dvs-a:LORX|tz-b:dvs-b", {"tz-a"}},
        {"ok|tz-a:dvs-a:LORX|tz-a:dvs-c:OTHER", {"tz-a"}},
        {"ok", {}},
        {"", {}},  // unchanged: still empty from the case before
        {"bad|tz-x:dvs-x:LORX", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        helper_.SetReply("GetTzToDvsMapping()", c.reply);
        ports().InitTzToDvsCache();
        std::vector<std::string> tzs;
        for (const auto& [tz, info] : *ports().TzCacheSnapshot()) tzs.push_back(tz);
        EXPECT_EQ(tzs, c.tzs);
    }
    helper_.SetReply("GetTzToDvsMapping()", "ok|tz-a:dvs-a:LORX|tz-a:dvs-c:OTHER");
    ports().InitTzToDvsCache();
    // When a zone comes twice, the later entry wins as a whole, so switch and type both come from
    // "tz-a:dvs-c:OTHER".
    EXPECT_EQ(ports().GetHostSwitchInfo("tz-a").dvsId, "dvs-c");
    EXPECT_EQ(ports().GetHostSwitchInfo("tz-a").dvsType, "OTHER");

    // The log is emptied so that the count of VEK44205 covers just the empty zone id. That id gets
    // a plain message, while an unknown zone raises VEK44205.
    logs_.Clear();
    EXPECT_EQ(ports().GetDvsIdForTz(""), "");
    EXPECT_TRUE(logs_.Has({"[PortOp] Ignoring to lookup dvsId for a null TZ id"}));
    EXPECT_EQ(logs_.Count("VEK44205"), 0u);
    EXPECT_EQ(ports().GetDvsIdForTz("tz-none"), "");
    EXPECT_TRUE(logs_.Has({"VEK44205", "[PortOp] dvs id for tzId [tz-none] was not found"})) << logs_.All();
}

TEST_F(PortOpsTest, SiteConfigFetchListIsBuiltFromTheReplyAndQueued) {
    // vif-1 comes twice and "bad:x" has two fields instead of four. One request results, with the
    // values of the second entry: lp-2, ls-2 and dvs-2.
    helper_.SetReply("GetVifUuidsForFetchingSiteConfig()",
                     "ok|vif-1:lp-1:ls-1:dvs-1|vif-1:lp-2:ls-2:dvs-2|bad:x");
    ports().InitSiteConfigFetchList();
    auto queued = helper_.queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].vifId, "vif-1");
    EXPECT_EQ(queued[0].logicalPortId, "lp-2");
    EXPECT_EQ(queued[0].logicalSwitchId, "ls-2");
    EXPECT_EQ(queued[0].dvsId, "dvs-2");
    // The reply entries carry no zone, so the request is queued with an empty one.
    EXPECT_EQ(queued[0].tzId, "");
    auto found = ports().LookupVifRequest("vif-1");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(test_support::ScriptedOpsHelper::Fields(found)->logicalPortId, "lp-2");
    // The removal affects the lookup list; the request already handed to the helper's queue stays
    // there, as the count below shows.
    ports().RemoveVifFromSiteConfigFetchList("vif-1");
    EXPECT_EQ(ports().LookupVifRequest("vif-1"), nullptr);

    helper_.SetReply("GetVifUuidsForFetchingSiteConfig()", "ok");
    ports().InitSiteConfigFetchList();
    // The 1 is the request from the first reply: an "ok" without entries queues nothing more.
    EXPECT_EQ(helper_.queued().size(), 1u);
    EXPECT_TRUE(logs_.Has({"[PortOp] No ports found with pending attachment state to process"}));
}

// One row of CreatePortCases: the inputs that vary between the cases and the state expected on the
// port afterwards.
struct CreateCase {
    const char* name;
    const char* pendo;  // "<vm>" is replaced by a VM configuration path
    // Nonzero asks for a blocked port, stored as the text "true", unless the attach state
    // overrides it.
    uint32_t block;
    // UNBLOCKED_VLAN turns the block off even when block is 1 and sets a property of its own;
    // PENDING_CONF is stored in lower case as the attachment state.
    const char* attachState;
    const char* kind;
    std::vector<std::pair<const char*, const char*>> props;  // expected text values ("" = absent)
    // Set in the rows with a VM path, the ones that have a directory to keep the file in.
    bool portFile;
    bool persisted;  // posted with event 22
};

// Each row creates a new port on dvs-1, port-1 to port-7, so no row meets the existing-port path.
// The two spellings of yalt differ in one point: both set the property, but just the lower-case
// one goes without the persistence event.
TEST_F(PortOpsTest, CreatePortCases) {
    const std::vector<CreateCase> cases = {
        {"braknic",
         "braknic",
         0,
         "",
         "LORX",
         {{kPropBlock, "false"}, {kPropVnicYalt, ""}, {kPropPersistPath, ""}},
         false,
         true},
        {"yalt",
         "yalt",
         1,
         "",
         "",
         {{kPropBlock, "true"}, {kPropVnicYalt, "true"}, {kPropBackingType, ""}},
         false,
         false},
        {"Yalt", "Yalt", 0, "", "", {{kPropVnicYalt, "true"}}, false, true},
        {"vm", "<vm>", 0, "", "", {{kPropVnicYalt, ""}}, true, false},
        {"unblocked",
         "braknic",
         1,
         "UNBLOCKED_VLAN",
         "",
         {{kPropBlock, "false"}, {kPropUnblockedVlan, "true"}},
         false,
         true},
        {"pending", "<vm>", 0, "PENDING_CONF", "", {{kPropAttachmentState, "pending_conf"}}, true, false},
        {"lorx",
         "braknic",
         0,
         "",
         "LORX",
         {{kPropBackingType, "zem"}, {kPropAttachmentState, ""}},
         false,
         true},
    };
    int n = 0;
    for (const CreateCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("port-") + std::to_string(++n);
        const std::string vif = std::string("vif-") + c.name;
        std::string pendo = c.pendo == std::string("<vm>") ? Pendo(std::string("vm-") + c.name) : c.pendo;
        // CreatePort takes the kind by reference and may fill it in, so each row works on its own
        // copy.
        std::string kind = c.kind, error;
        ASSERT_EQ(ports().CreatePort(key, "ls-1", kTz, kDvs, kind, vif, pendo, c.block, c.attachState, 0, "",
                                     {}, {}, "", "", "", error),
                  0)
            << error;
        EXPECT_EQ(control().PortProp(kDvs, key, kPropAlias), Text(key));
        EXPECT_EQ(control().PortProp(kDvs, key, kPropVnicExternalId), Text(vif));
        EXPECT_EQ(control().PortProp(kDvs, key, kPropOpaqueNetworkId), Text("ls-1"));
        auto cookie = control().PortProp(kDvs, key, kPropConnectId);
        ASSERT_TRUE(cookie.has_value());
        // The connection cookie is four raw bytes whose value is not fixed, so the test checks its
        // presence and length.
        EXPECT_EQ(cookie->size(), 4u);
        for (const auto& [prop, value] : c.props) {
            auto got = control().PortProp(kDvs, key, prop);
            // An empty expected value means that the property must not exist at all; one stored as
            // an empty text would fail.
            if (*value == '\0') {
                EXPECT_FALSE(got.has_value()) << prop;
            } else {
                EXPECT_EQ(got, Text(value)) << prop;
            }
        }
        const std::string file = VmDirectoryOf(pendo) + "/.dvsData/" + kDvs + "/" + key;
        if (c.portFile) {
            EXPECT_EQ(control().PortProp(kDvs, key, kPropPersistPath), Text(file));
            ASSERT_TRUE(fs::exists(file));
            // Port files are padded to whole 512-byte blocks; the read of a file of another length
            // fails.
            EXPECT_EQ(fs::file_size(file) % 512, 0u);
        }
        const std::vector<std::string> listed = control().Ports(kDvs);
        const bool persistent = std::find(listed.begin(), listed.end(), key + " persistent") != listed.end();
        EXPECT_EQ(persistent, c.persisted);
    }
}

TEST_F(PortOpsTest, CreatePortWithEveryOptionalProperty) {
    std::string kind, error;
    // The port is a "braknic" one, so these properties are checked without a port file being
    // involved.
    ASSERT_EQ(ports().CreatePort("p", "ls-1", kTz, kDvs, kind, "vif", "braknic", 0, "", 100, "team-a", {},
                                 {{"com.x.extra", "v1"}}, "org-1", "proj-1", "vpc-1", error),
              0);
    EXPECT_EQ(control().PortProp(kDvs, "p", kPropOrg), Text("org-1"));
    EXPECT_EQ(control().PortProp(kDvs, "p", kPropProject), Text("proj-1"));
    EXPECT_EQ(control().PortProp(kDvs, "p", kPropVpc), Text("vpc-1"));
    EXPECT_EQ(control().PortProp(kDvs, "p", kPropPortTeaming), Text("team-a"));
    EXPECT_EQ(control().PortProp(kDvs, "p", "com.x.extra"), Text("v1"));
    // VLAN 100 is 0x64, stored low byte first from offset 2. The explicit length of 8 is needed
    // because the literal holds NUL bytes and would otherwise end at the first one.
    EXPECT_EQ(control().PortProp(kDvs, "p", kPropPortVlan), std::string("\0\0\x64\0\0\0\0\0", 8));
}

// Calling CreatePort again for the same key renews the cookie and moves the port to the new VIF
// and logical switch. The block flag, the pending state and the organisation passed this time are
// not applied.
TEST_F(PortOpsTest, CreatePortOnAnExistingPortRefreshesOnlyTheCookie) {
    ASSERT_EQ(Create("p", "vif-old", "braknic"), 0);
    // A cookie of zeros makes a refresh visible: any new value differs from it.
    ASSERT_TRUE(control().SetPortProp(kDvs, "p", kPropConnectId, std::string(4, '\0')));
    std::string kind = "LORX", error;
    ASSERT_EQ(ports().CreatePort("p", "ls-2", kTz, kDvs, kind, "vif-new", "braknic", 1, "PENDING_CONF", 0, "",
                                 {}, {}, "org", "", "", error),
              0);
    // The call asked for block 1, but the port keeps the "false" from its creation.
    EXPECT_EQ(control().PortProp(kDvs, "p", kPropBlock), Text("false"));
    EXPECT_FALSE(control().PortProp(kDvs, "p", kPropAttachmentState).has_value());
    EXPECT_FALSE(control().PortProp(kDvs, "p", kPropOrg).has_value());
    EXPECT_NE(control().PortProp(kDvs, "p", kPropConnectId), std::string(4, '\0'));
    EXPECT_EQ(control().PortProp(kDvs, "p", kPropVnicExternalId), Text("vif-new"));
    EXPECT_EQ(control().PortProp(kDvs, "p", kPropOpaqueNetworkId), Text("ls-2"));
    EXPECT_TRUE(logs_.Has({"[PortOp] found an existing port with id [p]"}));
}

// Without a switch id the switch comes from the zone cache. An unknown zone ends the call with -1
// and a full sentence in the error text, where a failing library call leaves a hexadecimal code.
TEST_F(PortOpsTest, CreatePortInAnUnknownZoneFailsWithItsSentence) {
    std::string kind, error;
    EXPECT_EQ(ports().CreatePort("p", "ls", "tz-none", "", kind, "vif-9", "braknic", 0, "", 0, "", {}, {}, "",
                                 "", "", error),
              -1);
    EXPECT_EQ(
        error,
        "Failed to create port p with VIF vif-9 because DVS id is not found by transport-zone id tz-none");
    EXPECT_TRUE(logs_.Has({"VEK44211"}));
    // An empty switch id takes the zone's switch and kind.
    ASSERT_EQ(ports().CreatePort("p", "ls", kTz2, "", kind, "vif-9", "braknic", 0, "", 0, "", {}, {}, "", "",
                                 "", error),
              0);
    // The kind went in empty and comes back as the type of the zone's switch, so the caller learns
    // what was used.
    EXPECT_EQ(kind, "LORX");
    EXPECT_EQ(control().Ports(kDvs2).size(), 1u);
}

TEST_F(PortOpsTest, CreatePortMovesThePortFileAndRemovesTheOldVmsTree) {
    const std::string oldPendo = Pendo("vm-old");
    ASSERT_EQ(Create("p", "vif", oldPendo), 0);
    ASSERT_TRUE(fs::exists(VmDir("vm-old") + "/.dvsData/dvs-1/p"));
    const std::string newPendo = Pendo("vm-new");
    // The port is still on the switch, so this call takes the existing-port path, which has to
    // move the file as well.
    ASSERT_EQ(Create("p", "vif", newPendo), 0);
    // The old file was the last one under vm-old, so the whole .dvsData tree goes and not just the
    // file.
    EXPECT_FALSE(fs::exists(VmDir("vm-old") + "/.dvsData"));
    EXPECT_TRUE(fs::exists(VmDir("vm-new") + "/.dvsData/dvs-1/p"));
    // The property must follow the file, since it is where the port records the place of its own
    // data.
    EXPECT_EQ(control().PortProp(kDvs, "p", kPropPersistPath), Text(VmDir("vm-new") + "/.dvsData/dvs-1/p"));
}

// The port file path is made from the VM directory, the switch and the port key, so both the key
// and the pendo path are checked: a key "..", a relative path, and an absolute path with ".." in
// the middle.
TEST_F(PortOpsTest, CreatePortRefusesPathsThatLeaveTheVmDirectory) {
    struct Case {
        std::string key, pendo;
    };
    const std::string outside = (vmRoot_.path() / "victim").string();
    // The target directory exists, so the refusal must come from the form of the path and not from
    // a missing directory.
    fs::create_directories(outside);
    for (const Case& c : {Case{"..", Pendo("vm-a")}, Case{"p", "relative/vm.pendo"},
                          Case{"p2", VmDir("vm-b") + "/../victim/x.pendo"}}) {
        SCOPED_TRACE(c.key + " " + c.pendo);
        std::string kind, error;
        EXPECT_EQ(ports().CreatePort(c.key, "ls", kTz, kDvs, kind, "vif", c.pendo, 0, "", 0, "", {}, {}, "",
                                     "", "", error),
                  -1);
        EXPECT_EQ(error, "invalid port file path");
    }
    // No .dvsData may appear outside the VM directories, neither in the neighbouring directory nor
    // in the root above them.
    EXPECT_FALSE(fs::exists(outside + "/.dvsData"));
    EXPECT_FALSE(fs::exists(vmRoot_.path() / ".dvsData"));
}

// Faults are armed one after another at successive steps of CreatePort, each with a new port key.
// Up to the point where the port stands a fault fails the call; after that it is just logged.
TEST_F(PortOpsTest, CreatePortFailuresMidOperation) {
    // The add fails: nothing later runs.
    ASSERT_TRUE(control().Fail("DVSBRAK_PortAdd", 1, 0xbad0010));
    std::string kind, error;
    EXPECT_EQ(Create("p1", "vif", Pendo("vm")), -1);
    EXPECT_TRUE(logs_.Has({"VEK44204", "[PortOp] Port add operation failed, error code [bad0010]"}));
    EXPECT_TRUE(control().Ports(kDvs).empty());
    // The port file's directory is not made before the add has succeeded, so a failed add leaves
    // nothing on disk.
    EXPECT_FALSE(fs::exists(VmDir("vm") + "/.dvsData"));

    // A property write fails: the later properties are still written, then -1, no port file.
    ASSERT_TRUE(control().Fail("DVSBRAK_PortDataSet", 1, 0xbad0011));
    EXPECT_EQ(ports().CreatePort("p2", "ls-1", kTz, kDvs, kind, "vif", Pendo("vm"), 0, "", 0, "", {}, {}, "",
                                 "", "", error),
              -1);
    EXPECT_EQ(error, "bad0011");
    EXPECT_FALSE(control().PortProp(kDvs, "p2", kPropVnicExternalId).has_value());
    EXPECT_EQ(control().PortProp(kDvs, "p2", kPropOpaqueNetworkId), Text("ls-1"));
    EXPECT_FALSE(fs::exists(VmDir("vm") + "/.dvsData"));

    // The directory cannot be made: -2.
    std::ofstream(VmDir("vm-c") + "/.dvsData") << "a file";
    EXPECT_EQ(Create("p3", "vif", Pendo("vm-c")), -2);

    // Serialising fails.
    ASSERT_TRUE(control().Fail("DVSData_Serialize", 1, 0xbad0012));
    EXPECT_EQ(Create("p4", "vif", "braknic"), -1);
    EXPECT_TRUE(logs_.Has({"VEK44203", "bad0012"}));

    // After the port stands, neither the persistence event nor the port file changes the result.
    ASSERT_TRUE(control().Fail("DVSEvent_PostMsg", 1, 0xbad0013));
    EXPECT_EQ(Create("p5", "vif", "braknic"), 0);
    EXPECT_TRUE(logs_.Has({"VEK44218", "[PortOp] Failed to post dvs/port persistence event: [bad0013]"}));
    ASSERT_TRUE(control().Fail("DVSBRAK_PersistentPortStateGet", 1, 0xbad0014));
    EXPECT_EQ(Create("p6", "vif", Pendo("vm-d")), 0);
    EXPECT_TRUE(logs_.Has({"VEK44212", "[PortOp] Error saving port data file for port:p6"}));
    // The call returned 0 and yet there is no file; the log entry is the sign that this port could
    // not be restored after a restart.
    EXPECT_FALSE(fs::exists(VmDir("vm-d") + "/.dvsData/dvs-1/p6"));
}

TEST_F(PortOpsTest, SetPortExtraConfigEqualValueAndStaleLogicalPort) {
    ASSERT_TRUE(control().AddPort(kDvs, "p"));
    std::string error;
    ASSERT_EQ(ports().SetPortExtraConfig(kDvs, "p", "k", "v", error), 0);
    control().ClearCalls();
    // Writing the value that is already there succeeds without a set call.
    EXPECT_EQ(ports().SetPortExtraConfig(kDvs, "p", "k", "v", error), 0);
    EXPECT_TRUE(control().CallsOf("DVSBRAK_PortDataSet").empty());

    ASSERT_EQ(ports().SetPortExtraConfig(kDvs, "p", kPropLogicalPortId, "lp-old", error), 0);
    control().ClearCalls();
    // A changed logical port id is cleared before the new one is set, so the stale value is gone
    // first. A property without this treatment would show no clear between the calls.
    ASSERT_EQ(ports().SetPortExtraConfig(kDvs, "p", kPropLogicalPortId, "lp-new", error), 0);
    const auto calls = control().Calls();
    ASSERT_EQ(calls.size(), 3u);
    // rfind with position 0 tests for a prefix, and the result 0 means that the recorded call
    // begins with that name.
    EXPECT_EQ(calls[1].rfind("DVSBRAK_PortDataClear", 0), 0u);
    EXPECT_EQ(calls[2].rfind("DVSBRAK_PortDataSet", 0), 0u);
    EXPECT_EQ(control().PortProp(kDvs, "p", kPropLogicalPortId), Text("lp-new"));
}

// The result tells three outcomes apart: 0 for cleared, 1 for nothing there to clear, and -1 when
// the attempts are used up.
TEST_F(PortOpsTest, ClearPortPropertyAttempts) {
    ASSERT_TRUE(control().AddPort(kDvs, "p"));
    // The last argument, 0, makes the fault persist until the faults are cleared, so all three
    // attempts fail. Two retry messages fit three attempts, as the last one is followed by the
    // final error.
    ASSERT_TRUE(control().Fail("DVSBRAK_PortDataClear", 1, 0xbad0020, 0));
    EXPECT_EQ(ports().ClearPortProperty(kDvs, "p", "k"), -1);
    EXPECT_EQ(control().CallsOf("DVSBRAK_PortDataClear").size(), 3u);
    EXPECT_EQ(logs_.Count("Retrying"), 2u);
    EXPECT_TRUE(logs_.Has({"VEK44208",
                           "[PortOp] Failed [3] times to clear config property [k] on port [p], error "
                           "[bad0020]."}));
    ASSERT_TRUE(control().Ok("clear-faults"));
    control().ClearCalls();
    // A missing property is an answer and not a failure, so one attempt is enough.
    EXPECT_EQ(ports().ClearPortProperty(kDvs, "p", "k"), 1);
    EXPECT_EQ(control().CallsOf("DVSBRAK_PortDataClear").size(), 1u);
    // Here the fault strikes once: the first attempt fails and the second removes the value,
    // giving 0.
    ASSERT_TRUE(control().Fail("DVSBRAK_PortDataClear", 1, 0xbad0020));
    ASSERT_TRUE(control().SetPortProp(kDvs, "p", "k", "v"));
    EXPECT_EQ(ports().ClearPortProperty(kDvs, "p", "k"), 0);
}

TEST_F(PortOpsTest, SecurityKeysAreClearedOnlyWhenEnabledIsPresent) {
    ASSERT_TRUE(control().AddPort(kDvs, "p"));
    ASSERT_TRUE(control().SetPortProp(kDvs, "p", kPropVnicExternalId, "v"));
    control().ClearCalls();
    ports().ClearSecurityExtraConfigs(kDvs, "p");
    // The enabled key is absent, so the work stops after a single clear attempt and the VIF id
    // stays, although it is among the keys to be cleared.
    EXPECT_EQ(control().CallsOf("DVSBRAK_PortDataClear").size(), 1u);
    EXPECT_TRUE(control().PortProp(kDvs, "p", kPropVnicExternalId).has_value());
    // The value lacks its NUL and still counts: what matters is that the key is present.
    ASSERT_TRUE(control().SetPortProp(kDvs, "p", kPropSecurityEnable, "true"));
    // This variant goes through the ports of the switch; an unknown switch gives -1.
    EXPECT_EQ(ports().ClearSecurityExtraConfigsOnDvs(kDvs), 0);
    EXPECT_FALSE(control().PortProp(kDvs, "p", kPropVnicExternalId).has_value());
    EXPECT_EQ(ports().ClearSecurityExtraConfigsOnDvs("no-dvs"), -1);
}

TEST_F(PortOpsTest, SwitchSecurityPropertiesSwsecWrittenFalseThenCleared) {
    ASSERT_TRUE(control().AddPort(kDvs, "bare"));
    control().ClearCalls();
    // The port has none of the six properties, so there are six reads and no write. Clearing a
    // port that has nothing is still a success.
    EXPECT_EQ(ports().ClearSwitchSecurityPortProperties(kDvs, "bare"), 0);
    EXPECT_EQ(control().CallsOf("DVSBRAK_PortDataGet").size(), 6u);
    EXPECT_TRUE(control().CallsOf("DVSBRAK_PortDataSet").empty());

    ASSERT_TRUE(control().AddPort(kDvs, "sec"));
    ASSERT_TRUE(control().SetPortProp(kDvs, "sec", kPropSwsecEnabled, "true"));
    ASSERT_TRUE(control().SetPortProp(kDvs, "sec", "com.tarvex.vswitch.port.swsec.discovery", "x"));
    control().ClearCalls();
    // Without a port key the call covers the whole switch, here "bare" and "sec".
    EXPECT_EQ(ports().ClearSwitchSecurityPortProperties(kDvs), 0);
    // Just the enabled property is written before it is cleared, and just on the port that has it.
    // The 6 is the length of "false" with its NUL; the discovery property is cleared without a
    // write.
    EXPECT_EQ(
        control().CallsOf("DVSBRAK_PortDataSet"),
        std::vector<std::string>{"DVSBRAK_PortDataSet dvs-1 sec com.tarvex.vswitch.port.swsec.enabled 6 8"});
    EXPECT_FALSE(control().PortProp(kDvs, "sec", kPropSwsecEnabled).has_value());
    EXPECT_FALSE(control().PortProp(kDvs, "sec", "com.tarvex.vswitch.port.swsec.discovery").has_value());
    EXPECT_EQ(
        SwitchSecurityPropertyListToString(),
        "{com.tarvex.vswitch.port.swsec.discovery, com.tarvex.vswitch.port.swsec.discovery.ignorelist, "
        "com.tarvex.vswitch.port.swsec.discovery.ipv6, com.tarvex.vswitch.port.swsec.discovery.pravtools, "
        "com.tarvex.vswitch.port.swsec.enabled, com.tarvex.vswitch.port.swsec.security}");
}

// The value has an 8-byte head, followed by 4 bytes for each range, all in 16-bit fields with the
// low byte first.
TEST_F(PortOpsTest, VlanValueGoldenBytesAndOutOfRangeRefused) {
    ASSERT_TRUE(control().AddPort(kDvs, "p"));
    std::string error;
    ASSERT_EQ(ports().SetPortVlan(kDvs, "p", 100, {}, error), 0);
    EXPECT_EQ(control().PortProp(kDvs, "p", kPropPortVlan),
              std::string("\x00\x00\x64\x00\x00\x00\x00\x00", 8));
    // With VLAN -1 and two ranges, the head starts with 1 and ends with the count 2, then come 10,
    // 20, 30 and 40 as 0a, 14, 1e and 28. That makes 8 + 2 * 4 = 16 bytes.
    ASSERT_EQ(ports().SetPortVlan(kDvs, "p", -1, {{10, 20}, {30, 40}}, error), 0);
    EXPECT_EQ(control().PortProp(kDvs, "p", kPropPortVlan),
              std::string("\x01\x00\x00\x00\x00\x00\x02\x00\x0a\x00\x14\x00\x1e\x00\x28\x00", 16));
    EXPECT_EQ(control().CallsOf("DVSBRAK_PortDataSet").back(),
              "DVSBRAK_PortDataSet dvs-1 p com.tarvex.vswitch.port.vlan 16 8");
    // A VLAN that would be cut to 16 bits is refused, the value stays.
    for (auto [vlan, ranges] : std::vector<std::pair<int32_t, std::vector<std::pair<int32_t, int32_t>>>>{
             {65636, {}}, {4096, {}}, {-1, {{10, 70000}}}, {-1, {{-5, 10}}}, {-1, {{20, 10}}}}) {
        // Cut to 16 bits, 65636 would become VLAN 100 and 70000 would become 4464, both looking
        // valid. 4096 is one above the 12-bit limit, -5 is negative, and 20 to 10 runs backwards.
        EXPECT_EQ(ports().SetPortVlan(kDvs, "p", vlan, ranges, error), -1);
        EXPECT_EQ(error, "invalid vlan");
    }
    // The size is still that of the two-range value, so none of the refused calls has replaced it.
    EXPECT_EQ(control().PortProp(kDvs, "p", kPropPortVlan)->size(), 16u);
}

TEST_F(PortOpsTest, ReadsOfMissingValues) {
    ASSERT_TRUE(control().AddPort(kDvs, "p"));
    std::string error, vif = "unchanged";
    EXPECT_EQ(ports().GetHostConfigProp(kDvs, "missing", error), "");
    EXPECT_EQ(error, "bad0003");
    EXPECT_TRUE(logs_.Has({"VEK44205", "[GetHostConfigProp] Get host member property [missing]"}));
    // The host property comes back as raw bytes, with the NUL included, so the length of 3 must be
    // given on both sides of the comparison.
    ASSERT_TRUE(control().SetHostProp(kDvs, "present", std::string("on\0", 3)));
    EXPECT_EQ(ports().GetHostConfigProp(kDvs, "present", error), std::string("on\0", 3));
    error.clear();
    // A port without a cookie gives 1, which is neither success nor -1, and the error text holds
    // the code for a missing property.
    EXPECT_EQ(ports().GetPortConnectionId(kDvs, "p", vif, error), 1);
    EXPECT_EQ(error, "bad0003");
    ASSERT_TRUE(control().SetPortProp(kDvs, "p", kPropConnectId, "abcd"));
    ASSERT_TRUE(control().SetPortProp(kDvs, "p", kPropVnicExternalId, Text("vif-7")));
    EXPECT_EQ(ports().GetPortConnectionId(kDvs, "p", vif, error), 0);
    // Unlike the host property, the VIF is handed back without its stored NUL.
    EXPECT_EQ(vif, "vif-7");
    std::string value;
    // The port comes before the switch in this call, the reverse of the others here. A missing
    // property gives an empty value and no error, so an error text means that the read itself
    // failed.
    ports().GetPortExtraConfig("p", kDvs, "absent", value, error);
    EXPECT_EQ(value, "");
    EXPECT_EQ(error, "");
    ASSERT_TRUE(control().Fail("DVSBRAK_PortDataGet", 1, 0xbad0030));
    ports().GetPortExtraConfig("p", kDvs, "absent", value, error);
    EXPECT_EQ(error, "bad0030");
}

// ParsePortList works on a plain buffer, so no switch or fixture is needed. Neither the count in
// the head nor the text in an entry may lead it past the bytes given.
TEST(PortListTest, ParseIsBoundedByTheBufferAndTheEntries) {
    test_support::SyslogCapture logs;
    // Builds a raw list: the count in the first 4 bytes, entries of 52 bytes from offset 8, and
    // zeros elsewhere. The count is written as given and may disagree with the entries; keys that
    // do not fit into len are left out.
    auto list = [](int32_t count, const std::vector<std::string>& keys, size_t len) {
        std::string b(len, '\0');
        memcpy(b.data(), &count, 4);
        for (size_t i = 0; i < keys.size() && 8 + 52 * (i + 1) <= len; ++i) {
            memcpy(b.data() + 8 + 52 * i, keys[i].data(), std::min<size_t>(keys[i].size(), 52));
        }
        return b;
    };
    std::string b = list(2, {"a", "b"}, 8 + 104);
    EXPECT_EQ(ParsePortList(b.data(), b.size(), "d"), (std::vector<std::string>{"a", "b"}));
    // After the head, 114 bytes remain: two whole entries and 10 bytes over. The buffer decides,
    // not the claimed 1000, and the piece at the end is ignored.
    b = list(1000, {"a", "b"}, 8 + 104 + 10);
    EXPECT_EQ(ParsePortList(b.data(), b.size(), "d"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(logs.Has({"VEK44209", "claims 1000 ports but holds 2"}));
    // The first key fills all 52 bytes and leaves no room for a NUL, so that entry is dropped and
    // the next one is still read.
    b = list(2, {std::string(52, 'k'), "b"}, 8 + 104);
    EXPECT_EQ(ParsePortList(b.data(), b.size(), "d"), std::vector<std::string>{"b"});
    // A negative count must not turn into a huge unsigned one; it gives an empty list.
    b = list(-3, {}, 8);
    EXPECT_TRUE(ParsePortList(b.data(), b.size(), "d").empty());
    // Four bytes are less than the 8-byte head, so there is nothing to parse.
    EXPECT_TRUE(ParsePortList(b.data(), 4, "d").empty());
}

}  // namespace
}  // namespace zem::zema
