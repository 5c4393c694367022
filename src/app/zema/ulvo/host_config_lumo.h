// The helper-script calls of the host-configuration apply: LumoHandler's command and RPC, or the
// link's own failure answer when the helper link was never created. Internal to ulvo/.
#pragma once

#include <cstdint>
#include <string>

#include "app/zema/ulvo/lumo_handler.h"

namespace zem::zema {

inline constexpr const char* kLumoNotInitialized = "LumoHandler not initialized";

// 0 when the reply equals `expected` (any reply when empty), else -1; `reply` always filled.
inline int InvokeLumoCommand(const std::string& command, const std::string& expected, std::string& reply) {
    LumoHandler* lumo = LumoHandler::GetInstance();
    if (lumo == nullptr) {
        reply = kLumoNotInitialized;
        return -1;
    }
    return lumo->InvokeCommand(command, expected, reply);
}

// The helper's result code; kLumoLocalFailure when the call did not reach it.
inline uint32_t InvokeLumoRpc(uint32_t code, const std::string& data, std::string& reply) {
    LumoHandler* lumo = LumoHandler::GetInstance();
    if (lumo == nullptr) {
        reply = kLumoNotInitialized;
        return kLumoLocalFailure;
    }
    return lumo->InvokeRPC(code, data.data(), static_cast<uint32_t>(data.size()), reply);
}

}  // namespace zem::zema
