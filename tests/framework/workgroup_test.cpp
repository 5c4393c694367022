#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/logger.h"
#include "framework/workgroup/framework_work_group.h"
#include "framework/workgroup/work_group.h"
#include "platform/runtime/asio_zem_provider.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem {
namespace {

using test_support::Eventually;

constexpr auto kWait = std::chrono::seconds(20);

// A one-way gate that threads wait on; waits are bounded so a fault fails the
// test instead of hanging it.
class Gate {
  public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kWait, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

class FunctionItem : public WorkItem {
  public:
    explicit FunctionItem(std::function<void()> fn) : fn_(std::move(fn)) {}
    void Run() override { fn_(); }

  private:
    std::function<void()> fn_;
};

std::shared_ptr<WorkItem> Item(std::function<void()> fn) {
    return std::make_shared<FunctionItem>(std::move(fn));
}

// A reference-counted object whose member function runs as a work item.
class Job : public RefCounted<Job, IRefCountable> {
  public:
    Job(std::atomic<int>* runs, std::atomic<int>* deaths) : runs_(runs), deaths_(deaths) {}
    ~Job() override { deaths_->fetch_add(1); }
    void Work() { runs_->fetch_add(1); }

  private:
    std::atomic<int>* runs_;
    std::atomic<int>* deaths_;
};

TEST(WorkGroup, OneWorkerRunsItemsInPostOrder) {
    metrics::MetricRegistry registry;
    boost::intrusive_ptr<WorkGroup> group(new WorkGroup("fifo", registry, -1));
    std::mutex m;
    std::vector<int> order;
    group->Start(1);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(group->Post(Item([&, i] {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(i);
        })));
    }
    group->Stop();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkGroup, SeveralWorkersRunItemsInParallel) {
    metrics::MetricRegistry registry;
    constexpr int kThreads = 4;
    boost::intrusive_ptr<WorkGroup> group(new WorkGroup("parallel", registry, -1));
    group->Start(kThreads);
    EXPECT_EQ(group->GetThreadCount(), kThreads);
    std::atomic<int> running{0};
    std::atomic<int> sawAll{0};
    Gate release;
    for (int i = 0; i < kThreads; ++i) {
        group->Post(Item([&] {
            running.fetch_add(1);
            if (Eventually([&] { return running.load() == kThreads; }, kWait)) sawAll.fetch_add(1);
            release.Wait();
        }));
    }
    EXPECT_TRUE(Eventually([&] { return sawAll.load() == kThreads; }, kWait));
    release.Open();
    group->Stop();
    EXPECT_EQ(sawAll.load(), kThreads);
}

TEST(WorkGroup, StopRunsEverythingQueuedFirst) {
    metrics::MetricRegistry registry;
    boost::intrusive_ptr<WorkGroup> group(new WorkGroup("drain", registry, -1));
    group->Start(1);
    Gate blocker;
    std::atomic<int> ran{0};
    std::atomic<bool> blocking{false};
    group->Post(Item([&] {
        blocking.store(true);
        blocker.Wait();
    }));
    ASSERT_TRUE(Eventually([&] { return blocking.load(); }, kWait));
    for (int i = 0; i < 10; ++i) group->Post(Item([&] { ran.fetch_add(1); }));
    EXPECT_EQ(group->GetQueueLength(), 10u);

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        group->Stop();
        stopped.store(true);
    });
    ASSERT_TRUE(Eventually([&] { return !group->IsRunning(); }, kWait));
    EXPECT_FALSE(stopped.load());
    blocker.Open();
    stopper.join();
    EXPECT_EQ(ran.load(), 10);
    EXPECT_EQ(group->GetQueueLength(), 0u);
}

TEST(WorkGroup, BoundedQueueRefusesWhenFull) {
    struct Case {
        int maxLength;
        int accepted;  // of 5 posts to a group that has not started
    };
    const Case cases[] = {{-1, 5}, {0, 0}, {1, 1}, {2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxLength);
        metrics::MetricRegistry registry;
        boost::intrusive_ptr<WorkGroup> group(new WorkGroup("bounded", registry, c.maxLength));
        int accepted = 0;
        for (int i = 0; i < 5; ++i) accepted += group->Post(Item([] {})) ? 1 : 0;
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(group->IsFull(), c.maxLength != -1);
        EXPECT_EQ(group->GetQueueLength(), static_cast<size_t>(c.accepted));
        // A refused post changes no metric.
        metrics::Metric<metrics::UnitCounter> length(registry, WorkGroup::kQueueLength);
        EXPECT_EQ(length->snapshot(true).value, static_cast<uint64_t>(c.accepted));
    }
    EXPECT_FALSE(WorkGroup("null", *std::make_unique<metrics::MetricRegistry>(), -1).Post(nullptr));
}

