/*
 * Checks how the node type is found from a node-type file and the host's uname() data, what is
 * logged on the way, and how version texts are parsed. Many tests go through Load(), which builds
 * the sources, clears the capture and calls LoadPlatformInfo(). That call stores its result, and
 * GetNodeType() and the predicates without a path read it back, so they must be asked after the
 * load they are about. The predicates that take a path are tested on a file of their own, without
 * a load.
 */
#include "framework/platform_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/logger.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using zem::test_support::SyslogCapture;

using zem::test_support::TempDir;

// The texts of the records captured, without the structured-data element.
std::vector<std::string> Texts(const SyslogCapture& capture) {
    std::vector<std::string> out;
    for (const std::string& m : capture.Messages()) {
        // The first "] " ends the structured data, so a later one inside the text is kept. Adding
        // 2 skips the bracket and the blank; a record without the mark is returned whole.
        size_t end = m.find("] ");
        out.push_back(end == std::string::npos ? m : m.substr(end + 2));
    }
    return out;
}

// The leading true says that uname() worked. A default-built HostOsInfo stands for a failed call,
// as in UnameFailure.
Util::HostOsInfo Os(const char* sysname, const char* release) {
    return Util::HostOsInfo{true, sysname, release};
}

class PlatformInfoTest : public ::testing::Test {
  protected:
    // The log level is static state shared by the tests, and two of them raise it to TRACE, so it
    // is set again before each test.
    void SetUp() override { zem::Logger::logLevel = zem::LOG_LEVEL_INFO; }
    // Loads with a node-type file of `content` (no file when null) on a host of `os`.
    int Load(const char* content, const Util::HostOsInfo& os, const std::string& command = "true") {
        Util::PlatformSources sources;
        // Bounds the distribution query, so a command that hangs costs a case about half a second.
        sources.distributionTimeout = std::chrono::milliseconds(500);
        // Nothing is written under the name "none", so that path leads to no file.
        sources.nodeTypePath = content != nullptr ? dir_.Write("zem_issue", content) : dir_.Path("none");
        sources.hostOs = os;
        sources.distributionCommand = command;
        // One capture serves a whole table of cases; clearing it here makes the records read after
        // a load belong to that load alone.
        capture_.Clear();
        return Util::LoadPlatformInfo(sources);
    }

    SyslogCapture capture_;
    TempDir dir_{"platform"};
};

