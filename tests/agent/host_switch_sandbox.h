// The host-switch agent's whole-agent tests: a sandbox on a regular host (node type zem-ulvo,
// log level 5) once the sandbox is usable and every peer its host script needs is built.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/agent/agent_constants.h"
#include "tests/fixtures/agent_sandbox.h"

namespace zem::test_support {

// Null, with the reason in `why`, when the test cannot run here.
inline std::unique_ptr<AgentSandbox> MakeHostSwitchSandbox(std::string* why) {
    const std::string agent = agent_tests::kAgent;
    const std::string script = agent_tests::kSandbox;
    if (!AgentSandbox::Usable(agent, script, why)) return nullptr;
    for (const char* peer :
         {"/hostsim/tnproxy/zem-tnproxy-sim", "/hostsim/mp/zem-mp-sim", "/hostsim/tarndb/zem-tarndb-sim",
          "/hostsim/mqd/zem-mqd", "/hostsim/trevd/zem-trevd-sim", "/lib/lorx/liblorxPublic.so"}) {
        if (access((std::string(ZEM_BINARY_DIR) + peer).c_str(), R_OK) != 0) {
            *why = std::string(peer) + " not built";
            return nullptr;
        }
    }
    auto sandbox = std::make_unique<AgentSandbox>(agent, script);
    sandbox->WriteNodeType("node-type: zem-ulvo\n");
    sandbox->WriteConfig(agent_tests::kLevel5Config);
    return sandbox;
}

// The helper's answers on a host without the stateless-host flags ("commands" items).
inline constexpr const char* kPlainHostHelperCommands =
    "\"IsZemInstallStatusSet\": \"no\", \"IsZemInstallStatusOpaqueSwitchSet\": \"no\","
    " \"IsZemDvsConfigRequiredSet\": \"no\", \"GetSecurityEnabledDvsIds\": \"ok|\"";

// Writes the management-API helper's state file of a host whose stateless-host flags are not
// set, with `extra` (JSON members, each followed by a comma) before its commands.

inline void WriteHelperStateOfAPlainHost(AgentSandbox& sandbox, const std::string& extra = std::string()) {
    std::error_code ec;
    std::filesystem::create_directories(sandbox.Outside("/etc/tarvex/zem-korvel"), ec);
    std::ofstream(sandbox.Outside("/etc/tarvex/zem-korvel/zemaLumo-state.json"))
        << "{" << extra << "\"commands\": {" << kPlainHostHelperCommands << "}}\n";
}

}  // namespace zem::test_support
