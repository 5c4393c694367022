// The VTEP address sync: fetching tasks on a plain host in entry order with their endpoints
// sorted and unique, interface names that are not device names left out, and on a host with
// SmartNICs the per-switch relay, run on the host-sync thread.
#include "app/zema/core/vtep_ip_sync.h"

#include <gtest/gtest.h>

#include <mutex>

#include "app/zema/common/thread_log_context.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_util.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/recording_task.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::Korvel {
namespace {

namespace sw = tarvex::zem::switching;
using test_support::Eventually;

// Fixture whose slot factories hand out tasks that record what they were made for instead of
// fetching addresses. The tasks run on the agent's task threads and append to made under mutex;
// the test thread reads them back through Tasks.
class VtepIpSyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AppSlots() = ZemaAppSlots();
        // Makes one slot function per kind. The request is captured by value because the task body
        // runs later, after the factory call and its reference argument are gone.
        auto record = [this](const char* kind) {
            return [this, kind](const VtepFetchRequest& r) -> zema::Runnable* {
                return new test_support::RecordingTask(journal, kind, [this, kind, r] {
                    std::lock_guard<std::mutex> lock(mutex);
                    // The thread name is read inside the task body, so it names the thread that
                    // runs the task, not the one that made it.
                    made.push_back({kind, r, zema::GetThreadLogContext()->name});
                });
            };
        };
        AppSlots().makeVtepIpFetchingTask = record("v4");
        AppSlots().makeVtepIpv6FetchingTask = record("v6");
        // The threads start only once both slots are filled, so no worker meets a half-set slot
        // table.
        ASSERT_EQ(zema::StartTaskThreads(), 0);
    }
    void TearDown() override {
        // Threads stop before the slots are cleared and the fixture's members go, since the
        // recording tasks use the journal, the mutex and made through this.
        zema::StopTaskThreads();
        zema::DeleteTaskThreadObjects();
        AppSlots() = ZemaAppSlots();
        SNUtilControl::Reset();
    }
    struct Made {
        std::string kind;
        VtepFetchRequest request;
        std::string thread;
    };
    // Waits until at least n tasks have run, then returns a copy that can be read without the
    // lock. A wait that runs out is only a non-fatal failure and returns what is there, so callers
    // assert the size before indexing.
    std::vector<Made> Tasks(size_t n) {
        EXPECT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return made.size() >= n;
        }));
        std::lock_guard<std::mutex> lock(mutex);
        return made;
    }

    test_support::SyslogCapture log;
    test_support::TaskJournal journal;
    std::mutex mutex;
    std::vector<Made> made;
};

// Builds a message with one entry per pair, numbered by position from hs-1. An empty type leaves
// the address type field unset rather than set to an empty string.
sw::VtepIPSyncMsg SyncOf(std::vector<std::pair<std::string, std::vector<std::string>>> entries) {
    sw::VtepIPSyncMsg msg;
    msg.set_report_id("report-1");
    msg.set_report_text("text-1");
    int n = 0;
    for (const auto& [type, names] : entries) {
        sw::HostSwitchVtepMsg* entry = msg.add_host_switch_vteps();
        entry->set_host_switch_id("hs-" + std::to_string(++n));
        if (!type.empty()) entry->set_address_type(type);
        for (const std::string& name : names) entry->add_interface_names(name);
    }
    return msg;
}

TEST_F(VtepIpSyncTest, PlainHostMakesOneFetchingTaskPerEntryInOrder) {
    SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
    // Five entries give three tasks: the entry without a type and the BOOTP one make none, while
    // DHCPv6 makes one even with no interface names.
    HandleVtepIPSyncMsg(SyncOf({{"DHCP", {"knic2", "knic1", "knic1"}},
                                {"", {"knic9"}},
                                {"BOOTP", {"knic9"}},
                                {"AUTO_CONF", {"knic4", "knic3", "knic4"}},
                                {"DHCPv6", {}}}),
                        nullptr, "corr-1", "reply-1");
    const std::vector<Made> tasks = Tasks(3);
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].kind, "v4");
    EXPECT_EQ(tasks[0].request.endpoints, (std::vector<std::string>{"knic1", "knic2"}));
    EXPECT_EQ(tasks[1].kind, "v6");
    // For AUTO_CONF the names are the map's keys, so the second knic4 collapses into the first.
    EXPECT_EQ(tasks[1].request.ipv6Endpoints,
              (std::map<std::string, std::string>{{"knic3", "linklayer"}, {"knic4", "linklayer"}}));
    EXPECT_EQ(tasks[2].kind, "v6");
    EXPECT_TRUE(tasks[2].request.ipv6Endpoints.empty());
    for (const Made& t : tasks) {
        EXPECT_EQ(t.thread, zema::kPostHostSyncTaskThread);
        EXPECT_EQ(t.request.report1, "report-1");
        // The report id fills both of the first two report fields; the text goes in the third.
        EXPECT_EQ(t.request.report2, "report-1");
        EXPECT_EQ(t.request.report3, "text-1");
        EXPECT_EQ(t.request.retryBudget, 0);
        EXPECT_TRUE(t.request.sync);
        EXPECT_EQ(t.request.correlationId, "corr-1");
        EXPECT_EQ(t.request.replyTo, "reply-1");
    }
    EXPECT_EQ(log.Count("Persona neither SN nor SN host"), 1u);
}

