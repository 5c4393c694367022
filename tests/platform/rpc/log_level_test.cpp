// The RPC and network code log through the one level of their library, which starts at the
// configuration's default (INFO) until the agent sets it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/runtime/log_level.h"

namespace zem {
namespace {

TEST(RpcLibraryLogLevel, StartsAtInfo) {
    if (std::getenv("ZEM_RPC_TEST_LOG") != nullptr) GTEST_SKIP() << "level set from the environment";
    EXPECT_EQ(rpc::library_log_level, LOG_LEVEL_INFO);
    EXPECT_EQ(net::library_log_level, LOG_LEVEL_INFO);
}

}  // namespace
}  // namespace zem