TEST_F(PlatformInfoTest, NodeTypeTexts) {
    struct Case {
        const char* file;
        int code;
        const char* line;
    };
    // Each known type has a bit of its own, from 1 to 16384. A file naming both manager and
    // controller gives 8192, not 8 + 16 = 24. The comparison is exact: a blank after the type, or
    // none before it, gives 0. Of two node-type lines the first counts.
    const Case cases[] = {
        {"node-type: zem-ulvo\n", 1, "Running on ULVO node, version 0.0.0."},
        {"node-type: zem-kvm\n", 2, "Running on KVM node."},
        {"node-type: zem-edge\n", 4, "Running on Edge node."},
        {"node-type: zem-manager\n", 8, "Running on Manager node."},
        {"node-type: zem-controller\n", 16, "Running on Controller node."},
        {"node-type: zem-public-cloud-gateway\n", 32, "Running on Public Cloud Gateway node."},
        {"node-type: zem-keymanager\n", 64, "Running on Keymanager node."},
        {"node-type: zem-policy-manager\n", 128, "Running on Policy manager node."},
        {"node-type: zem-cloud-service-manager\n", 256, "Running on Cloud service manager node."},
        {"node-type: zemaas-dashboard\n", 512, "Running on zemass dashboard node."},
        {"node-type: zem-host-public-cloud\n", 1024, "Running on host public cloud node."},
        {"node-type: zem-bms\n", 2048, "Running on bare metal server"},
        {"node-type: zem-bmc\n", 4096, "Running on bare metal container"},
        {"node-type: zem-manager zem-controller\n", 8192, "Running on unified appliance"},
        {"node-type: global-manager\n", 16384, "Running on global manager"},
        // The last line's newline, or its absence, does not change the comparison.
        {"# node kind\nnode-type: zem-kvm", 2, "Running on KVM node."},
        {"node-type: zem-kvm\nnode-type: zem-edge\n", 2, "Running on KVM node."},
        {"node-type: zem-kvm \n", 0, "Running on unknown node."},
        {"node-type:zem-edge\n", 0, "Running on unknown node."},
        {"node-type: \n", 0, "Running on unknown node."},
        {"other: x\n", 0, "Running on unknown node."},
        {"", 0, "Running on unknown node."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A load that finds no type returns -1 and stores 0, so the type of the case before does
        // not survive it.
        EXPECT_EQ(Load(c.file, Os("Linux", "6.1.0")), c.code != 0 ? 0 : -1);
        EXPECT_EQ(Util::GetNodeType(), c.code);
        auto texts = Texts(capture_);
        ASSERT_FALSE(texts.empty());
        // Other records may follow on a Linux host, so the first one alone is compared.
        EXPECT_EQ(texts[0], c.line);
        EXPECT_NE(capture_.Messages()[0].find("s2comp=\"framework\""), std::string::npos);
    }
}

TEST_F(PlatformInfoTest, StoredStatePredicates) {
    struct Case {
        const char* file;
        bool agent;
        bool edgeOrGateway;
    };
    // In these rows an edge or gateway node is also an agent, but not the other way round: KVM is
    // an agent and neither of the two.
    const Case cases[] = {
        {"node-type: zem-edge\n", true, true},
        {"node-type: zem-public-cloud-gateway\n", true, true},
        {"node-type: zem-kvm\n", true, false},
        {"node-type: zem-manager zem-controller\n", true, false},
        {"node-type: global-manager\n", true, false},
        {"node-type: zem-bmc\n", true, false},
        {"node-type: zem-keymanager\n", false, false},
        {"node-type: zem-policy-manager\n", false, false},
        {"node-type: zem-cloud-service-manager\n", false, false},
        {"node-type: zemaas-dashboard\n", false, false},
        {"node-type: zem-host-public-cloud\n", false, false},
        {"node-type: zem-other\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The result is not checked, because the unknown type zem-other makes the load return -1.
        // Both predicates must then be false.
        Load(c.file, Os("Linux", "6.1.0"));
        EXPECT_EQ(Util::IsAgentNodeType(), c.agent);
        EXPECT_EQ(Util::IsEdgeOrGatewayNode(), c.edgeOrGateway);
    }
}

TEST_F(PlatformInfoTest, HypervisorHostVersion) {
    struct Case {
        const char* file;
        const char* release;
        int code;
        bool above670;
        bool is65;
        std::vector<std::string> texts;
    };
    // Without a file, the system name Brakos gives type 1 and the release gives the version. The
    // bound is strict: 6.7.0 is not above 670, while 6.7.1 is. Release 6.5.9 counts as 65 despite
    // its third number.
    const std::vector<Case> cases = {
        {nullptr, "7.0.3", 1, true, false, {"Running on ULVO node, version 7.0.3."}},
        {nullptr, "6.7.0", 1, false, false, {"Running on ULVO node, version 6.7.0."}},
        {nullptr, "6.7.1", 1, true, false, {"Running on ULVO node, version 6.7.1."}},
        {nullptr, "6.5.9", 1, false, true, {"Running on ULVO node, version 6.5.9."}},
        {"node-type: zem-edge\n", "8.0.0", 4, true, false, {"Running on Edge node."}},
        {nullptr,
         "7.0",
         1,
         false,
         false,
         {"uname() failed, invalid release version 7.0", "Running on ULVO node, version 0.0.0."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        // A release that cannot be parsed does not fail the load: "7.0" lacks a third number, so
        // the version is 0.0.0, yet type 1 is found and 0 returned.
        EXPECT_EQ(Load(c.file, Os("Brakos", c.release)), 0);
        EXPECT_EQ(Util::GetNodeType(), c.code);
        // This follows the host's version and not the node type: the edge file gives type 4, but
        // release 8.0.0 still makes it true.
        EXPECT_EQ(Util::IsUlvoAbove670(), c.above670);
        EXPECT_EQ(Util::IsUlvo65(), c.is65);
        EXPECT_EQ(Texts(capture_), c.texts);
    }
}

TEST_F(PlatformInfoTest, UnameFailure) {
    // With neither a file nor uname() data nothing names the type, so the load fails. The uname()
    // record comes before the node line.
    EXPECT_EQ(Load(nullptr, Util::HostOsInfo{}), -1);
    EXPECT_EQ(Util::GetNodeType(), 0);
    EXPECT_EQ(Texts(capture_), (std::vector<std::string>{"uname() failed", "Running on unknown node."}));
    EXPECT_NE(capture_.Messages()[0].find("level=\"WARNING\""), std::string::npos);

    // A file that names the type is enough, and the same uname() failure no longer fails the load.
    EXPECT_EQ(Load("node-type: zem-kvm\n", Util::HostOsInfo{}), 0);
    EXPECT_EQ(Util::GetNodeType(), 2);
}

TEST_F(PlatformInfoTest, LinuxDistribution) {
    struct Case {
        const char* sysname;
        std::string command;
        std::vector<std::string> texts;
    };
    // The output is accepted with a newline at its end (echo) or without one (printf). A name that
    // is not known and a command that fails both give the unknown line. On a host other than Linux
    // no distribution line is logged.
    const std::vector<Case> cases = {
        {"Linux", "echo Ubuntu", {"Running on KVM node.", "running on Ubuntu..."}},
        {"Linux", "echo RedHatEnterpriseServer", {"Running on KVM node.", "running on RedHat..."}},
        {"Linux", "echo CentOS", {"Running on KVM node.", "running on CentOS..."}},
        {"Linux", "printf SUSE", {"Running on KVM node.", "running on SUSE..."}},
        {"Linux", "echo OracleServer", {"Running on KVM node.", "running on OEL..."}},
        {"Linux", "echo Debian", {"Running on KVM node.", "running on unknown os..."}},
        {"Linux", "false", {"Running on KVM node.", "running on unknown os..."}},
        {"Brakos", "echo Ubuntu", {"Running on KVM node."}},
    };
    zem::Logger::logLevel = zem::LOG_LEVEL_TRACE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(Load("node-type: zem-kvm\n", Os(c.sysname, "1.2.3"), c.command), 0);
        EXPECT_EQ(Texts(capture_), c.texts);
    }
}

// The query runs without a shell, in its own process group, within its time-out (shortened
// here) and output bound: a program that cannot start, hangs or prints without end is killed and
// the distribution is unknown.
TEST_F(PlatformInfoTest, ADistributionQueryThatCannotStartHangsOrFloodsCountsAsUnknown) {
    zem::Logger::logLevel = zem::LOG_LEVEL_TRACE;
    // In turn, a program that is not found, one that runs far past the 500 ms set in Load(), and
    // one that never stops printing.
    for (const char* command : {"no-such-program Ubuntu", "sleep 30", "yes Ubuntu"}) {
        SCOPED_TRACE(command);
        const auto begin = std::chrono::steady_clock::now();
        // The distribution has no say in the result: the node type is known, so the load still
        // returns 0.
        EXPECT_EQ(Load("node-type: zem-kvm\n", Os("Linux", "1.2.3"), command), 0);
        // 5 s lies between the time-out and the 30 s of the sleep, so a load that waited for the
        // child to end would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
        const std::vector<std::string> texts = Texts(capture_);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), "running on unknown os...");
    }
}

TEST_F(PlatformInfoTest, FilePredicates) {
    struct Case {
        const char* file;  // null: no file
        bool hyperv, host, edge, unified, controller, manager, gateway;
    };
    // Matching is looser here than in a load: "node-type:zem-edge" counts without the blank. The
    // first line containing node-type decides, so "my node-type is zem-bms" makes a host node and
    // hides the edge line after it. A global manager is a unified appliance but not a manager.
    const Case cases[] = {
        {"node-type: zem-edge\n", false, false, true, false, false, false, false},
        {"node-type:zem-edge\n", false, false, true, false, false, false, false},
        {"node-type: zem-manager zem-controller\n", false, false, false, true, true, true, false},
        {"node-type: global-manager\n", false, false, false, true, false, false, false},
        {"node-type: zem-hyperv\n", true, false, false, false, false, false, false},
        {"node-type: zem-ubuntukvm\n", false, true, false, false, false, false, false},
        {"node-type: zem-host-public-cloud\n", false, true, false, false, false, false, false},
        {"node-type: zem-public-cloud-gateway\n", false, false, false, false, false, false, true},
        {"x\nmy node-type is zem-bms\nnode-type: zem-edge\n", false, true, false, false, false, false, false},
        {"zem-edge\n", false, false, false, false, false, false, false},
        {nullptr, false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        TempDir dir("platform");
        std::string path = c.file ? dir.Write("zem_issue", c.file) : dir.Path("none");
        // Load() is not used here, so the records of the case before must be cleared by hand.
        capture_.Clear();
        EXPECT_EQ(Util::IsHypervNode(path.c_str()), c.hyperv);
        EXPECT_EQ(Util::IsHostNode(path.c_str()), c.host);
        EXPECT_EQ(Util::IsEdgeNode(path.c_str()), c.edge);
        // The three predicates above log nothing. This has to be checked before the next four,
        // which log one line each when the file has a node-type line.
        EXPECT_TRUE(capture_.Messages().empty());
        EXPECT_EQ(Util::IsUnifiedApplianceNode(path.c_str()), c.unified);
        EXPECT_EQ(Util::IsControllerNode(path.c_str()), c.controller);
        EXPECT_EQ(Util::IsManagerNode(path.c_str()), c.manager);
        EXPECT_EQ(Util::IsCloudGatewayNode(path.c_str()), c.gateway);
        // Without a file, or without a node-type line in it, the expected list stays empty.
        bool hasLine = c.file != nullptr && std::string(c.file).find("node-type") != std::string::npos;
        std::vector<std::string> expected;
        if (hasLine) {
            auto tf = [](bool b) { return std::string(b ? "True" : "False"); };
            // The order follows the four calls above; changing one order means changing the other.
            expected = {"Running on zem unified appliance: " + tf(c.unified),
                        "Running on zem controller: " + tf(c.controller),
                        "Running on zem manager: " + tf(c.manager), "Running on XOV node: " + tf(c.gateway)};
        }
        EXPECT_EQ(Texts(capture_), expected);
    }
}

TEST(ParseVersion, Texts) {
    struct Case {
        const char* text;
        bool ok;
        int v[3];
    };
    // Success means that two points were found, not that there were digits: "a.b.c" passes with
    // zeros. A number is kept once its point is seen, so "6.5" fails with 6, 0, 0 and "7" with 0,
    // 0, 0. Digits end at other characters, and numbers too large for an int stop at its limits.
    const Case cases[] = {
        {"7.0.3", true, {7, 0, 3}},   {"6.5.0-beta", true, {6, 5, 0}},
        {"1.2.3.4", true, {1, 2, 3}}, {"a.b.c", true, {0, 0, 0}},
        {"..", true, {0, 0, 0}},      {"99999999999.-99999999999.4", true, {INT_MAX, INT_MIN, 4}},
        {"6.5", false, {6, 0, 0}},    {"7", false, {0, 0, 0}},
        {"", false, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The parser writes into its text, so it gets a copy and not the literal of the table.
        std::string buf = c.text;
        // Starting from -1 shows that all three numbers are written, even when parsing fails.
        int v[3] = {-1, -1, -1};
        EXPECT_EQ(Util::ParseVersion(buf.data(), v), c.ok);
        EXPECT_EQ(std::vector<int>(v, v + 3), std::vector<int>(c.v, c.v + 3));
    }
    // The points are overwritten in place.
    char text[] = "7.0.3";
    int v[3];
    ASSERT_TRUE(Util::ParseVersion(text, v));
    // Compares bytes, since a string comparison would stop at the first null. The literal is split
    // so that "\0" and the digit 0 after it do not merge into one octal escape; its own closing
    // null makes the sixth byte.
    EXPECT_EQ(std::memcmp(text,
                          "7\0"
                          "0\0"
                          "3",
                          6),
              0);
}

}  // namespace
