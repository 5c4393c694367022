#include "app/zema/ulvo/host_config_helper.h"

#include "app/zema/ulvo/lumo_handler.h"

namespace zem::zema {

int InvokeHelperCommand(const std::string& command, const std::string& expected, std::string& reply) {
    if (expected.empty()) return InvokeHelperCommand(command, reply);
    LumoHandler* lumo = LumoHandler::GetInstance();
    if (lumo == nullptr) {
        reply = "LumoHandler not initialized";
        return -1;
    }
    return lumo->InvokeCommand(command, expected, reply);
}

}  // namespace zem::zema
