// The inventory parser: the worked update example as a golden test, the grammar's edges as a
// table, blocks cut short, and the held-back VMs.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <sstream>
#include <string>

#include "app/zemda/inventory_line_parser.h"
#include "app/zemda/sync_data_parser.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/zemda_support.h"

namespace ZemUlvoDa {
namespace {

using tarvex::zem::oxa::DcMsg;
using tarvex::zem::oxa::OxaMsg;
using zem::test_support::Lines;

// A full sync that reports vm-12 with every identifier and no NIC.
const char* kFullSyncVm12 =
    "UpdateType=enter\nObjectType=VM\nMoId=vm-12\nName=web-12\nChangeDataStart\n"
    "Name=vmExternalId\nOperation=assign\nValue=ext-12\n"
    "Name=config.uuid\nOperation=assign\nValue=4201a1b2-0000-4000-8000-000000000012\n"
    "Name=config.instanceUuid\nOperation=assign\nValue=5001a1b2-0000-4000-8000-000000000012\n"
    "Name=config.locationId\nOperation=assign\nValue=loc-12\n"
    "Name=runtime.powerState\nOperation=assign\nValue=poweredOn\nChangeDataEnd\ndone\n";

// The worked example of the grammar: an update of vm-12 with a power change and a NIC removal.
const char* kWorkedUpdate =
    "UpdateType=modify\nObjectType=VM\nMoId=vm-12\nChangeDataStart\nName=runtime.powerState\n"
    "Operation=x\nValue=poweredOff\nName=config.hardware.device[4001]\nOperation="
    "nicRemove\nChangeDataEnd\ndone\n";

TEST(InventoryParser, WorkedUpdateExampleGivesTheGoldenMessages) {
    SyncDataParser parser;
    OxaMsg full;
    parser.ParseFullSyncData(Lines(kFullSyncVm12), full);
    ASSERT_EQ(full.inventory_objects_size(), 1);
    std::list<DcMsg> updates;
    parser.ParseUpdateSyncData(Lines(kWorkedUpdate), updates);
    ASSERT_EQ(updates.size(), 2u);
    const std::string ids =
        "ulvo_entries { key: ULVO_MOID value: \"vm-12\" } "
        "ulvo_entries { key: ULVO_INSTANCE_UUID value: \"5001a1b2-0000-4000-8000-000000000012\" } "
        "ulvo_entries { key: ULVO_LOCATION_ID value: \"loc-12\" } "
        "ulvo_entries { key: ULVO_BIOS_UUID value: \"4201a1b2-0000-4000-8000-000000000012\" } "
        "ulvo_entries { key: ULVO_HOST_LOCAL_ID value: \"vm-12\" } "
        "vm_entries { key: VM_EXTERNAL_ID value: \"ext-12\" }";
    EXPECT_EQ(updates.front().ShortDebugString(),
              "message_type: 4 inventory_object { operation: MODIFY kind: OBJECT_KIND_VM vm { identifier { " +
                  ids + " } entries { key: 1 value: \"VM_STOPPED\" } } }");
    EXPECT_EQ(updates.back().ShortDebugString(),
              "message_type: 4 inventory_object { operation: LEAVE kind: OBJECT_KIND_VNI vni { name: "
              "\"ext-12-4001\" "
              "vm_identifier { " +
                  ids + " } entries { key: VNI_MAC_KEY value: \"4001\" } ip_address_infos { kind: 0 } } }");
}

// One row: lines to parse, and what the parsed objects must show.
struct GrammarCase {
    const char* name;
    const char* text;
    std::function<void(const std::list<ParsedInventoryObject>&, InventoryLineParser&)> check;
};

void PrintTo(const GrammarCase& c, std::ostream* os) {
    *os << c.name;
}

class Grammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(Grammar, Edge) {
    InventoryLineParser parser;
    std::list<ParsedInventoryObject> out;
    parser.ParseSyncData(Lines(GetParam().text), out);
    GetParam().check(out, parser);
}

const UlvoVM& OnlyVm(const std::list<ParsedInventoryObject>& out) {
    EXPECT_EQ(out.size(), 1u);
    static UlvoVM none;
    return out.empty() || !out.front().vm ? none : *out.front().vm;
}

const GrammarCase kGrammar[] = {
    {"SplitsAtTheFirstEquals", "UpdateType=enter\nObjectType=VM\nMoId=vm-1\nName=a=b\nName\ndone\n",
     [](auto& out, auto&) {
         // Held back (no external id), so nothing is output; the parse still ends.
         EXPECT_TRUE(out.empty());
         EXPECT_EQ(SplitKeyValue("a=b=c"), (std::pair<std::string, std::string>{"a", "b=c"}));
         EXPECT_EQ(SplitKeyValue("plain"), (std::pair<std::string, std::string>{"plain", ""}));
     }},
    {"SecondUpdateTypeWins",
     "UpdateType=enter\nUpdateType=modify\nObjectType=VM\nMoId=vm-1\nChangeDataStart\nName=vmExternalId\n"
     "Operation=a\nValue=e1\nChangeDataEnd\ndone\n",
     [](auto& out, auto&) {
         ASSERT_EQ(out.size(), 1u);
         EXPECT_EQ(out.front().updateType, "modify");
     }},
    {"ObjectBeforeAnyUpdateTypeHasNone",
     "ObjectType=VM\nMoId=vm-1\nChangeDataStart\nName=vmExternalId\nOperation=a\nValue="
     "e1\nChangeDataEnd\ndone\n",
     [](auto& out, auto&) {
         ASSERT_EQ(out.size(), 1u);
         EXPECT_EQ(out.front().updateType, "");
     }},
    {"TwoAddressesEachEndedByABlank",
     "UpdateType=modify\nObjectType=VM\nMoId=vm-1\nMacKey=4000\nipAddress=10.0.0.1 fe80::1 "
     "\nChangeDataStart\n"
     "Name=vmExternalId\nOperation=a\nValue=e1\nChangeDataEnd\ndone\n",
     [](auto& out, auto&) {
         const UlvoVM& vm = OnlyVm(out);
         ASSERT_EQ(vm.nics.size(), 1u);
         EXPECT_EQ(vm.nics.front().ipAddresses, (std::vector<std::string>{"10.0.0.1", "fe80::1"}));
     }},
    {"MacKeyNoneConsumesItsAddressLine",
     "UpdateType=modify\nObjectType=VM\nMoId=vm-1\nMacKey=None\nName=should-not-be-a-name\nChangeDataStart\n"
     "Name=vmExternalId\nOperation=a\nValue=e1\nChangeDataEnd\ndone\n",
     [](auto& out, auto&) {
         const UlvoVM& vm = OnlyVm(out);
         EXPECT_TRUE(vm.nics.empty());
         EXPECT_EQ(GetProperty(vm.properties, "name"), "");
     }},
    {"FullNicWithoutMacKeyIsNotRecorded",
     "UpdateType=enter\nObjectType=VM\nMoId=vm-1\nMacAddress=02:4b:7d:00:00:01\nMacKey=None\nDevName=a\n"
     "LportAttachmentId=l\nBackingType=b\nBackingName=None\nBackingPortSwitchUuid=None\n"
     "BackingPortPortgroupKey=None\nBackingPortPortKey=None\nBackingPortConnectionCookie=None\n"
     "config.hardware.device.yoxv2Enabled=false\nChangeDataStart\nName=vmExternalId\nOperation=a\nValue=e1\n"
     "ChangeDataEnd\ndone\n",
     [](auto& out, auto&) { EXPECT_TRUE(OnlyVm(out).nics.empty()); }},
    {"RuntimeDeviceEmptyAndRecord",
     "UpdateType=enter\nObjectType=VM\nMoId=vm-1\nruntime.device=empty\nruntime.device=x\nMacKey=4000\n"
     "active=true\nChangeDataStart\nName=vmExternalId\nOperation=a\nValue=e1\nChangeDataEnd\ndone\n",
     [](auto& out, auto&) {
         const UlvoVM& vm = OnlyVm(out);
         EXPECT_TRUE(vm.noRuntimeDevices);
         ASSERT_EQ(vm.runtimeDevices.size(), 1u);
         EXPECT_EQ(GetProperty(vm.runtimeDevices.front().properties, "MacKey"), "4000");
         EXPECT_EQ(GetProperty(vm.runtimeDevices.front().properties, "runtime.device.yoxv2Active"), "true");
     }},
    {"UnknownChangePropertyIsPassedOver",
     "UpdateType=modify\nObjectType=VM\nMoId=vm-1\nChangeDataStart\nName=not.a.vm.property\nOperation=a\n"
     "Value=x\nName=vmExternalId\nOperation=a\nValue=e1\nChangeDataEnd\ndone\n",
     [](auto& out, auto&) {
         const UlvoVM& vm = OnlyVm(out);
         EXPECT_EQ(GetProperty(vm.properties, "not.a.vm.property"), "");
         EXPECT_EQ(GetProperty(vm.properties, "vmExternalId"), "e1");
     }},
    {"FullNicCutShortStopsAtTheEnd",
     "UpdateType=enter\nObjectType=VM\nMoId=vm-1\nMacAddress=02:4b:7d:00:00:01\nMacKey=4000\n",
     [](auto& out, auto& parser) {
         EXPECT_TRUE(out.empty());
         EXPECT_EQ(parser.HeldBackCount(), 1u);
     }},
    {"ChangeTripleCutShort",
     "UpdateType=modify\nObjectType=VM\nMoId=vm-1\nChangeDataStart\nName=name\nOperation=a",
     [](auto& out, auto&) { EXPECT_TRUE(out.empty()); }},
    {"BlockWithoutEndLineStopsAtTheNextObject",
     "UpdateType=enter\nObjectType=VM\nMoId=vm-1\nChangeDataStart\nName=vmExternalId\nOperation=a\nValue=e1\n"
     "ObjectType=VM\nMoId=vm-2\nChangeDataStart\nName=vmExternalId\nOperation=a\nValue="
     "e2\nChangeDataEnd\ndone\n",
     [](auto& out, auto&) {
         ASSERT_EQ(out.size(), 2u);
         EXPECT_EQ(GetProperty(out.back().vm->properties, "MoId"), "vm-2");
     }},
    {"HostBlockWithManagementNicDpuAndWarnings",
     "UpdateType=enter\nObjectType=Host\nName=config.product.version\nValue=8.0\nMgmtVnicDevice=knic0\n"
     "Name=x\nOperation=add\nMgmtVnicDevice=knic9\nMgmtVnicDevice=knic8\nName=y\nNotOperation=z\n"
     "host.dpu.Id=dpu-1\nhost.dpu.firmwareversion=1\nhost.dpu.model=m\nhost.dpu.vendor=v\nhost.dpu.state="
     "UNUSED\n"
     "host.dpu.osversion=o\nhost.dpu.isprimary=True\nhost.dpu.dpualias=a\nChangeDataEnd\ndone\n",
     [](auto& out, auto&) {
         ASSERT_EQ(out.size(), 1u);
         const UlvoHost& host = *out.front().host;
         EXPECT_EQ(GetProperty(host.properties, "config.product.version"), "8.0");
         EXPECT_EQ(host.mgmtNicDevices, (std::vector<std::string>{"knic0"}));
         ASSERT_EQ(host.dpus.size(), 1u);
         EXPECT_EQ(GetProperty(host.dpus[0].properties, "host.dpu.state"), "UNUSED");
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, Grammar, ::testing::ValuesIn(kGrammar),
                         [](const ::testing::TestParamInfo<GrammarCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(InventoryParser, HeldBackVmIsReleasedAsEnterByItsExternalId) {
    SyncDataParser parser;
    OxaMsg full;
    parser.ParseFullSyncData(
        Lines("UpdateType=enter\nObjectType=VM\nMoId=vm-7\nName=early\nChangeDataEnd\ndone\n"), full);
    EXPECT_EQ(full.inventory_objects_size(), 0);
    EXPECT_EQ(parser.lineParser().HeldBackCount(), 1u);
    std::list<DcMsg> updates;
    parser.ParseUpdateSyncData(Lines("UpdateType=modify\nObjectType=VM\nMoId=vm-7\nChangeDataStart\n"
                                     "Name=vmExternalId\nOperation=a\nValue=ext-7\nChangeDataEnd\ndone\n"),
                               updates);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates.front().inventory_object().operation(), tarvex::zem::oxa::ENTER);
    EXPECT_EQ(updates.front().inventory_object().vm().entries(0).value(), "early");
    EXPECT_EQ(updates.front().inventory_object().vm().identifier().vm_entries(0).value(), "ext-7");
    EXPECT_EQ(updates.back().inventory_object().operation(), tarvex::zem::oxa::MODIFY);
    EXPECT_EQ(parser.lineParser().HeldBackCount(), 0u);
}

TEST(InventoryParser, HeldBackVmsAreDroppedWhenTheirVmLeaves) {
    InventoryLineParser parser;
    std::list<ParsedInventoryObject> out;
    for (int i = 0; i < 3; ++i) {
        parser.ParseSyncData(Lines("UpdateType=enter\nObjectType=VM\nMoId=vm-8\nChangeDataEnd\ndone\n"), out);
    }
    EXPECT_EQ(parser.HeldBackCount(), 3u);
    parser.ParseSyncData(Lines("UpdateType=leave\nObjectType=VM\nMoId=vm-8\nChangeDataEnd\ndone\n"), out);
    EXPECT_EQ(parser.HeldBackCount(), 0u);
    EXPECT_EQ(parser.CachedIdentifierCount(), 0u);
    EXPECT_TRUE(out.empty());
}

TEST(InventoryParser, LeaveForgetsTheCachedIdentifiers) {
    SyncDataParser parser;
    OxaMsg full;
    parser.ParseFullSyncData(Lines(kFullSyncVm12), full);
    std::list<DcMsg> updates;
    parser.ParseUpdateSyncData(Lines("UpdateType=leave\nObjectType=VM\nMoId=vm-12\nChangeDataEnd\ndone\n"),
                               updates);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates.front().inventory_object().operation(), tarvex::zem::oxa::LEAVE);
    EXPECT_EQ(parser.lineParser().CachedIdentifierCount(), 0u);
}

}  // namespace
}  // namespace ZemUlvoDa
