#include "framework/workgroup/framework_work_group.h"

#include <atomic>
#include <mutex>

#include <boost/intrusive_ptr.hpp>

namespace zem {

namespace {
constexpr int kFrameworkThreads = 10;

std::mutex gMutex;
boost::intrusive_ptr<WorkGroup> gGroup;   // guarded by gMutex
std::atomic<WorkGroup*> gPlain{nullptr};  // what GetFrameworkWorkGroup hands out
}  // namespace

void CreateFrameworkWorkGroup(AsioZemProvider& provider) {
    CreateFrameworkWorkGroup(provider.metrics());
}

void CreateFrameworkWorkGroup(metrics::MetricRegistry& registry) {
    boost::intrusive_ptr<WorkGroup> group(new WorkGroup("framework", registry, -1));
    boost::intrusive_ptr<WorkGroup> earlier;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        earlier.swap(gGroup);
        gGroup = group;
        gPlain.store(group.get());
    }
    earlier.reset();
    group->Start(kFrameworkThreads);
}

void DestroyFrameworkWorkGroup() {
    boost::intrusive_ptr<WorkGroup> group;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        group = gGroup;
    }
    if (!group) return;
    group->Stop();
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gGroup == group) {
            gPlain.store(nullptr);
            gGroup.reset();
        }
    }
}

WorkGroup* GetFrameworkWorkGroup() {
    return gPlain.load();
}

}  // namespace zem
