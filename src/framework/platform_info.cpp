/*
 * Works out the node kind from the node-type file and the host OS from uname, and keeps the code
 * and version in process-wide variables. LoadPlatformInfo drives this: the file text goes through
 * ParseNodeTypeCode, the release through ParseVersion, and a "Brakos" host supplies a kind when
 * the file gives none. The variables are plain ints without synchronisation, so the load must
 * finish before other threads read them. The predicates that take a path bypass this state: they
 * read the file again and search its node-type line for substrings, whereas the stored code rests
 * on exact names first.
 */
#include "framework/platform_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <google/protobuf/stubs/common.h>

#include "framework/logger.h"
#include "framework/util/argv_command.h"

namespace Util {

namespace {

// This and g_version stay zero until LoadPlatformInfo runs, so before it the node counts as
// unknown and the version tests answer false.
int g_nodeType = NODE_TYPE_UNKNOWN;
int g_version[3] = {0, 0, 0};

struct NodeKind {
    int code;
    const char* text;
};

// Exact node-type texts, in the order they are compared.
constexpr NodeKind kNodeKinds[] = {
    {NODE_TYPE_ULVO, "zem-ulvo"},
    {NODE_TYPE_KVM, "zem-kvm"},
    {NODE_TYPE_EDGE, "zem-edge"},
    {NODE_TYPE_MANAGER, "zem-manager"},
    {NODE_TYPE_CONTROLLER, "zem-controller"},
    {NODE_TYPE_PUBLIC_CLOUD_GATEWAY, "zem-public-cloud-gateway"},
    {NODE_TYPE_KEYMANAGER, "zem-keymanager"},
    {NODE_TYPE_POLICY_MANAGER, "zem-policy-manager"},
    {NODE_TYPE_CLOUD_SERVICE_MANAGER, "zem-cloud-service-manager"},
    {NODE_TYPE_ZEMAAS_DASHBOARD, "zemaas-dashboard"},
    {NODE_TYPE_HOST_PUBLIC_CLOUD, "zem-host-public-cloud"},
    {NODE_TYPE_BMS, "zem-bms"},
    {NODE_TYPE_BMC, "zem-bmc"},
    {NODE_TYPE_GLOBAL_MANAGER, "global-manager"},
};

constexpr const char* kNodeTypeKey = "node-type: ";
// Length of kNodeTypeKey without its terminator. The two must change together, since
// ParseNodeTypeCode cuts the line at this offset.
constexpr size_t kNodeTypeKeyLength = 11;

bool Contains(const std::string& s, const char* what) {
    return s.find(what) != std::string::npos;
}

// atoi without its undefined behaviour on overflow: out-of-range values are clamped.
int ToInt(const char* text) {
    errno = 0;
    long v = std::strtol(text, nullptr, 10);
    // strtol stops at the first character that is not part of the number, so "3-build" gives 3 and
    // text without digits gives 0. Its own overflow result is LONG_MAX or LONG_MIN, which these
    // tests clamp too.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

bool ReadFile(const char* path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    // An empty file still counts as read and gives "": inserting no characters only sets a fail
    // bit on ss, which is not consulted.
    ss << in.rdbuf();
    *text = ss.str();
    return true;
}

int NodeTypeFromText(const std::string& text) {
    // The whole text must be equal, so a trailing blank or carriage return is enough to miss a
    // name.
    for (const NodeKind& k : kNodeKinds) {
        if (text == k.text) return k.code;
    }
    // Reached only when no single name matched: a text naming both roles, such as "zem-manager
    // zem-controller", is the unified appliance.
    if (Contains(text, "zem-manager") && Contains(text, "zem-controller")) return NODE_TYPE_UNIFIED_APPLIANCE;
    return NODE_TYPE_UNKNOWN;
}

// Reads g_version for the ULVO line, so the version has to be stored before this is called.
void LogNodeType(int code) {
    const char* line = nullptr;
    switch (code) {
        case NODE_TYPE_ULVO:
            ZEM_LOG(zem::LOG_LEVEL_INFO, "framework")
                .put("Running on ULVO node, version %d.%d.%d.", g_version[0], g_version[1], g_version[2]);
            return;
        case NODE_TYPE_KVM:
            line = "Running on KVM node.";
            break;
        case NODE_TYPE_EDGE:
            line = "Running on Edge node.";
            break;
        case NODE_TYPE_MANAGER:
            line = "Running on Manager node.";
            break;
        case NODE_TYPE_CONTROLLER:
            line = "Running on Controller node.";
            break;
        case NODE_TYPE_PUBLIC_CLOUD_GATEWAY:
            line = "Running on Public Cloud Gateway node.";
            break;
        case NODE_TYPE_KEYMANAGER:
            line = "Running on Keymanager node.";
            break;
        case NODE_TYPE_POLICY_MANAGER:
            line = "Running on Policy manager node.";
            break;
        case NODE_TYPE_CLOUD_SERVICE_MANAGER:
            line = "Running on Cloud service manager node.";
            break;
        case NODE_TYPE_ZEMAAS_DASHBOARD:
            line = "Running on zemass dashboard node.";
            break;
        case NODE_TYPE_HOST_PUBLIC_CLOUD:
            line = "Running on host public cloud node.";
            break;
        case NODE_TYPE_BMS:
            line = "Running on bare metal server";
            break;
        case NODE_TYPE_BMC:
            line = "Running on bare metal container";
            break;
        case NODE_TYPE_UNIFIED_APPLIANCE:
            line = "Running on unified appliance";
            break;
        case NODE_TYPE_GLOBAL_MANAGER:
            line = "Running on global manager";
            break;
        default:
            line = "Running on unknown node.";
            break;
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, "framework").put("%s", line);
}

HostOsInfo QueryHostOs() {
    HostOsInfo info;
    struct utsname u;
    std::memset(&u, 0, sizeof(u));
    // On failure info keeps ok false and empty names.
    if (uname(&u) == 0) {
        info.ok = true;
        info.sysname = u.sysname;
        info.release = u.release;
    }
    return info;
}

// Runs the distribution query (its words separated by blanks, no shell) and returns its whole
// standard output ("" when it cannot run, fails, runs past the time-out or prints more than
// kDistributionOutputBytes).
std::string RunDistributionCommand(const std::string& command, std::chrono::milliseconds timeout) {
    ChildRequest request;
    std::istringstream words(command);
    for (std::string word; words >> word;) request.args.push_back(word);
    // A blank command yields no words, hence no program to start.
    if (request.args.empty()) return std::string();
    request.timeout = timeout;
    request.maxOutputBytes = kDistributionOutputBytes;
    const ChildResult result = RunChild(request);
    // Output collected before any other ending is dropped, so a partial answer does not reach
    // LogDistribution.
    return result.end == ChildEnd::Exited ? result.out : std::string();
}

void LogDistribution(const std::string& output) {
    static const struct {
        const char* name;
        const char* line;
    } kDistributions[] = {{"Ubuntu", "running on Ubuntu..."},
                          {"RedHat", "running on RedHat..."},
                          {"CentOS", "running on CentOS..."},
                          {"SUSE", "running on SUSE..."},
                          {"OracleServer", "running on OEL..."}};
    for (const auto& d : kDistributions) {
        // A substring test, first match wins: an output of "RedHatEnterprise" is logged as RedHat.
        // Empty output matches nothing and falls through to the unknown line.
        if (Contains(output, d.name)) {
            ZEM_LOG(zem::LOG_LEVEL_TRACE, "framework").put("%s", d.line);
            return;
        }
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, "framework").put("running on unknown os...");
}

// The node-type line of the file, or false without the file or the line.
bool ReadNodeTypeLine(const char* path, std::string* line) {
    std::string text;
    // The order matters: the null test keeps a null path from reaching the file stream, and *line
    // is written only when every step succeeds.
    return path != nullptr && ReadFile(path, &text) && FindNodeTypeLine(text, line);
}

}  // namespace

bool ParseVersion(char* text, int version[3]) {
    version[0] = version[1] = version[2] = 0;
    if (text == nullptr) return false;
    char* first = std::strchr(text, '.');
    if (first == nullptr) return false;
    *first = '\0';
    version[0] = ToInt(text);
    char* second = std::strchr(first + 1, '.');
    // For "6.7" this returns with version {6, 0, 0}: the 7 is not converted, because the second
    // point is looked for first.
    if (second == nullptr) return false;
    *second = '\0';
    version[1] = ToInt(first + 1);
    // The patch number runs to the end of the text, so "6.7.2-100" gives 2.
    version[2] = ToInt(second + 1);
    return true;
}

int ParseNodeTypeCode(const std::string& fileText) {
    std::istringstream in(fileText);
    std::string line;
    // getline drops the line's newline, so the last line of the file compares like the others.
    while (std::getline(in, line)) {
        if (line.find(kNodeTypeKey) == std::string::npos) continue;
        // The first line with the key decides alone, even when its name is unknown. A line with
        // nothing after the key passes "", which matches no name.
        return NodeTypeFromText(line.size() > kNodeTypeKeyLength ? line.substr(kNodeTypeKeyLength) : "");
    }
    return NODE_TYPE_UNKNOWN;
}

// Looser than ParseNodeTypeCode, which also needs the colon and blank: "node-type=zem-edge" is
// found here, but leaves the stored code unknown.
bool FindNodeTypeLine(const std::string& fileText, std::string* line) {
    std::istringstream in(fileText);
    std::string l;
    while (std::getline(in, l)) {
        if (Contains(l, "node-type")) {
            *line = l;
            return true;
        }
    }
    return false;
}

int LoadPlatformInfo() {
    return LoadPlatformInfo(PlatformSources());
}

int LoadPlatformInfo(const PlatformSources& sources) {
    // Aborts the process when the linked protobuf library does not fit the headers this was
    // compiled with, so it stands before the other work.
    GOOGLE_PROTOBUF_VERIFY_VERSION;

    std::string text;
    int code = ReadFile(sources.nodeTypePath.c_str(), &text) ? ParseNodeTypeCode(text) : NODE_TYPE_UNKNOWN;

    // Clears the result of an earlier load, which would otherwise survive on a host that gives no
    // version.
    g_version[0] = g_version[1] = g_version[2] = 0;
    HostOsInfo os = sources.hostOs ? *sources.hostOs : QueryHostOs();
    if (!os.ok) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, "framework").put("uname() failed");
        // Drops any names that came with a failed result, so neither of the OS branches below is
        // taken.
        os = HostOsInfo();
    }
    if (os.sysname == "Brakos") {
        // ParseVersion writes NULs into its buffer. Working on a copy lets the warning below print
        // the release whole.
        std::string release = os.release;
        // Parsed into a local array because a failed ParseVersion may leave some parts filled;
        // g_version then stays all zero.
        int version[3];
        if (ParseVersion(release.data(), version)) {
            std::memcpy(g_version, version, sizeof(g_version));
        } else {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, "framework")
                .put("uname() failed, invalid release version %s", os.release.c_str());
        }
        // The file has precedence: the OS name only fills in a kind that is still unknown, so such
        // a host does not end in the -1 return.
        if (code == NODE_TYPE_UNKNOWN) code = NODE_TYPE_ULVO;
    }
    g_nodeType = code;

    LogNodeType(code);
    // An unknown node returns before the distribution command would be started.
    if (code == NODE_TYPE_UNKNOWN) return -1;

    // The distribution is only logged; a failed query does not change the return value.
    if (os.sysname == "Linux")
        LogDistribution(RunDistributionCommand(sources.distributionCommand, sources.distributionTimeout));
    return 0;
}

