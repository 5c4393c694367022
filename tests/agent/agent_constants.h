// The whole-agent tests' shared names: the agent and the script that starts it in a sandbox,
// the paths the agent uses inside the sandbox, and the names the tests look for on its wire and
// in its log. Header-only; a test brings them in with `using namespace zem::agent_tests;`.
#pragma once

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
// The agent's log line once its bring-up has finished.
inline constexpr const char* kBringUpDone = "No remote proxies. Starting TNProxyClient";

}  // namespace zem::agent_tests
