// The host-configuration steps' calls of the management-API helper: LumoHandler's command and
// RPC, with the failure text of a helper link that is not made yet.
#pragma once

#include <cstdint>
#include <string>

namespace zem::zema {

inline constexpr const char* kHelperUnavailable = "ZEMA Lumo not available";

// LumoHandler::InvokeCommand; -1 with kHelperUnavailable when there is no helper link.
int InvokeHelperCommand(const std::string& command, const std::string& expected, std::string& reply);
// LumoHandler::InvokeRPC with the bytes of `data`; kLumoLocalFailure without a helper link.
uint32_t InvokeHelperRpc(uint32_t code, const std::string& data, std::string& reply);

}  // namespace zem::zema
