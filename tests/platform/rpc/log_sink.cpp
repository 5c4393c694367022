// Sends the RPC library's log lines of the tests to standard error (ZEM_RPC_TEST_LOG=<level>).
#include <cstdio>
#include <cstdlib>

#include "platform/runtime/log_level.h"
#include "platform/runtime/platform_log.h"

namespace {
struct StderrLog {
    StderrLog() {
        if (const char* l = std::getenv("ZEM_RPC_TEST_LOG")) {
            zem::rpc::library_log_level = std::atoi(l);
            zem::platform::SetLogSink([](int level, const char* comp, const std::string& text) {
                std::fprintf(stderr, "[%d %s] %s\n", level, comp, text.c_str());
            });
        }
    }
} install;
}  // namespace
