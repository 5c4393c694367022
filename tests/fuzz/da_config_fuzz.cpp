// The discovery agent's configuration file (Da::LoadConfig) on arbitrary bytes: it loads or is
// refused without a crash or an escaping exception, and a loaded file leaves the acknowledgement
// time-out at 3600 s or less and the heartbeat time-out 600 s above it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/zemda/da.h"
#include "framework/logger.h"
#include "platform/runtime/manual_dispatcher.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/fuzz/fuzz_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    if (size > 65536) return 0;
    static const std::string path = zem::test_support::FuzzDir() + "/zem-da.xml";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    static zem::ManualDispatcher dispatcher;
    static zem::ManualTimerFactory timers;
    ZemUlvoDa::Da::Options options;
    options.configPath = path;
    options.watchdog = false;
    ZemUlvoDa::Da da(dispatcher, timers, ZemUlvoDa::DaComponentFactory{}, options);
    if (da.LoadConfig()) {
        if (da.ackTimeout > 3600 || da.heartbeatTimeout != 600 + da.ackTimeout) std::abort();
    }
    return 0;
}
