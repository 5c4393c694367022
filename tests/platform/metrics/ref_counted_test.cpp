/*
 * Checks that an intrusively counted object is deleted once, when its last reference goes, and
 * that a copied object does not inherit the count. The destructor adds to an atomic outside the
 * object, so the tests can observe a deletion after the memory is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <thread>
#include <vector>

#include "platform/metrics/ref_counted.h"

namespace zem {
namespace {

class ICounted : public IRefCountable {
  public:
    virtual int Value() const = 0;
};

class Counted : public RefCounted<Counted, ICounted> {
  public:
    explicit Counted(std::atomic<int>* deaths) : deaths_(deaths) {}
    ~Counted() override { deaths_->fetch_add(1); }
    int Value() const override { return 7; }

  private:
    std::atomic<int>* deaths_;
};

TEST(RefCounted, LastReleaseDeletesOnce) {
    std::atomic<int> deaths{0};
    Counted* raw = new Counted(&deaths);
    EXPECT_EQ(raw->RefCount(), 0u);
    {
        boost::intrusive_ptr<Counted> owner(raw);
        EXPECT_EQ(raw->RefCount(), 1u);
        // A pointer to the interface counts on the same object, so the count goes to 2.
        boost::intrusive_ptr<ICounted> viaInterface(raw);
        EXPECT_EQ(raw->RefCount(), 2u);
        EXPECT_EQ(viaInterface->Value(), 7);

        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            // Capturing owner by value gives each thread its own reference. Those are gone after
            // the joins, leaving owner and viaInterface, hence 2.
            threads.emplace_back([owner] {
                for (int n = 0; n < 10000; ++n) {
                    boost::intrusive_ptr<Counted> copy = owner;
                    ASSERT_EQ(copy->Value(), 7);
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(raw->RefCount(), 2u);
        EXPECT_EQ(deaths.load(), 0);
    }
    EXPECT_EQ(deaths.load(), 1);
}

TEST(RefCounted, CopyStartsWithoutReferences) {
    std::atomic<int> deaths{0};
    boost::intrusive_ptr<Counted> a(new Counted(&deaths));
    Counted* copy = new Counted(*a);
    EXPECT_EQ(copy->RefCount(), 0u);
    // Both objects report to the same deaths counter, so the single death after b.reset() is the
    // copy's, while a keeps its one reference.
    boost::intrusive_ptr<Counted> b(copy);
    b.reset();
    EXPECT_EQ(deaths.load(), 1);
    EXPECT_EQ(a->RefCount(), 1u);
}

}  // namespace
}  // namespace zem
