// "zema.json": a table of file contents to the fields they give and the parse result; reloads
// that fail keep everything; "unset" keys keep the live value; readers during reloads.
#include "app/zema/common/options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/fixtures/host_tools.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::zema {
namespace {

using test_support::SimulatedHostTools;
using test_support::SyslogCapture;
using test_support::TempDir;

// Detects a ULVO host of the given version and banner through the simulated tools.
void BecomeUlvoHost(const std::string& version, const std::string& banner) {
    // The simulated tools live only for this call, but the detected version outlives them: a later
    // Parse picks its defaults by it. Call this before parsing.
    SimulatedHostTools tools;
    tools.Set("uname.release", version);
    tools.Set("tarvex.banner", banner);
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
    // on.
    ASSERT_EQ(InitVersionInfo(tools.Tools()), 0);
}

// Leaves the process with no ULVO version found, the state in which the vif timeout defaults to
// 25.
void BecomeLinuxHost() {
    SimulatedHostTools tools;
    tools.Set("uname.sysname", "Linux");
    ASSERT_EQ(InitVersionInfo(tools.Tools()), 0);
}

struct FileCase {
    const char* name;
    const char* json;  // null: no file
    int result;
    const char* line;  // a log line part that must appear (null: none asked)
    // Runs on the store's record after a failed parse as well as after a good one; an empty
    // function skips it.
    std::function<void(const ZemaOptionsData&)> check;
};

TEST(ZemaOptionsTest, FileContentsToFields) {
    // Some rows form pairs around a limit. A vif timeout of 10 is raised to 25 while 300 passes
    // through, and a message wait of 60 fits an interval of 60 while 61 fails the whole parse.
    // Unusable values do not fail it: "abc" and 1.5 leave the default in place, the fraction not
    // being cut to 1, while " 42 " is read as 42.
    const std::vector<FileCase> cases = {
        {"no file", nullptr, -1, "errorCode=\"VEK41006\"",
         [](const ZemaOptionsData& d) {
             // These are the values of a record that no parse has touched. They differ from what
             // "{}" gives, 55 for the timeout and 2 for numLp, so the row can tell a failed parse
             // from one that filled in defaults.
             EXPECT_EQ(d.zema.vifOperationTimeout, 400);
             EXPECT_EQ(d.zema.lsMsgBatchInterval, 60);
             EXPECT_EQ(d.scaleSim.numLp, 0);
         }},
        {"empty file", "", -1, "is empty or does not exist", nullptr},
        {"not json", "{\"mp\": ", -1, "errorCode=\"VEK41020\"", nullptr},
        {"every default", "{}", 0, "vifTimeout = [55] sec",
         [](const ZemaOptionsData& d) {
             EXPECT_EQ(d.zema.hostConfigReplyTimeout, 20);
             EXPECT_EQ(d.zema.brakTypesToCheckOnRemovingPnic, "management");
             // This default depends on the host: 55 holds for the 6.7.0 set up before the loop.
             EXPECT_EQ(d.zema.vifOperationTimeout, 55);
             EXPECT_EQ(d.zema.resyncIntervalInSec, 3600);
             EXPECT_EQ(d.zema.group, "cfgagent");
             EXPECT_TRUE(d.zema.preCheckHealth);
             EXPECT_EQ(d.lumo.logLevel, "info");
             EXPECT_EQ(d.lumo.opaqueNetworkApplyMax, 1000);
             EXPECT_EQ(d.scaleSim.numLp, 2);
             EXPECT_EQ(d.scaleSim.batchSize, 18);
             EXPECT_EQ(d.scaleSim.batchIntervalSec, 12);
             EXPECT_EQ(d.ravlin.deviceName, "");
         }},
        {"vif below the floor", R"({"mp": {"vifOperationTimeout": 10}})", 0, nullptr,
         [](const ZemaOptionsData& d) { EXPECT_EQ(d.zema.vifOperationTimeout, 25); }},
        {"vif above the floor", R"({"mp": {"vifOperationTimeout": 300}})", 0, nullptr,
         [](const ZemaOptionsData& d) { EXPECT_EQ(d.zema.vifOperationTimeout, 300); }},
        {"ack wait over the default interval", R"({"mp": {"lsIncomingWaitInBatch": 5}})", -1,
         "errorCode=\"VEK41013\"", nullptr},
        {"message wait at the interval",
         R"({"mp": {"lsMsgBatchInterval": 60, "lsMsgIncomingWaitInBatch": 60}})", 0, nullptr,
         [](const ZemaOptionsData& d) { EXPECT_EQ(d.zema.lsMsgIncomingWaitInBatch, 60); }},
        {"message wait over the interval",
         R"({"mp": {"lsMsgBatchInterval": 60, "lsMsgIncomingWaitInBatch": 61}})", -1,
         "errorCode=\"VEK41014\"", nullptr},
        {"delete max zero", R"({"lumo": {"opaqueNetworkDeleteMax": 0}})", -1, "errorCode=\"VEK41015\"",
         nullptr},
        {"text where a number goes", R"({"hostConfig": {"dvsReadyPollTimeout": "abc"}})", 0, nullptr,
         [](const ZemaOptionsData& d) { EXPECT_EQ(d.zema.dvsReadyPollTimeout, 90); }},
        {"number as padded text", R"({"hostConfig": {"HostConfigReplyTimeout": " 42 "}})", 0, nullptr,
         [](const ZemaOptionsData& d) { EXPECT_EQ(d.zema.hostConfigReplyTimeout, 42); }},
        {"fraction", R"({"hostConfig": {"HostConfigReplyTimeout": 1.5}})", 0, nullptr,
         [](const ZemaOptionsData& d) { EXPECT_EQ(d.zema.hostConfigReplyTimeout, 20); }},
        {"object where a value goes", R"({"zema": {"group": {"x": 1}, "runAsRoot": 1}})", 0, nullptr,
         [](const ZemaOptionsData& d) {
             // The object cannot serve as text, so the group keeps its default, but the rest of
             // the section is still read. A 1 counts as true for runAsRoot, whereas the
             // noVxlanStack row shows a key for which 1 does not.
             EXPECT_EQ(d.zema.group, "cfgagent");
             EXPECT_TRUE(d.zema.runAsRoot);
         }},
        {"no-vxlan-stack as 1", R"({"lumo": {"noVxlanStack": 1}})", 0, nullptr,
         [](const ZemaOptionsData& d) { EXPECT_FALSE(d.lumo.noVxlanStack); }},
        {"no-vxlan-stack as true", R"({"lumo": {"noVxlanStack": "true"}})", 0,
         "no-vxlan-stack is overrided to [true]",
         [](const ZemaOptionsData& d) { EXPECT_TRUE(d.lumo.noVxlanStack); }},
        {"log level unset", R"({"zema": {"logLevel": "unset"}})", 0, nullptr,
         [](const ZemaOptionsData& d) { EXPECT_EQ(d.lumo.logLevel, "info"); }},
        {"ping disabled", R"({"lumo": {"brakPingTryTimes": 0}})", 0, "BRAK-post-migration-ping is disabled",
         [](const ZemaOptionsData& d) { EXPECT_EQ(d.lumo.brakPingTryTimes, 0); }},
        {"scale simulation", R"({"scaleSimulation": {"state": "enabled", "numLp": 4, "lsList": "a,b"}})", 0,
         "ScaleSimulation state = enabled numLp=4 batchSize=18",
         [](const ZemaOptionsData& d) {
             EXPECT_EQ(d.scaleSim.state, "enabled");
             EXPECT_EQ(d.scaleSim.lsList, "a,b");
         }},
    };
    BecomeUlvoHost("6.7.0", "Tarvex Brakos 6.7.0 build-1");
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so that a line logged by an earlier row cannot satisfy this
        // one.
        SyslogCapture logs;
        Logger::logLevel = LOG_LEVEL_DEBUG;
        TempDir dir;
        // A null json only names a path in the fresh directory and writes nothing, whereas ""
        // creates an empty file; the first two rows depend on that difference.
        const std::string path = c.json != nullptr ? dir.Write("zema.json", c.json) : dir.Path("zema.json");
        ZemaOptionsStore store;
        EXPECT_EQ(store.Parse(path), c.result);
        if (c.line != nullptr) {
            EXPECT_FALSE(logs.MessagesContaining(c.line).empty()) << c.line;
        }
        if (c.check) c.check(store.GetAll());
        if (c.result != 0) {
            // A failed parse leaves every field as it was before.
            const ZemaOptionsData now = store.GetAll();
            // The store is new in each row, so the state before the parse equals a
            // default-constructed record.
            const ZemaOptionsData initial;
            // In the ack wait row the file sets this very field to 5, so a parse that stored
            // values before checking them would show up here.
            EXPECT_EQ(now.zema.lsIncomingWaitInBatch, initial.zema.lsIncomingWaitInBatch);
            EXPECT_EQ(now.zema.vifOperationTimeout, initial.zema.vifOperationTimeout);
            EXPECT_EQ(now.zema.hostConfigReplyTimeout, initial.zema.hostConfigReplyTimeout);
        }
    }
}