TEST(WorkGroup, BoundedQueueAcceptsAgainOnceAnItemIsTaken) {
    metrics::MetricRegistry registry;
    boost::intrusive_ptr<WorkGroup> group(new WorkGroup("bounded", registry, 2));
    group->Start(1);
    Gate blocker;
    std::atomic<bool> blocking{false};
    std::atomic<int> ran{0};
    ASSERT_TRUE(group->Post(Item([&] {
        blocking.store(true);
        blocker.Wait();
    })));
    ASSERT_TRUE(Eventually([&] { return blocking.load(); }, kWait));
    EXPECT_TRUE(group->Post(Item([&] { ran.fetch_add(1); })));
    EXPECT_TRUE(group->Post(Item([&] { ran.fetch_add(1); })));
    EXPECT_FALSE(group->Post(Item([&] { ran.fetch_add(100); })));
    blocker.Open();
    ASSERT_TRUE(Eventually([&] { return !group->IsFull(); }, kWait));
    EXPECT_TRUE(group->Post(Item([&] { ran.fetch_add(1); })));
    group->Stop();
    EXPECT_EQ(ran.load(), 3);
}

TEST(WorkGroup, ItemPostedAfterTheWorkersEndedIsNeverRun) {
    metrics::MetricRegistry registry;
    std::atomic<int> runs{0};
    std::atomic<int> deaths{0};
    {
        boost::intrusive_ptr<WorkGroup> group(new WorkGroup("late", registry, -1));
        group->Start(2);
        group->Stop();
        boost::intrusive_ptr<Job> job(new Job(&runs, &deaths));
        EXPECT_TRUE(group->Post(std::make_shared<WorkItemImpl<Job>>(job, &Job::Work)));
        job.reset();
        EXPECT_EQ(deaths.load(), 0);  // the queued item keeps the job alive
        EXPECT_EQ(group->GetQueueLength(), 1u);
    }
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(deaths.load(), 1);
}

TEST(WorkGroup, WorkItemKeepsItsObjectAlive) {
    metrics::MetricRegistry registry;
    std::atomic<int> runs{0};
    std::atomic<int> deaths{0};
    boost::intrusive_ptr<WorkGroup> group(new WorkGroup("refs", registry, -1));
    Job* raw = new Job(&runs, &deaths);
    boost::intrusive_ptr<Job> job(raw);
    auto item = MakeWorkItem(raw, &Job::Work);
    EXPECT_EQ(raw->RefCount(), 2u);
    auto other = std::make_shared<WorkItemImpl<Job>>(&Job::Work, job);
    EXPECT_EQ(raw->RefCount(), 3u);
    EXPECT_EQ(other->object(), raw);
    other.reset();
    EXPECT_EQ(raw->RefCount(), 2u);

    group->Post(item);
    item.reset();
    job.reset();
    EXPECT_EQ(deaths.load(), 0);
    group->Start(1);
    group->Stop();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(deaths.load(), 1);
}

TEST(WorkGroup, ExceptionLeavingRunIsLoggedAndTheWorkerCarriesOn) {
    test_support::SyslogCapture capture;
    capture.AtLevel(LOG_LEVEL_INFO);
    metrics::MetricRegistry registry;
    boost::intrusive_ptr<WorkGroup> group(new WorkGroup("throws", registry, -1));
    group->Start(1);
    std::atomic<int> after{0};
    group->Post(Item([] { throw std::runtime_error("boom"); }));
    group->Post(Item([] { throw 42; }));
    group->Post(Item([&] { after.fetch_add(1); }));
    group->Stop();
    EXPECT_EQ(after.load(), 1);
    auto lines = capture.MessagesContaining("OPS00101");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("WorkGroup throws: work item ended with an exception: boom"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("WorkGroup throws: work item ended with an unknown exception"), std::string::npos)
        << lines[1];
    metrics::Metric<metrics::LatencyCounter> processing(registry, WorkGroup::kProcessingTime);
    EXPECT_EQ(processing->snapshot(true).count, 3u);
}

TEST(WorkGroup, StopFromOwnWorkerDoesNotDeadlock) {
    test_support::SyslogCapture capture;
    capture.AtLevel(LOG_LEVEL_INFO);
    metrics::MetricRegistry registry;
    boost::intrusive_ptr<WorkGroup> group(new WorkGroup("self", registry, -1));
    group->Start(2);
    std::atomic<bool> returned{false};
    group->Post(Item([&] {
        group->Stop();
        returned.store(true);
    }));
    ASSERT_TRUE(Eventually([&] { return returned.load(); }, kWait));
    group->Stop();
    EXPECT_EQ(capture.MessagesContaining("OPS00102").size(), 1u);
}

