// The process's memory budget as a state object: what each user gets while others hold what
// they may, and whom a release names.
#include "platform/rpc/impl/memory_budget.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zem::rpc::impl {
namespace {

constexpr size_t kMiB = 1u << 20;
constexpr long kRoot = 0, kNobody = 65534, kOther = 1001;

// A budget of 64 MiB in all, 24 MiB sure to each user, 32 MiB for kept buffers.
MemoryBudget Budget() {
    return MemoryBudget(64 * kMiB, 24 * kMiB, 32 * kMiB);
}

TEST(MemoryBudgetTest, EachUserGetsItsShareWhateverAnotherHolds) {
    struct Case {
        const char* name;
        long holder;  // holds what it may first, 15 MiB frames at a time
        long asker;   // then asks for asked
        size_t asked;
        bool granted;
    } cases[] = {
        // Another user holds the whole budget: a user holding nothing gets its frame, a large one too.
        {"root's 15 MiB frame", kNobody, kRoot, 15 * kMiB, true},
        {"a frame past the floor", kNobody, kRoot, 40 * kMiB, true},
        {"another non-root user", kNobody, kOther, 15 * kMiB, true},
        // The holder itself is at its share.
        {"the holder's next frame", kNobody, kNobody, 15 * kMiB, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBudget budget = Budget();
        uint64_t waiter = 1;
        while (budget.TryTake(c.holder, 15 * kMiB, waiter)) ++waiter;
        EXPECT_LE(budget.used(c.holder), 64 * kMiB);
        EXPECT_GE(budget.used(c.holder), 45 * kMiB);
        budget.Forget(waiter);
        EXPECT_EQ(budget.TryTake(c.asker, c.asked, 100), c.granted);
    }
}

TEST(MemoryBudgetTest, ASecondFrameOfAUserWithinItsFloorIsNotRefusedForWhatOthersHold) {
    MemoryBudget budget = Budget();
    for (uint64_t w = 1; budget.TryTake(kNobody, 15 * kMiB, w); ++w) {
    }
    ASSERT_TRUE(budget.TryTake(kRoot, 15 * kMiB, 10));
    // Root's answer is counted whatever the budget holds.
    budget.Take(kRoot, 5 * kMiB);
    EXPECT_TRUE(budget.HasRoom(kRoot, 11));
    // Past its floor while the total is held elsewhere, root waits like anyone.
    EXPECT_FALSE(budget.TryTake(kRoot, 15 * kMiB, 12));
    // Two users share: each may hold half of the total, or its floor when that is more.
    EXPECT_EQ(budget.Share(kRoot), 32 * kMiB);
    EXPECT_EQ(budget.Share(kOther), 24 * kMiB);  // three users: the floor
}

TEST(MemoryBudgetTest, AReleaseNamesEveryWaiterOnceAndTheyTakeWhatNowFits) {
    MemoryBudget budget = Budget();
    ASSERT_TRUE(budget.TryTake(kNobody, 64 * kMiB, 1));
    EXPECT_FALSE(budget.TryTake(kNobody, 15 * kMiB, 2));
    EXPECT_FALSE(budget.HasRoom(kNobody, 3));
    budget.Take(kNobody, 4 * kMiB);  // nothing freed: nobody named
    auto woken = budget.Release(kNobody, 30 * kMiB);
    std::sort(woken.begin(), woken.end());
    EXPECT_EQ(woken, (std::vector<uint64_t>{2, 3}));
    EXPECT_TRUE(budget.Release(kNobody, 1).empty());  // named once
    EXPECT_TRUE(budget.TryTake(kNobody, 15 * kMiB, 2));
    EXPECT_TRUE(budget.HasRoom(kNobody, 3));
    // A waiter that went is not named.
    EXPECT_FALSE(budget.TryTake(kNobody, 15 * kMiB, 4));
    budget.Forget(4);
    EXPECT_TRUE(budget.Release(kNobody, 1).empty());
    // Everything released: nothing counted.
    budget.Release(kNobody, budget.used(kNobody));
    EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudgetTest, KeptBuffersYieldToFramesInFlight) {
    MemoryBudget budget = Budget();
    EXPECT_TRUE(budget.TryKeep(32 * kMiB));  // at the limit of kept memory
    EXPECT_FALSE(budget.TryKeep(1));         // one byte past it
    budget.ReleaseKept(32 * kMiB);
    ASSERT_TRUE(budget.TryTake(kNobody, 50 * kMiB, 1));
    EXPECT_TRUE(budget.TryKeep(14 * kMiB));  // the total is full
    EXPECT_FALSE(budget.TryKeep(1));
    // What is kept counts against the total: a user past its floor waits for it.
    EXPECT_FALSE(budget.TryTake(kNobody, kMiB, 2));
    EXPECT_EQ(budget.ReleaseKept(14 * kMiB), (std::vector<uint64_t>{2}));
    EXPECT_TRUE(budget.TryTake(kNobody, kMiB, 2));
}

// The process's own budget has the figures its README gives.
TEST(MemoryBudgetTest, TheProcessBudgetFigures) {
    EXPECT_EQ(MemoryBudget::kTotal, 32 * kMiB);
    EXPECT_EQ(MemoryBudget::kUserFloor, 24 * kMiB);
    EXPECT_EQ(MemoryBudget::kKept, 32 * kMiB);
}

}  // namespace
}  // namespace zem::rpc::impl
