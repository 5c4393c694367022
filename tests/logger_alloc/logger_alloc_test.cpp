// A written log record allocates nothing once the thread's buffers have grown. The binary
// counts allocations by replacing the global operator new, which is why it is one of its own.
#include <gtest/gtest.h>

#include <cstring>

#include "framework/logger.h"
#include "tests/fixtures/allocation_count.h"

namespace {

// The last record handed to syslog, copied into a fixed buffer (a capture that stores
// strings would allocate itself).
char g_last[256];

void Keep(int, const char* message) {
    std::strncpy(g_last, message, sizeof(g_last) - 1);
}

}  // namespace

namespace zem {
namespace {

TEST(LoggerAllocation, AWrittenRecordAllocatesNothing) {
    Logger::SyslogFunction previous = Logger::SetSyslogFunction(&Keep);
    int savedLevel = Logger::logLevel;
    Logger::logLevel = LOG_LEVEL_INFO;
    auto lines = [](int n) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS00001").c_str())
            .put("value %d of %s", n, "something with a text longer than a short string");
        ZEM_LOG(LOG_LEVEL_WARNING, "zema").entid("ulvo-7").tag("mode:on").put("port knic%d\nup", n);
        ZEM_LIB_LOG(LOG_LEVEL_INFO, LOG_LEVEL_INFO, "zem-rpc").put("channel %d", n);
    };
    lines(100000);  // the thread's buffers (for longer texts than below) and heads are built here
    long before = test_support::ThreadAllocations();
    for (int n = 1; n <= 100; ++n) lines(n);
    long allocations = test_support::ThreadAllocations() - before;
    Logger::logLevel = savedLevel;
    Logger::SetSyslogFunction(previous);
    EXPECT_EQ(allocations, 0);
    EXPECT_NE(std::strstr(g_last, "s2comp=\"zem-rpc\""), nullptr) << g_last;
    EXPECT_NE(std::strstr(g_last, "] channel 100"), nullptr) << g_last;
}

}  // namespace
}  // namespace zem
