// Delay sequences of every RetryPolicy form in use.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/runtime/retry_policy.h"

namespace zem {
namespace {

// One policy and the delays expected from it; -1 in the list means no attempt is left.
struct Case {
    const char* name;
    RetryPolicy policy;
    std::vector<int64_t> delays;  // what NextDelay returns, in order
};

TEST(RetryPolicy, DelaySequences) {
    // Each delay is the previous one times the multiplier, cut to the maximum: 1000, 2000, 4000,
    // then 8000 becomes 5000. With three attempts, 100, 300 and 900 are followed by -1. A maximum
    // below the initial delay does not shorten it (2000 stays 2000), and a negative initial delay
    // becomes 0.
    const Case cases[] = {
        {"no retry (1, 1, 1.0, 0)", RetryPolicy(1, 1, 1.0, 0), {-1, -1}},
        {"stub map (1000, 5000, 2.0, all bits)",
         RetryPolicy(1000, 5000, 2.0, 4294967295LL),
         {1000, 2000, 4000, 5000, 5000, 5000}},
        {"zira stub map (1000, 10000, 2.0, UINT32_MAX)",
         RetryPolicy(1000, 10000, 2.0, UINT32_MAX),
         {1000, 2000, 4000, 8000, 10000, 10000}},
        {"unlimited -1", RetryPolicy(1000, 4000, 2.0, -1), {1000, 2000, 4000, 4000, 4000}},
        {"app-init (10000, 30000, 2.0, 0xFFFFFFFF)",
         RetryPolicy(10000, 30000, 2.0, 0xFFFFFFFF),
         {10000, 20000, 30000, 30000}},
        {"reset timer (625, 60000, 2.0)",
         RetryPolicy(625, 60000, 2.0, -1),
         {625, 1250, 2500, 5000, 10000, 20000, 40000, 60000, 60000}},
        {"three attempts", RetryPolicy(100, 1000, 3.0, 3), {100, 300, 900, -1, -1}},
        {"one-argument form", RetryPolicy(5000), {5000, 5000, 5000, 5000}},
        {"default", RetryPolicy(), {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
        {"max below initial", RetryPolicy(2000, 500, 2.0, 2), {2000, 2000, -1}},
        {"negative initial, shrinking multiplier", RetryPolicy(-5, 10, 0.5, 2), {0, 0, -1}},
        {"huge multiplier does not overflow",
         RetryPolicy(1, INT64_MAX, 1e300, 3),
         {1, INT64_MAX, INT64_MAX, -1}},
    };
    for (const Case& c : cases) {
        // NextDelay advances the policy's position, so it needs a copy of the const case.
        RetryPolicy p = c.policy;
        std::vector<int64_t> got;
        // The expected list sets the number of calls, which also bounds the policies that never
        // run out.
        for (size_t i = 0; i < c.delays.size(); ++i) got.push_back(p.NextDelay());
        EXPECT_EQ(got, c.delays) << c.name;
    }
}

TEST(RetryPolicy, ResetStartsOverAndCopiesAreIndependent) {
    RetryPolicy p(1000, 5000, 2.0, 2);
    EXPECT_EQ(p.NextDelay(), 1000);
    // Taken after one of two delays, so the copy has exactly one left, whatever the original does
    // next.
    RetryPolicy copy = p;
    EXPECT_EQ(p.NextDelay(), 2000);
    EXPECT_EQ(p.NextDelay(), -1);
    EXPECT_EQ(copy.NextDelay(), 2000);  // the copy kept its own position
    p.Reset();
    EXPECT_EQ(p.NextDelay(), 1000);
    EXPECT_EQ(p.NextDelay(), 2000);
    EXPECT_EQ(p.NextDelay(), -1);
    EXPECT_FALSE(p.unlimited());
    // The 32-bit all-ones value counts as no limit, just like -1 in the sequences above.
    EXPECT_TRUE(RetryPolicy(1, 2, 2.0, 0xFFFFFFFF).unlimited());
}

}  // namespace
}  // namespace zem
