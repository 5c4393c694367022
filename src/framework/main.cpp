// zem-korvel: the host operations agent's entry point. It takes no options of its own; the
// arguments reach only the sample client.
#include <exception>

#include "framework/logger.h"
#include "framework/startup/run_agent.h"

int main(int argc, char** argv) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, "framework").put("ZEM Korvel start...");
    try {
        return zem::RunAgent(argc, argv);
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, "framework").put("ZEM Korvel failed to run: %s", e.what());
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, "framework").put("ZEM Korvel failed to run with unknown exception");
    }
    return 1;
}
