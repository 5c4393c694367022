// zem-korvel: the host operations agent's entry point. It takes no options of its own; the
// arguments reach only the sample client.
#include <malloc.h>

#include <exception>

#include "framework/agent_version.h"
#include "framework/logger.h"
#include "framework/protobuf_log.h"
#include "framework/startup/run_agent.h"
#include "openvswitch/util.h"

namespace {
// Above this an allocation is mapped on its own (glibc's default before it adapts).
constexpr int kMmapThreshold = 128 * 1024;
}  // namespace

int main(int argc, char** argv) {
    // Large buffers (frames of MiBs and the messages parsed from them) go back to the system
    // when freed: with a fixed mmap threshold glibc no longer raises it to the largest buffer
    // freed and serves the later ones from arenas that keep what is freed.
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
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
