// The whole-agent tests' shared names: the agent and the script that starts it in a sandbox,
// the paths the agent uses inside the sandbox, and the names the tests look for on its wire and
// in its log. Header-only; a test brings them in with `using namespace zem::agent_tests;`.
#pragma once

#include <string>
#include <vector>

namespace zem::agent_tests {

inline constexpr const char* kAgent = ZEM_BINARY_DIR "/src/framework/zem-korvel";
inline constexpr const char* kSandbox = ZEM_SOURCE_DIR "/hostsim/run/sandbox";

// Inside the sandbox.
inline constexpr const char* kCliSocket = "/var/run/tarvex/zem-korvel/korvel-cli";
inline constexpr const char* kLibexec = "/opt/tarvex/zem-korvel/libexec";
// The simulated host's model, which the host tools read (ZEM_HOST_MODEL).
inline constexpr const char* kHostModel = "/etc/tarvex/hostsim/host-model.json";

// The agent's configuration with log level 5.
inline constexpr const char* kLevel5Config =
    "<config><korvel><log><level>5</level></log></korvel></config>\n";
// The host service of the switching vertical.
inline constexpr const char* kL2HostService = "tarvex.zem.messaging.L2HostService";
// The host-switch configuration's message type, and the transport node and host it names.
inline constexpr const char* kHostConfig = "com.tarvex.zem.switching.HostConfigMsg";
inline constexpr const char* kTn = "be5a4b7e-bd6c-4a5f-9e4c-5b6a7f8e9da4";
inline constexpr const char* kHostUuid = "4c2d8e1f-7a3b-4b5c-8d9e-0f1a2b3c4d5e";
// Inside the sandbox: what the simulated switch helper answers.
inline constexpr const char* kLumoState = "/etc/tarvex/zem-korvel/zemaLumo-state.json";
// The agent's log line once its bring-up has finished.
inline constexpr const char* kBringUpDone = "No remote proxies. Starting TNProxyClient";

// A host node's take-down lines, in their order.
inline const std::vector<std::string> kHostTakeDown = {
    "ShutdownPipe stopped",
    "VekClient stopped",
    "alarmsProvider(enabled) stopped",
    "sbundleClient(enabled) stopped",
    "olk_service stopped",
    "cliServer stopped",
    "pktcap(enabled) stopped",
    "lldp(enabled) stopped",
    "healthcheck(enabled) stopped",
    "glimraApp(enabled) stopped",
    "velquistApp(enabled) stopped",
    "LumoClient stopped",
    "ctxtEng(enabled) stopped",
    "ipRepComm stopped",
    "zema stopped",
    "zemdaApp stopped",
    "frameWork stopped",
    "hviaClient stopped",
    "ZEM korvel stopped",
};

}  // namespace zem::agent_tests
