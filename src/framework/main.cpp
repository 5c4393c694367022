// zem-korvel: the host operations agent's entry point. It takes no options of its own; the
// arguments reach only the sample client.
#include <exception>

#include "framework/agent_version.h"
#include "framework/logger.h"
#include "framework/protobuf_log.h"
#include "framework/startup/run_agent.h"
#include "openvswitch/util.h"

int main(int argc, char** argv) {
    // Before anything parses a message: protobuf's own lines become records, not standard error.
    zem::RouteProtobufLog();
    // The Open vSwitch library's own CLI command "version" answers with the name and version
    // set here (before any of the library's threads exist).
    ovs_set_program_name("zem-korvel", zem::kAgentVersionText);
    ZEM_LOG(zem::LOG_LEVEL_INFO, "framework").put("ZEM Korvel start...");
    try {
        return zem::RunAgent(argc, argv);
    } catch (...) {
        zem::LogRunFailure(std::current_exception());
    }
    return 1;
}