int GetNodeType() {
    return g_nodeType;
}

// The unknown, key manager, policy manager, cloud service manager, dashboard and host public cloud
// codes give false. A new node-type code does too until it is listed here.
bool IsAgentNodeType() {
    switch (g_nodeType) {
        case NODE_TYPE_ULVO:
        case NODE_TYPE_KVM:
        case NODE_TYPE_EDGE:
        case NODE_TYPE_MANAGER:
        case NODE_TYPE_CONTROLLER:
        case NODE_TYPE_PUBLIC_CLOUD_GATEWAY:
        case NODE_TYPE_BMS:
        case NODE_TYPE_BMC:
        case NODE_TYPE_UNIFIED_APPLIANCE:
        case NODE_TYPE_GLOBAL_MANAGER:
            return true;
        default:
            return false;
    }
}

bool IsEdgeOrGatewayNode() {
    return g_nodeType == NODE_TYPE_EDGE || g_nodeType == NODE_TYPE_PUBLIC_CLOUD_GATEWAY;
}

// Looks at the version alone, not at the node kind, and ignores the patch number. The version is
// non-zero only after a "Brakos" release was parsed.
bool IsUlvo65() {
    return g_version[0] == 6 && g_version[1] == 5;
}

bool IsUlvoAbove670() {
    // Packs the version into one number: 6.7.0 gives 60700 and is not above, 6.7.1 gives 60701 and
    // is. The sum is 64 bits wide because a part clamped to INT_MAX would overflow an int when
    // multiplied.
    int64_t v = int64_t{g_version[0]} * 10000 + int64_t{g_version[1]} * 100 + g_version[2];
    return v > 60700;
}