TEST(ZemaOptionsTest, VifTimeoutDefaultFollowsTheHost) {
    struct Case {
        const char* name;
        // A function rather than a finished state, because each detection replaces the one before;
        // it has to run in the loop, just ahead of its own parse.
        std::function<void()> host;
        int32_t expected;
    };
    // Versions from 6.5.0 up get 55, but the banner's "Update 1" turns the same 6.5.0 back to 25.
    // The 10.0 row guards the numeric comparison: compared as text, "10.0" would sort below
    // "6.5.0" and give 25.
    const std::vector<Case> cases = {
        {"6.7.0", [] { BecomeUlvoHost("6.7.0", "Tarvex Brakos 6.7.0"); }, 55},
        {"6.5.0", [] { BecomeUlvoHost("6.5.0", "Tarvex Brakos 6.5.0"); }, 55},
        {"6.5.0 update 1", [] { BecomeUlvoHost("6.5.0", "Tarvex Brakos 6.5.0 Update 1"); }, 25},
        {"6.0.0", [] { BecomeUlvoHost("6.0.0", "Tarvex Brakos 6.0.0"); }, 25},
        {"10.0", [] { BecomeUlvoHost("10.0", "Tarvex Brakos 10.0"); }, 55},
        {"not found", [] { BecomeLinuxHost(); }, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.host();
        TempDir dir;
        ZemaOptionsStore store;
        ASSERT_EQ(store.Parse(dir.Write("zema.json", "{}")), 0);
        EXPECT_EQ(store.GetZemaOptions().vifOperationTimeout, c.expected);
    }
}

TEST(ZemaOptionsTest, VersionsCompareByNumber) {
    EXPECT_GT(CompareVersions("10.0", "6.5.0"), 0);
    // The second part decides, 4 against 5, so the larger 9 that follows does not matter.
    EXPECT_LT(CompareVersions("6.4.9", "6.5.0"), 0);
    // A part that is absent counts as zero.
    EXPECT_EQ(CompareVersions("6.5", "6.5.0"), 0);
    EXPECT_GT(CompareVersions("6.5.1", "6.5.0"), 0);
    // The suffix after the number is ignored, so a release candidate ranks equal to its release.
    EXPECT_EQ(CompareVersions("7.0.0-rc1", "7.0.0"), 0);
}

TEST(ZemaOptionsTest, FailedReloadKeepsEveryValue) {
    BecomeLinuxHost();
    SyslogCapture logs;
    TempDir dir;
    ZemaOptionsStore store;
    ASSERT_EQ(store.Parse(
                  dir.Write("a.json", R"({"resync": {"intervalInSec": 77}, "zema": {"logLevel": "debug"}})")),
              0);
    // The interval of 99 is valid in itself; the zero delete maximum fails the file. Seeing 77
    // afterwards proves that a reload takes all of a file or none of it.
    const std::string broken =
        dir.Write("b.json", R"({"resync": {"intervalInSec": 99}, "lumo": {"opaqueNetworkDeleteMax": 0}})");
    // Reload reports through its text: empty on success, this message on failure, whether the file
    // breaks a rule or is missing.
    EXPECT_EQ(store.Reload(broken), "Failed to reload options from config file");
    EXPECT_EQ(store.GetZemaOptions().resyncIntervalInSec, 77);
    EXPECT_EQ(store.GetLumoOptions().logLevel, "debug");
    EXPECT_EQ(store.Reload(dir.Path("missing.json")), "Failed to reload options from config file");
    EXPECT_EQ(store.GetZemaOptions().resyncIntervalInSec, 77);
    EXPECT_EQ(store.Reload(dir.Write("c.json", R"({"resync": {"intervalInSec": 88}})")), "");
    EXPECT_EQ(store.GetZemaOptions().resyncIntervalInSec, 88);
    EXPECT_FALSE(logs.MessagesContaining("Reloaded options from config file").empty());
}

TEST(ZemaOptionsTest, UnsetKeysKeepTheLiveValueAcrossReloads) {
    BecomeLinuxHost();
    TempDir dir;
    ZemaOptionsStore store;
    // The first load goes through Reload, which therefore has to work on a store that was never
    // parsed.
    ASSERT_EQ(store.Reload(dir.Write("a.json",
                                     R"({"zema": {"logLevel": "debug"}, "lumo": {"noVxlanStack": "true"}})")),
              "");
    const std::string plain = dir.Write("b.json", "{}");
    // Each reload starts from the result of the one before, so repeating it shows that the values
    // are carried forward and do not merely survive once.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(store.Reload(plain), "");
        EXPECT_EQ(store.GetLumoOptions().logLevel, "debug") << "reload " << i;
        EXPECT_TRUE(store.GetLumoOptions().noVxlanStack) << "reload " << i;
    }
}

