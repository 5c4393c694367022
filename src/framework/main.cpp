// zem-korvel: the host operations agent's entry point. It takes no options of its own; the
// arguments reach only the sample client.
#include <exception>

#include "framework/logger.h"
#include "framework/protobuf_log.h"
#include "framework/startup/run_agent.h"

int main(int argc, char** argv) {
    // Before anything parses a message: protobuf's own lines become records, not standard error.
    zem::RouteProtobufLog();
    ZEM_LOG(zem::LOG_LEVEL_INFO, "framework").put("ZEM Korvel start...");
    try {
        return zem::RunAgent(argc, argv);
    } catch (...) {
        zem::LogRunFailure(std::current_exception());
    }
    return 1;
}