bool IsHypervNode(const char* nodeTypePath) {
    std::string line;
    return ReadNodeTypeLine(nodeTypePath, &line) && Contains(line, "zem-hyperv");
}

bool IsHostNode(const char* nodeTypePath) {
    std::string line;
    if (!ReadNodeTypeLine(nodeTypePath, &line)) return false;
    for (const char* kind :
         {"zem-ulvo", "zem-host", "zem-kvm", "zem-bms", "zem-bmc", "zem-rhelkvm", "zem-ubuntukvm"}) {
        // Substring match, so "zem-host" also accepts a "zem-host-public-cloud" line.
        if (Contains(line, kind)) return true;
    }
    return false;
}

bool IsEdgeNode(const char* nodeTypePath) {
    std::string line;
    return ReadNodeTypeLine(nodeTypePath, &line) && Contains(line, "zem-edge");
}

bool IsUnifiedApplianceNode(const char* nodeTypePath) {
    std::string line;
    if (!ReadNodeTypeLine(nodeTypePath, &line)) return false;
    // A global manager counts as unified here, while the stored state keeps a separate code for
    // it.
    bool yes = (Contains(line, "zem-controller") && Contains(line, "zem-manager")) ||
               Contains(line, "global-manager");
    ZEM_LOG(zem::LOG_LEVEL_INFO, "framework")
        .put("Running on zem unified appliance: %s", yes ? "True" : "False");
    return yes;
}

bool IsControllerNode(const char* nodeTypePath) {
    std::string line;
    if (!ReadNodeTypeLine(nodeTypePath, &line)) return false;
    // Also true on a unified appliance, whose line names both the controller and the manager.
    // IsManagerNode behaves the same way.
    bool yes = Contains(line, "zem-controller");
    ZEM_LOG(zem::LOG_LEVEL_INFO, "framework").put("Running on zem controller: %s", yes ? "True" : "False");
    return yes;
}

bool IsManagerNode(const char* nodeTypePath) {
    std::string line;
    if (!ReadNodeTypeLine(nodeTypePath, &line)) return false;
    bool yes = Contains(line, "zem-manager");
    ZEM_LOG(zem::LOG_LEVEL_INFO, "framework").put("Running on zem manager: %s", yes ? "True" : "False");
    return yes;
}

bool IsCloudGatewayNode(const char* nodeTypePath) {
    std::string line;
    if (!ReadNodeTypeLine(nodeTypePath, &line)) return false;
    bool yes = Contains(line, "zem-public-cloud-gateway");
    ZEM_LOG(zem::LOG_LEVEL_INFO, "framework").put("Running on XOV node: %s", yes ? "True" : "False");
    return yes;
}

}  // namespace Util
