// The agent's XML configuration file (LoadAgentConfig) on arbitrary bytes: it loads (0) or is
// refused (-1) without a crash or an escaping exception, and a refused file applies nothing: the
// eighteen application switches keep what they held.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "framework/config/agent_config.h"
#include "framework/config/app_switches.h"
#include "framework/logger.h"
#include "framework/platform_info.h"
#include "tests/fuzz/fuzz_dir.h"

namespace {

void (*const kSwitches[])(bool*) = {
    GetSampleClientMode,
    GetVelquistAppMode,
    GetPktCapMode,
    GetLldpMode,
    GetAlarmsProviderMode,
    GetGlimraAppMode,
    GetHealthCheckMode,
    GetCtxtEngMode,
    GetEdgeIdsEvtMode,
    GetZemdaMode,
    GetSupportBundleClientMode,
    GetZemaAppMode,
    GetOvsDpdkMode,
    GetOvsDpdkCreateVif,
    GetLacpBonding,
    GetBMSConfiguratorMode,
    GetEdgesvcMode,
    GetIsK8sEnv,
};

uint32_t Switches() {
    uint32_t bits = 0;
    for (size_t i = 0; i < sizeof(kSwitches) / sizeof(kSwitches[0]); ++i) {
        bool on = false;
        kSwitches[i](&on);
        if (on) bits |= 1u << i;
    }
    return bits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    if (size > 65536) return 0;
    // The switches' node conditions need the node kind: a host, read once. A refused file is also
    // said on standard output (the start-up's message for whoever started the agent), which no log
    // level silences: once per input it would be most of the run's output, so it goes nowhere
    // (the fuzzer reports on standard error).
    static const bool platform = [] {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
        Util::PlatformSources sources;
        sources.nodeTypePath = zem::test_support::FuzzDir() + "/zem_issue";
        std::ofstream(sources.nodeTypePath) << "node-type: zem-ulvo\n";
        sources.hostOs = Util::HostOsInfo{true, "Linux", "6.1.0"};
        sources.distributionCommand = "true";
        Util::LoadPlatformInfo(sources);
        return true;
    }();
    (void)platform;
    static const std::string path = zem::test_support::FuzzDir() + "/zem-korvel.xml";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    ResetAppSwitchesToDefaults();
    const uint32_t before = Switches();
    const int rc = zem::LoadAgentConfig(path);
    if (rc != 0 && rc != -1) std::abort();
    if (rc == -1 && Switches() != before) std::abort();
    // What the file set stays out of the next input's run.
    zem::Logger::SetOutputToConsole(false);
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    return 0;
}