TEST(ZemaOptionsTest, ResyncDisabledHoldsUntilTheNextParse) {
    BecomeLinuxHost();
    TempDir dir;
    ZemaOptionsStore store;
    const std::string path = dir.Write("zema.json", R"({"resync": {"disabled": false}})");
    ASSERT_EQ(store.Parse(path), 0);
    store.SetResyncDisabled(true);
    EXPECT_TRUE(store.IsResyncDisabled());
    // The file has not changed and still says false; reading it again replaces the value set at
    // run time.
    ASSERT_EQ(store.Reload(path), "");
    EXPECT_FALSE(store.IsResyncDisabled());
}

TEST(ZemaOptionsTest, RunTimeFlags) {
    // These flags belong to the process and not to a store. The checks rely on both being false at
    // the start, and each flag is set back so that later tests find it that way.
    EXPECT_FALSE(GetUseFascResyncInterval());
    SetUseFascResyncInterval(true);
    EXPECT_TRUE(GetUseFascResyncInterval());
    SetUseFascResyncInterval(false);
    EXPECT_FALSE(IsLorxStatusDecoupledFromHealth());
    SetLorxStatusDecoupledFromHealth(true);
    EXPECT_TRUE(IsLorxStatusDecoupledFromHealth());
    SetLorxStatusDecoupledFromHealth(false);
}