TEST(WorkGroup, QueueMetricsFollowPostsAndRuns) {
    metrics::MetricRegistry registry;
    boost::intrusive_ptr<WorkGroup> group(new WorkGroup("metrics", registry, -1));
    constexpr int kItems = 50;
    for (int i = 0; i < kItems; ++i)
        group->Post(Item([] { std::this_thread::sleep_for(std::chrono::microseconds(50)); }));

    metrics::Metric<metrics::UnitCounter> length(registry, WorkGroup::kQueueLength);
    metrics::Metric<metrics::FrequencyCounter> enqueued(registry, WorkGroup::kEnqueueFreq);
    metrics::Metric<metrics::FrequencyCounter> dequeued(registry, WorkGroup::kDequeueFreq);
    metrics::Metric<metrics::LatencyCounter> queued(registry, WorkGroup::kQueuedTime);
    metrics::Metric<metrics::LatencyCounter> processing(registry, WorkGroup::kProcessingTime);
    metrics::Metric<metrics::UnitCounter> idle(registry, WorkGroup::kIdleCount);
    EXPECT_EQ(length->snapshot(true).value, uint64_t{kItems});
    EXPECT_EQ(enqueued->snapshot(true).count, uint64_t{kItems});
    EXPECT_EQ(dequeued->snapshot(true).count, 0u);

    group->Start(3);
    ASSERT_TRUE(Eventually([&] { return idle->snapshot(true).value == 3u; }, kWait));
    group->Stop();

    metrics::unit_aggregators l = length->snapshot(true);
    EXPECT_EQ(l.value, 0u);
    EXPECT_EQ(l.count, uint64_t{2 * kItems});
    EXPECT_EQ(l.max, uint64_t{kItems});
    EXPECT_EQ(dequeued->snapshot(true).count, uint64_t{kItems});
    EXPECT_EQ(queued->snapshot(true).count, uint64_t{kItems});
    metrics::latency_aggregators p = processing->snapshot(true);
    EXPECT_EQ(p.count, uint64_t{kItems});
    EXPECT_GE(p.min, 50u);
    EXPECT_EQ(idle->snapshot(true).value, 0u);
}

TEST(WorkGroup, GroupsOnOneRegistryShareTheirMetrics) {
    metrics::MetricRegistry registry;
    boost::intrusive_ptr<WorkGroup> a(new WorkGroup("a", registry, -1));
    boost::intrusive_ptr<WorkGroup> b(new WorkGroup("b", registry, -1));
    a->Post(Item([] {}));
    b->Post(Item([] {}));
    b->Post(Item([] {}));
    metrics::Metric<metrics::UnitCounter> length(registry, WorkGroup::kQueueLength);
    EXPECT_EQ(length->snapshot(true).value, 3u);
    a->Start(1);
    a->Stop();
    EXPECT_EQ(length->snapshot(true).value, 2u);
}

TEST(WorkGroup, MetricNameOfAnotherTypeIsRefused) {
    metrics::MetricRegistry registry;
    metrics::Metric<metrics::LatencyCounter> squatter(registry, WorkGroup::kQueueLength);
    EXPECT_THROW(WorkGroup("clash", registry, -1), std::runtime_error);
}

TEST(WorkGroup, WorkersKeepTheStartingThreadsName) {
    char saved[32] = {};
    pthread_getname_np(pthread_self(), saved, sizeof(saved));
    ASSERT_EQ(pthread_setname_np(pthread_self(), "Main:Wg_st"), 0);
    metrics::MetricRegistry registry;
    boost::intrusive_ptr<WorkGroup> group(new WorkGroup("names", registry, -1));
    group->Start(2);
    pthread_setname_np(pthread_self(), saved);
    std::string seen;
    group->Post(Item([&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        seen = name;
    }));
    group->Stop();
    EXPECT_EQ(seen, "Main:Wg_st");
}

TEST(FrameworkWorkGroup, ExistsBetweenCreateAndDestroy) {
    metrics::MetricRegistry registry;
    EXPECT_EQ(GetFrameworkWorkGroup(), nullptr);
    DestroyFrameworkWorkGroup();  // nothing to destroy
    CreateFrameworkWorkGroup(registry);
    WorkGroup* group = GetFrameworkWorkGroup();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->GetName(), "framework");
    EXPECT_EQ(group->GetThreadCount(), 10);
    EXPECT_EQ(group->GetMaxQueueLength(), -1);
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) group->Post(Item([&] { ran.fetch_add(1); }));

    // Creating again replaces (and releases) the earlier group, after it drained.
    CreateFrameworkWorkGroup(registry);
    EXPECT_EQ(ran.load(), 20);
    EXPECT_NE(GetFrameworkWorkGroup(), nullptr);
    GetFrameworkWorkGroup()->Post(Item([&] { ran.fetch_add(1); }));
    DestroyFrameworkWorkGroup();
    EXPECT_EQ(ran.load(), 21);
    EXPECT_EQ(GetFrameworkWorkGroup(), nullptr);
}

TEST(FrameworkWorkGroup, UsesTheProvidersRegistry) {
    AsioZemProvider provider;
    CreateFrameworkWorkGroup(provider);
    ASSERT_NE(GetFrameworkWorkGroup(), nullptr);
    std::atomic<int> ran{0};
    GetFrameworkWorkGroup()->Post(Item([&] { ran.fetch_add(1); }));
    DestroyFrameworkWorkGroup();
    EXPECT_EQ(ran.load(), 1);
    metrics::Metric<metrics::FrequencyCounter> enqueued(provider.metrics(), WorkGroup::kEnqueueFreq);
    EXPECT_EQ(enqueued->snapshot(true).count, 1u);
}

}  // namespace
}  // namespace zem