TEST_F(VtepIpSyncTest, NamesThatAreNotDeviceNamesAreLeftOut) {
    // The length limit lies between the two long samples: 16 characters are refused here and 15
    // accepted below, as a Linux interface name holds at most 15 plus its terminator.
    for (const char* bad : {"", ".", "..", "-v", "a/b", "a b", "knic0;reboot", "$(id)", "sixteen-chars-xx"})
        EXPECT_FALSE(IsPlainDeviceName(bad)) << bad;
    for (const char* good : {"knic0", "eth0.100", "bond_1", "br-int", "eth0:1", "fifteen-chars-x"})
        EXPECT_TRUE(IsPlainDeviceName(good)) << good;
    SNUtilControl::SetNodePersona(SNUtil::kPersonaSmartNIC);
    HandleVtepIPSyncMsg(SyncOf({{"DHCP", {"knic1", "knic1;reboot", "../x"}}}), nullptr, "", "");
    const std::vector<Made> tasks = Tasks(1);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].request.endpoints, std::vector<std::string>{"knic1"});
    // One line for each dropped name, knic1;reboot and ../x; the entry itself survives with knic1.
    EXPECT_EQ(log.Count("is not a device name; left out"), 2u);
}

TEST_F(VtepIpSyncTest, HostWithSmartNicsRelaysEachSwitchFromTheHostSyncThread) {
    SNUtilControl::SetNodePersona(SNUtil::kPersonaHostWithSmartNICs);
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> relayed;  // smartnic, switch
    std::string relayThread;
    // No SmartNIC is found for hs-3; the other ids map to a name derived from the id, so a relay
    // sent to the wrong card would show.
    AppSlots().getHostSwitchSmartNic = [](const std::string& id, std::string& sn) {
        if (id == "hs-3") return false;
        sn = "sn-of-" + id;
        return true;
    };
    AppSlots().relayVtepIpSyncMsg = [&](const sw::VtepIPSyncMsg& one, const std::string& sn) {
        std::lock_guard<std::mutex> lock(m);
        // A fatal assertion here leaves only this lambda, and it guards the read of entry 0 below.
        ASSERT_EQ(one.host_switch_vteps_size(), 1);
        EXPECT_EQ(one.report_id(), "report-1");
        relayed.emplace_back(sn, one.host_switch_vteps(0).host_switch_id());
        relayThread = zema::GetThreadLogContext()->name;
    };
    sw::VtepIPSyncMsg msg =
        SyncOf({{"DHCP", {"knic1"}}, {"DHCP", {"knic2"}}, {"DHCP", {"knic3"}}, {"DHCP", {"knic4"}}});
    // Index 1 is hs-2, so the four entries become one relayed, one without an id, one without a
    // SmartNIC and one relayed.
    msg.mutable_host_switch_vteps(1)->clear_host_switch_id();
    HandleVtepIPSyncMsg(msg, nullptr, "", "");
    // The relay runs on another thread, so its effects are waited for, not read right after the
    // call.
    ASSERT_TRUE(
        Eventually([&] { return log.Count("GetHostSwitchSmartNICInfo: Not Found for DVS [hs-3]") == 1; }));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return relayed.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(m);
    // hs-4 arriving after hs-1 shows that a skipped entry does not end the loop over the rest.
    EXPECT_EQ(relayed, (std::vector<std::pair<std::string, std::string>>{{"sn-of-hs-1", "hs-1"},
                                                                         {"sn-of-hs-4", "hs-4"}}));
    EXPECT_EQ(relayThread, zema::kHostSyncTaskThread);
    EXPECT_EQ(log.Count("Switch Id is not present in vtepIPSyncMsg."), 1u);
    EXPECT_TRUE(made.empty());
}

}  // namespace
}  // namespace zem::Korvel
