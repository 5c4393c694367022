// What kind of node the agent runs on, and the host OS version, for the whole process.
// Util::LoadPlatformInfo runs once on the main thread before any other thread exists and stores
// the node-type code and the version; the stored-state predicates only read them afterwards and
// may be called from any thread. The file predicates read the node-type file at each call.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace Util {

// Node-type codes, one bit each; 0 is unknown.
enum NodeTypeCode : int {
    NODE_TYPE_UNKNOWN = 0,
    NODE_TYPE_ULVO = 1,
    NODE_TYPE_KVM = 2,
    NODE_TYPE_EDGE = 4,
    NODE_TYPE_MANAGER = 8,
    NODE_TYPE_CONTROLLER = 16,
    NODE_TYPE_PUBLIC_CLOUD_GATEWAY = 32,
    NODE_TYPE_KEYMANAGER = 64,
    NODE_TYPE_POLICY_MANAGER = 128,
    NODE_TYPE_CLOUD_SERVICE_MANAGER = 256,
    NODE_TYPE_ZEMAAS_DASHBOARD = 512,
    NODE_TYPE_HOST_PUBLIC_CLOUD = 1024,
    NODE_TYPE_BMS = 2048,
    NODE_TYPE_BMC = 4096,
    NODE_TYPE_UNIFIED_APPLIANCE = 8192,
    NODE_TYPE_GLOBAL_MANAGER = 16384,
};

constexpr const char* kNodeTypeFile = "/etc/zem_issue";
constexpr const char* kDistributionCommand = "/usr/bin/lsb_release -si";
// The distribution query's bounds: it is killed past either and counts as unknown.
constexpr std::chrono::milliseconds kDistributionTimeout{10000};
constexpr size_t kDistributionOutputBytes = 64 * 1024;

// The host OS as uname reports it; ok is false when uname failed.
struct HostOsInfo {
    bool ok = false;
    std::string sysname;
    std::string release;
};

// Where LoadPlatformInfo looks. hostOs, when set, is used instead of calling uname.
struct PlatformSources {
    std::string nodeTypePath = kNodeTypeFile;
    std::optional<HostOsInfo> hostOs;
    // The program and its arguments separated by blanks, run without a shell.
    std::string distributionCommand = kDistributionCommand;
    std::chrono::milliseconds distributionTimeout = kDistributionTimeout;
};

// Reads the node kind, the host OS version and (on Linux) the distribution, stores the code and
// the version, and logs what it found. Returns 0, or -1 when the node kind stays unknown (the
// code is then stored as 0).
int LoadPlatformInfo();
int LoadPlatformInfo(const PlatformSources& sources);

// Splits "major.minor.patch" in place (the two points become NUL characters) into version[0..2],
// which are zeroed first. Returns false when either point is missing; the ints then hold what
// was converted so far. Numbers beyond the int range are clamped.
bool ParseVersion(char* text, int version[3]);

// The node-type code that a node-type file's text gives: the first line holding "node-type: "
// names it from its twelfth character on. 0 when no line or no known name.
int ParseNodeTypeCode(const std::string& fileText);

// The first line of a node-type file's text that contains "node-type" anywhere; false when none.
bool FindNodeTypeLine(const std::string& fileText, std::string* line);

// Predicates on the stored state.
int GetNodeType();
bool IsAgentNodeType();
bool IsEdgeOrGatewayNode();
bool IsUlvo65();
bool IsUlvoAbove670();

// Predicates on the node-type file as it stands; false without the file or a node-type line.
// The last four log their answer ("True"/"False") at level 4.
bool IsHypervNode(const char* nodeTypePath = kNodeTypeFile);
bool IsHostNode(const char* nodeTypePath = kNodeTypeFile);
bool IsEdgeNode(const char* nodeTypePath = kNodeTypeFile);
bool IsUnifiedApplianceNode(const char* nodeTypePath = kNodeTypeFile);
bool IsControllerNode(const char* nodeTypePath = kNodeTypeFile);
bool IsManagerNode(const char* nodeTypePath = kNodeTypeFile);
bool IsCloudGatewayNode(const char* nodeTypePath = kNodeTypeFile);

}  // namespace Util
