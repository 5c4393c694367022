// Port operations from several threads at once, as the VIF handler threads, the host
// configuration task and the start-up thread run them (run under ThreadSanitizer in CI): cache
// refills under readers, the fetch list, and concurrent port creation with port files.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/port_ops_fixture.h"

namespace zem::zema {
namespace {

constexpr int kThreads = 4;
// The rounds set how often the threads get a chance to interleave; the thread body of the port
// creation test uses its own count of 10.
constexpr int kRounds = 200;

// One writer replaces the whole zone map while the readers take snapshots and run lookups over it.
// A snapshot has to stay whole even when the writer installs a new map meanwhile.
TEST_F(PortOpsTest, CacheRefillUnderReadersGivesWholeMaps) {
    logs_.AtLevel(LOG_LEVEL_WARNING);
    ASSERT_EQ(Create("p", "vif", "braknic"), 0);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                // Every map the writer installs names tz-1 and tz-2 with one generation's switch.
                auto snapshot = ports().TzCacheSnapshot();
                // Both zones carry the round number as their type, so two different types would
                // mean a mix of two maps. The map in place before the first refill must pass too,
                // because the readers start before the writer.
                if (snapshot->size() != 2 || snapshot->at(kTz).dvsType != snapshot->at(kTz2).dvsType) ++wrong;
                std::string pendo, dvs, key;
                // The result is ignored; the call is here to read the cache and the ports while
                // the map is being swapped.
                ports().FindPortByVifUuid("vif", "ls-1", "true", pendo, dvs, key);
            }
        });
    }
    for (int i = 0; i < kRounds; ++i) {
        const std::string gen = std::to_string(i);
        ports().SetTzToDvsCache({{kTz, {kDvs, gen}}, {kTz2, {kDvs2, gen}}});
    }
    // This must come before the joins, since the readers loop until they see it.
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(PortOpsTest, FetchListOperationsFromSeveralThreads) {
    logs_.AtLevel(LOG_LEVEL_WARNING);
    helper_.SetReply("GetVifUuidsForFetchingSiteConfig()", "ok|vif-0:lp:ls:dvs|vif-1:lp:ls:dvs");
    std::vector<std::thread> users;
    for (int t = 0; t < kThreads; ++t) {
        users.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Four threads share three VIF ids: in round 0, threads 0 and 3 both use vif-0.
                // Add, lookup and remove thus collide on the same entry.
                const std::string vif = "vif-" + std::to_string((t + i) % 3);
                // Thread 0 also rebuilds the list every 20 rounds, 10 times in all, while the
                // others change it.
                if (t == 0 && i % 20 == 0) ports().InitSiteConfigFetchList();
                auto request = helper_.MakeSiteConfigFetchRequest("lp", "", "ls", vif, "dvs");
                ports().AddVifToSiteConfigFetchList(vif, request);
                // The result is not checked, because another thread may have removed the entry
                // between the add and this lookup.
                ports().LookupVifRequest(vif);
                ports().RemoveVifFromSiteConfigFetchList(vif);
            }
        });
    }
    for (auto& u : users) u.join();
    EXPECT_FALSE(helper_.queued().empty());
}

TEST_F(PortOpsTest, ConcurrentCreatePortEachWithItsFile) {
    logs_.AtLevel(LOG_LEVEL_WARNING);
    std::vector<std::string> pendos;
    // The paths are built before the threads start, so the handlers only read this vector.
    for (int t = 0; t < kThreads; ++t) pendos.push_back(Pendo("vm-" + std::to_string(t)));
    std::vector<std::thread> handlers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        handlers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string key = "p-" + std::to_string(t) + "-" + std::to_string(i);
                // Even threads use dvs-1 and odd ones dvs-2, so two threads at a time compete for
                // each switch while each keeps its own VM directory.
                if (Create(key, "vif-" + key, pendos[t], t % 2 == 0 ? kDvs : kDvs2) != 0) ++failures;
            }
        });
    }
    for (auto& h : handlers) h.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(control().Ports(kDvs).size() + control().Ports(kDvs2).size(),
              static_cast<size_t>(kThreads * 10));
    for (int t = 0; t < kThreads; ++t) {
        const std::string dir = VmDir("vm-" + std::to_string(t)) + "/.dvsData/" + (t % 2 == 0 ? kDvs : kDvs2);
        size_t files = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
        // The count takes in every regular file, so a temporary file left behind would fail it
        // just as a missing port file would.
        EXPECT_EQ(files, 10u) << dir;
    }
}

}  // namespace
}  // namespace zem::zema