TEST(ZemaOptionsTest, ReadersNeverSeeAHalfParsedRecord) {
    BecomeLinuxHost();
    TempDir dir;
    // Each file gives both fields the same number, so a reader that caught a half-written record
    // would see two different ones.
    const std::string a =
        dir.Write("a.json", R"({"resync": {"intervalInSec": 100, "vmCheckFrequency": 100}})");
    const std::string b =
        dir.Write("b.json", R"({"resync": {"intervalInSec": 200, "vmCheckFrequency": 200}})");
    // Both fields are 300 here, but the wait of 9 fails the parse, so a reader must never see 300.
    const std::string bad = dir.Write(
        "bad.json",
        R"({"resync": {"intervalInSec": 300, "vmCheckFrequency": 300}, "mp": {"lsIncomingWaitInBatch": 9}})");
    ZemaOptionsStore store;
    // Loaded before any reader starts, because the two fields need not be equal in an unparsed
    // record.
    ASSERT_EQ(store.Parse(a), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                // Both fields come from one copy. Two separate calls could fall on either side of
                // a reload and report a mismatch where there is none.
                const ZemaOptions o = store.GetZemaOptions();
                if (o.resyncIntervalInSec != o.vmCheckFrequency || o.resyncIntervalInSec == 300) ++mismatches;
            }
        });
    }
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            // Each writer loads the bad file at i = 0, 3, ... 39, 14 times out of 40. In the other
            // rounds the two writers pick opposite files for the same i: at i = 1 the first loads
            // a and the second b.
            for (int i = 0; i < 40; ++i) store.Reload(i % 3 == 0 ? bad : ((i + w) % 2 != 0 ? a : b));
        });
    }
    // Indexes 0 to 2 are readers, 3 and 4 writers. The writers are joined first because the
    // readers loop until `stop` is set; joining a reader before that would never return.
    threads[3].join();
    threads[4].join();
    stop = true;
    for (int r = 0; r < 3; ++r) threads[r].join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace zem::zema
