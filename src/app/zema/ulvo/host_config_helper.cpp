#include "app/zema/ulvo/host_config_helper.h"

#include "app/zema/ulvo/lumo_handler.h"

namespace zem::zema {

int InvokeHelperCommand(const std::string& command, const std::string& expected, std::string& reply) {
    LumoHandler* lumo = LumoHandler::GetInstance();
    if (lumo == nullptr) {
        reply = kHelperUnavailable;
        return -1;
    }
    return lumo->InvokeCommand(command, expected, reply);
}

uint32_t InvokeHelperRpc(uint32_t code, const std::string& data, std::string& reply) {
    LumoHandler* lumo = LumoHandler::GetInstance();
    if (lumo == nullptr) {
        reply = kHelperUnavailable;
        return kLumoLocalFailure;
    }
    return lumo->InvokeRPC(code, data.data(), static_cast<uint32_t>(data.size()), reply);
}

}  // namespace zem::zema
