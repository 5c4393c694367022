// The node identity from its files, the transport-node uuid and the DPU list.
#include "app/alarmsprovider/node_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unordered_map>

#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

using zem::test_support::DebugLogCapture;
using zem::test_support::TempDir;

TEST(NodeIdentityTest, ExtractQuotedValueCases) {
    struct Case {
        std::string line, value;
    } cases[] = {
        {"      \"Id\": \"dpu-1\",", "dpu-1"},
        {"  \"Transport Address\": \"10.0.0.2\"", "10.0.0.2\""},  // no comma: to the end, with its quote
        {"\"Device Alias\": \"pnic-dpu0\",", "pnic-dpu0"},
        {"\"Id\":", ""},      // ends at its colon
        {"\"Id\": ", ""},     // too short for a value
        {"\"Id\": \",", ""},  // comma before the value
        {"no colon here", ""},
        {"a,b: \"x\"", ""},  // the first comma comes before the colon
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(NodeIdentity::ExtractQuotedValue(c.line), c.value) << c.line;
}

TEST(NodeIdentityTest, DpuListPairsIdAddressAndAliasInAnyOrder) {
    TempDir dir("alarms");
    const std::string list =
        dir.Write("dpus.json",
                  "[\n {\n  \"Id\": \"dpu-a\",\n  \"Device Alias\": \"alias-a\",\n"
                  "  \"Transport Address\": \"10.0.0.1\",\n },\n {\n  \"Transport Address\": "
                  "\"10.0.0.2\",\n  \"Id\": \"dpu-b\",\n  \"Device Alias\": \"alias-b\",\n }\n]\n");
    NodeIdentity::Sources sources;
    sources.nodeTypeFile = dir.Path("none");
    sources.dpuListCommand = "cat " + list;
    sources.tnUuid = [] { return std::string(); };
    NodeIdentity identity(sources);
    EXPECT_EQ(identity.GetSnicUuid("10.0.0.1"), "dpu-a");
    EXPECT_EQ(identity.GetSnicAlias("10.0.0.1"), "alias-a");
    EXPECT_EQ(identity.GetSnicUuid("10.0.0.2"), "dpu-b");
    EXPECT_EQ(identity.GetSnicAlias("10.0.0.2"), "alias-b");
    EXPECT_EQ(identity.GetSnicUuid("10.0.0.3"), "");
}

// The listing's parser alone: an entry takes the latest line of each kind (a later "Id" replaces
// an earlier one), lines of other kinds are passed over, and an entry without its alias is left.
TEST(NodeIdentityTest, TheDpuListParserTakesOnlyCompleteEntries) {
    const NodeIdentity::SmartNicMap map = NodeIdentity::ParseSmartNicList(
        "  \"Id\": \"dpu-x\",\n  \"Transport Address\": \"10.0.0.9\",\n  \"Model\": \"m\",\n"
        "  \"Id\": \"dpu-c\",\n  \"Device Alias\": \"alias-c\",\n"
        "  \"Transport Address\": \"10.0.0.5\",\n  \"Id\": \"dpu-d\",\n");
    const std::unordered_map<std::string, std::string> uuids = {{"10.0.0.9", "dpu-c"}};
    const std::unordered_map<std::string, std::string> aliases = {{"10.0.0.9", "alias-c"}};
    EXPECT_EQ(map.uuids, uuids);
    EXPECT_EQ(map.aliases, aliases);
}

// A listing that prints its DPUs and then hangs (ignoring SIGTERM) holds the constructor only
// for the listing's time-out; what it printed is used.
TEST(NodeIdentityTest, AStalledDpuListingIsBounded) {
    TempDir dir("alarms");
    const std::string list = dir.Write("dpus.json",
                                       "[\n {\n  \"Id\": \"dpu-a\",\n  \"Device Alias\": \"alias-a\",\n"
                                       "  \"Transport Address\": \"10.0.0.1\",\n }\n]\n");
    NodeIdentity::Sources sources;
    sources.nodeTypeFile = dir.Path("none");
    sources.dpuListCommand = "cat " + list + "; trap '' TERM; sleep 60";
    sources.tnUuid = [] { return std::string(); };
    const auto begin = std::chrono::steady_clock::now();
    NodeIdentity identity(sources);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(9));
    EXPECT_EQ(identity.GetSnicUuid("10.0.0.1"), "dpu-a");
}

TEST(NodeIdentityTest, AHostTakesTheProxyUuidAndFallsBackToTheHostConfiguration) {
    DebugLogCapture capture;
    TempDir dir("alarms");
    std::string tn;
    NodeIdentity::Sources sources;
    sources.nodeTypeFile = dir.Write("zem_issue", "node-type: zem-ulvo\n");
    sources.hostConfigFile = dir.Write(
        "host-cfg.xml", "<config>\n  <uuid>  aaaaaaaa-0000-4000-8000-000000000001 </uuid>\n</config>\n");
    sources.dpuListCommand = "true";
    sources.tnUuid = [&tn] { return tn; };
    NodeIdentity identity(sources);
    EXPECT_FALSE(identity.RunsOnManager());
    EXPECT_EQ(identity.GetNodeUuid(true), "aaaaaaaa-0000-4000-8000-000000000001");
    tn = "bbbbbbbb-0000-4000-8000-000000000002";
    EXPECT_EQ(identity.GetNodeUuid(true), tn);
    EXPECT_EQ(identity.GetEndpointId(), tn);
    EXPECT_EQ(capture.Count("Node-uuid changes from aaaaaaaa-0000-4000-8000-000000000001 to " + tn), 1u);

    dir.Write("host-cfg.xml", "<config><uuid></uuid></config>");
    tn.clear();
    EXPECT_EQ(identity.GetNodeUuid(true), "");
    EXPECT_EQ(capture.Count("Could not read node uuid. Empty uuid in config."), 1u);
}

TEST(NodeIdentityTest, AManagerReadsTheSerialNumberAndTheProxyHubUuid) {
    TempDir dir("alarms");
    NodeIdentity::Sources sources;
    sources.nodeTypeFile = dir.Write("zem_issue", "version: 4\nnode-type: global-manager\n");
    sources.serialNumberFile = dir.Write("serial_number", "no equals sign\n");
    sources.proxyHubPublicConfigFile = dir.Path("public.json");
    sources.dpuListCommand = "true";
    NodeIdentity identity(sources);
    EXPECT_TRUE(identity.RunsOnManager());
    EXPECT_EQ(identity.GetNodeUuid(true), "");
    dir.Write("serial_number", "serial=cccccccc-0000-4000-8000-00000000000c=x\nsecond=line\n");
    EXPECT_EQ(identity.GetNodeUuid(true), "cccccccc-0000-4000-8000-00000000000c=x");
    dir.Write("serial_number", "serial=other\n");
    EXPECT_EQ(identity.GetNodeUuid(true), "cccccccc-0000-4000-8000-00000000000c=x");  // read once
    EXPECT_EQ(identity.GetEndpointId(), "");
    dir.Write("public.json", "{\"uuid\": \"dddddddd-0000-4000-8000-00000000000d\"}");
    EXPECT_EQ(identity.GetEndpointId(), "dddddddd-0000-4000-8000-00000000000d");
}

}  // namespace
}  // namespace zem::Korvel
