// The firewall connector against the firewall-library stand-in: the filter poll through the
// device and its indicators, programming on a VM's filters, and the facade's device calls.
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/dfw_connector.h"
#include "app/ctxteng/fw_lib_impl.h"
#include "platform/fwlib/fw_control.h"
#include "platform/fwlib/fw_lib.h"
#include "platform/fwlib/fw_model_control.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using namespace Ctxt;
using namespace Ctxt::DfwUtil;
using fwlib::Filter;
using fwlib::FwModelControl;
using zem::test_support::SyslogCapture;

const std::string kVm = "4210cb2f-1b2a-4c6e-8e3b-5d2a9f0c1e7d";
const std::string kUser = "S-1-5-21-1001";

// The defaults describe a filter that counts: it has a vifId, and its name begins with the agent
// name the tests poll for. In the calls below the third and fourth arguments are the bypass and
// drop counters, so F(kVm, 3, 5, 0) is vnic 3 with 5 bypassed and 0 dropped.
Filter F(const std::string& vm, uint32_t vnic, uint64_t bypass = 0, uint64_t drop = 0, bool vif = true,
         const std::string& name = "tarvex-sfw.2") {
    Filter f;
    f.vmUuid = vm;
    f.vnic = vnic;
    f.bypass = bypass;
    f.drop = drop;
    f.vifId = vif;
    f.name = name;
    return f;
}

// The addresses, ports and protocol must equal those of Conn(): the tests program the firewall
// with this context and look the result up with that connection. A change in one of them alone
// makes the lookups find nothing.
ConnContext Ctx() {
    ConnContext c;
    c.protocol = 6;
    c.userSid = kUser;
    c.srcIp = "10.0.0.5";
    c.dstIp = "10.0.0.9";
    c.srcPort = 50000;
    c.dstPort = 443;
    c.vmUuid = kVm;
    c.groupSids = {"S-1-5-32-544", "S-1-1-0"};
    c.processKey = 0xabcdef;
    c.userHash = 77;
    return c;
}

fwlib::Connection Conn() {
    fwlib::Connection c;
    c.source = "10.0.0.5";
    c.destination = "10.0.0.9";
    c.sourcePort = 50000;
    c.destinationPort = 443;
    c.protocol = 6;
    return c;
}

// The connector and the firewall model are shared by the whole process, so state left by one test
// would show in the next. That is why both are reset before and after each test.
class DfwConnectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FwModelControl::Reset();
        dfw_.ResetForTest();
        dfw_.Init();
        // The poll thread's first poll runs at once; the next comes after a minute.
        ASSERT_TRUE(zem::test_support::Eventually(
            [] { return FwModelControl::Requests(kFwRequestFilterCount) >= 1; }));
        // The first wait shows that the background poll has begun, this one that it has closed the
        // device again. Without it that poll could overlap a test's own polls and disturb the
        // filters, the sums or the count of open devices.
        ASSERT_TRUE(zem::test_support::Eventually([] { return FwModelControl::OpenDevices() == 0; }));
    }
    void TearDown() override {
        dfw_.ResetForTest();
        FwModelControl::Reset();
    }
    // As a member it is constructed before SetUp runs, so it also records what Init logs. A test
    // that counts such lines clears it first.
    SyslogCapture log_;
    DfwConnector& dfw_ = DfwConnector::GetInstance();
};

// An indicator is true when the sum of a counter over the VM filters has grown since the last
// successful poll. The steps therefore depend on each other and cannot be reordered.
TEST_F(DfwConnectorTest, ThePollKeepsEachVmsFiltersAndDerivesTheIndicators) {
    struct Step {
        std::vector<Filter> filters;
        const char* failRequest;  // a device request that fails, or null
        int result;
        bool bypassed, dropped;
    };
    // The bypass sums run 5, 5, then 9 after two failed polls, and the drop sums 0, 2, then 11.
    // The fifth step reads true for both because it compares 9 with 5 and 11 with 2. Had the
    // failed polls stored their sums, it would compare equal values and read false.
    const Step steps[] = {
        // The first poll compares against 0.
        {{F(kVm, 3, 5, 0), F(kVm, 7, 0, 0)}, nullptr, 1, true, false},
        // Equal sums: no longer increasing; a growing drop sum.
        {{F(kVm, 3, 5, 0), F(kVm, 7, 0, 2)}, nullptr, 1, false, true},
        // A failed poll: both read false whatever the sums did.
        {{F(kVm, 3, 9, 9), F(kVm, 7, 0, 2)}, "ioctl21", 0, false, false},
        {{F(kVm, 3, 9, 9), F(kVm, 7, 0, 2)}, "ioctl20", 0, false, false},
        // Only filters with a vifId count: the one without adds nothing.
        {{F(kVm, 3, 9, 9), F(kVm, 7, 0, 2), F(kVm, 9, 100, 100, false)}, nullptr, 1, true, true},
        // No filters: success, and nothing to compare.
        {{}, nullptr, 1, false, false},
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        FwModelControl::SetFilters(s.filters);
        // The failure is armed after the new filters are set and right before the poll, so it hits
        // this step's request. The value 5 is the error number that the log check at the end looks
        // for.
        if (s.failRequest != nullptr) FwModelControl::FailNext(s.failRequest, 5);
        EXPECT_EQ(dfw_.GetFilters("tarvex-sfw"), s.result);
        EXPECT_EQ(dfw_.IsNetworkOversubBypassed(), s.bypassed);
        EXPECT_EQ(dfw_.IsNetworkOversubDropped(), s.dropped);
        EXPECT_EQ(FwModelControl::OpenDevices(), 0) << "the device is closed after every poll";
        // The last step has no filters and is left out here; the check after the loop covers it,
        // where the successful empty poll must have cleared the VM's set.
        if (!s.filters.empty()) {
            // A failed poll keeps the filters of the one before.
            EXPECT_EQ(dfw_.FiltersOf(kVm), (std::set<uint32_t>{3, 7}));
        }
    }
    EXPECT_TRUE(dfw_.FiltersOf(kVm).empty());
    // Two polls failed, at different requests, yet this line appears once: a failure of the other
    // request is not reported under this code.
    EXPECT_EQ(log_.Count("CTX1009"), 1u);
    EXPECT_EQ(log_.Count("DfwConnector: Ioctl failed to get filters: 5"), 1u);
}

// Both a name that continues after the agent's name (TARVEX-SFW.0) and the bare name (Tarvex-Sfw)
// match, in either letter case. Vnic 2 belongs to another agent and must be missing from the VM's
// set.
TEST_F(DfwConnectorTest, FilterNamesMatchTheAgentWithoutRegardToCase) {
    FwModelControl::SetFilters({F(kVm, 1, 0, 0, true, "TARVEX-SFW.0"), F(kVm, 2, 0, 0, true, "other-agent"),
                                F("vm-b", 4, 0, 0, true, "Tarvex-Sfw")});
    ASSERT_EQ(dfw_.GetFilters("tarvex-sfw"), 1);
    EXPECT_EQ(dfw_.FiltersOf(kVm), (std::set<uint32_t>{1}));
    EXPECT_EQ(dfw_.FiltersOf("vm-b"), (std::set<uint32_t>{4}));
}

TEST_F(DfwConnectorTest, MembershipGoesOnTheFirstFilterAndConnectionsOnEach) {
    // The filters are listed with 7 before 3 on purpose: the membership must land on the smallest
    // vnic and not on the first one reported.
    FwModelControl::SetFilters({F(kVm, 7), F(kVm, 3)});
    ASSERT_EQ(dfw_.GetFilters("tarvex-sfw"), 1);
    // Without the user's membership the library answers 70: the caller programs it and retries.
    EXPECT_EQ(dfw_.AddUserAndProcessContext(Ctx()), kDfwGroupsNotConfigured);
    // A refused attempt leaves no connection attribute behind on either filter.
    EXPECT_EQ(FwModelControl::AttrCount(), 0u);
    ASSERT_TRUE(dfw_.AddUserGroupMembership(Ctx()));
    EXPECT_EQ(FwModelControl::Membership(kVm, 3, kUser),
              (std::vector<std::string>{"S-1-5-32-544", "S-1-1-0"}));
    EXPECT_FALSE(FwModelControl::Membership(kVm, 7, kUser)) << "once per user, on the smallest vnic";
    EXPECT_EQ(dfw_.AddUserAndProcessContext(Ctx()), kDfwDone);
    for (uint32_t vnic : {3u, 7u}) {
        auto attr = FwModelControl::Attr(kVm, vnic, Conn());
        ASSERT_TRUE(attr) << vnic;
        EXPECT_EQ(attr->userSid, kUser);
        EXPECT_TRUE(attr->hasProcess);
        EXPECT_EQ(attr->processKey, 0xabcdefu);
    }
    log_.AtLevel(zem::LOG_LEVEL_DEBUG);
    // One refusal with a status other than 70 gives kDfwFailed, and the loop over the filters ends
    // there. With two filters that means one "Processing filter" line, for vnic 3, and vnic 7 is
    // not tried.
    FwModelControl::FailNext("FW_SetConnectionAttr", 9);
    auto other = Ctx();
    other.srcPort = 50001;
    EXPECT_EQ(dfw_.AddUserContext(other), kDfwFailed);
    EXPECT_EQ(log_.Count("DfwConnector: Processing filter"), 1u) << "stops at vnic 3";
    EXPECT_TRUE(log_.Has({"CTX1007", "Failed to SetConnectionAttr"}));
}

// A Linux user's first connection after a logon that programmed no groups: the firewall's "no
// membership" answer is the expected first step of programming the user, so it is no ERROR; the
// membership and the second try go through.
TEST_F(DfwConnectorTest, TheNoMembershipAnswerOfAFirstConnectionIsNoError) {
    FwModelControl::SetFilters({F(kVm, 3)});
    ASSERT_EQ(dfw_.GetFilters("tarvex-sfw"), 1);
    // The "no membership yet" line is written at INFO, so the level has to be lowered for it to be
    // captured.
    log_.AtLevel(zem::LOG_LEVEL_INFO);
    auto bob = Ctx();
    bob.userSid = "L-" + kVm + ":1000";
    bob.groupSids = {"L-" + kVm + ":1000", "L-" + kVm + ":27"};
    EXPECT_EQ(dfw_.AddUserContext(bob), kDfwGroupsNotConfigured);
    EXPECT_TRUE(log_.Has({"DfwConnector: No user-group membership yet for filter " + kVm,
                          "user: " + bob.userSid, "status 70"}));
    // A syslog priority holds the severity in its low three bits and the facility above them, so
    // the mask leaves the severity to compare with LOG_ERR.
    for (const zem::test_support::SyslogRecord& r : log_.Records())
        EXPECT_NE(r.priority & 7, LOG_ERR) << r.message;
    ASSERT_TRUE(dfw_.AddUserGroupMembership(bob));
    EXPECT_EQ(dfw_.AddUserContext(bob), kDfwDone);
    EXPECT_EQ(FwModelControl::Attr(kVm, 3, Conn())->userSid, bob.userSid);
    EXPECT_EQ(log_.Count("CTX1007"), 0u);
}

TEST_F(DfwConnectorTest, WithoutFiltersNothingIsProgrammed) {
    EXPECT_FALSE(dfw_.AddUserGroupMembership(Ctx()));
    EXPECT_EQ(dfw_.AddUserContext(Ctx()), kDfwFailed);
    // Both calls above fail for want of filters, but this code is logged once between them.
    EXPECT_EQ(log_.Count("CTX1001"), 1u);
    // The refusal stays armed across the poll and meets the first attribute creation, which is the
    // one made for the membership. The VM has a filter by then, so the failure gets a code
    // different from that of a VM without filters.
    FwModelControl::FailNext("FW_CreateConnectionAttr", 4);
    FwModelControl::SetFilters({F(kVm, 1)});
    ASSERT_EQ(dfw_.GetFilters("tarvex-sfw"), 1);
    EXPECT_FALSE(dfw_.AddUserGroupMembership(Ctx()));
    EXPECT_EQ(log_.Count("CTX1002"), 1u);
}

TEST_F(DfwConnectorTest, InitRunsOnceAndAFailedInitIsTriedAgain) {
    // SetUp has already initialised the connector, and a second Init does nothing; without this
    // reset the armed failure would never be reached.
    dfw_.ResetForTest();
    log_.Clear();
    FwModelControl::FailNext("FW_Initialize", 1);
    EXPECT_THROW(dfw_.Init(), CtxtFwInitError);
    EXPECT_EQ(log_.Count("CTX1011"), 1u);
    log_.AtLevel(zem::LOG_LEVEL_INFO);
    dfw_.Init();
    dfw_.Init();
    // Two calls and one success line: the first Init tries again after the failure, and the second
    // finds the work done. Shutdown below is repeatable in the same way, with one line for the
    // thread's end.
    EXPECT_EQ(log_.Count("DfwConnector: Firewall library successfully initialized"), 1u);
    dfw_.Shutdown();
    dfw_.Shutdown();
    EXPECT_EQ(log_.Count("DfwConnector: FW GetFilters thread interrupted, exiting"), 1u);
}

TEST_F(DfwConnectorTest, PollsAndProgrammingRunTogether) {
    FwModelControl::SetFilters({F(kVm, 3), F(kVm, 7)});
    ASSERT_EQ(dfw_.GetFilters("tarvex-sfw"), 1);
    ASSERT_TRUE(dfw_.AddUserGroupMembership(Ctx()));
    std::atomic<bool> stop{false};
    std::atomic<int> programmed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop) dfw_.GetFilters("tarvex-sfw");
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            (void)dfw_.IsNetworkOversubBypassed();
            (void)dfw_.IsNetworkOversubDropped();
        }
    });
    // No ASSERT may stand between the start of the threads and their join: an early return would
    // destroy joinable threads, which ends the process.
    for (int i = 0; i < 200; ++i) {
        auto c = Ctx();
        // The ports run from 40000 to 40199, so each round programs a connection of its own.
        c.srcPort = 40000 + i;
        // A poll that replaces the map never leaves it empty in between.
        if (dfw_.AddUserContext(c) == kDfwDone) ++programmed;
    }
    // The threads loop until this flag is set, so it has to come before the joins.
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(programmed.load(), 200);
}

TEST(FwLibImplTest, DeviceCallsLogTheirFailures) {
    SyslogCapture log;
    FwLibImpl lib;
    lib.Close(-1);
    EXPECT_TRUE(log.Has({"CTX1152", "FwLibImpl: Invalid devId -1"}));
    // A negative descriptor is turned down with a log line and the result -1, the same result a
    // failed device call gives.
    EXPECT_EQ(lib.Ioctl(-5, 20, nullptr), -1);
    EXPECT_TRUE(log.Has({"FwLibImpl: Invalid devId -5"}));
    zem::test_support::TempDir dir("fwdev");
    EXPECT_LT(lib.Open(dir.Path("missing").c_str()), 0);
    EXPECT_TRUE(log.Has({"CTX1151", "No such file or directory"}));
    // Another path is the kernel's: its ioctl fails and the descriptor stays open for Close.
    const int fd = lib.Open(dir.Write("plain", "x").c_str());
    ASSERT_GE(fd, 0);
    int block = 0;
    EXPECT_EQ(lib.Ioctl(fd, 21, &block), -1);
    EXPECT_TRUE(log.Has({"CTX1154", "FwLibImpl: Ioctl cmd 21 failed on device"}));
    // The log is emptied so that the two counts below belong to the closes of this descriptor
    // alone.
    log.Clear();
    lib.Close(fd);
    EXPECT_EQ(log.Count("CTX1153"), 0u);
    lib.Close(fd);
    EXPECT_EQ(log.Count("CTX1153"), 1u) << "closed once already";
    FwModelControl::FailNext("open", 1);
    EXPECT_LT(lib.Open(kFwDeviceName), 0);
}

// zem-dfw-ctl against the control socket: its answer and exit status.
std::pair<std::string, int> DfwCtl(const std::string& socket, const std::string& args) {
    // The command goes through the shell without quoting, so the arguments split at spaces, and a
    // path containing a space would break it. Only standard output is captured.
    const std::string cmd =
        std::string(ZEM_BINARY_DIR) + "/hostsim/dfw/zem-dfw-ctl --socket " + socket + " " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {"", -1};
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    const int status = pclose(p);
    // pclose returns a wait status and not an exit code, so it has to be unpacked. The result -1
    // stands for a program that could not be started or did not exit normally, which keeps it
    // apart from the tool's own codes.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(DfwConnectorTest, TheControlSocketScriptsTheFirewallAndShowsWhatIsProgrammed) {
    zem::test_support::TempDir dir("dfwctl");
    const std::string socket = dir.Path("ctl.sock");
    ASSERT_TRUE(fwlib::StartControl(socket));
    EXPECT_EQ(DfwCtl(socket, "filter " + kVm + " vnic=3 bypass=4"), std::make_pair(std::string("ok\n"), 0));
    // A bad value and an unknown command both exit with 1, meaning that the control socket was
    // reached but refused the request. The last line of this test shows 2, for a socket that no
    // longer answers.
    EXPECT_EQ(DfwCtl(socket, "filter " + kVm + " vnic=x").second, 1);
    EXPECT_EQ(DfwCtl(socket, "bogus").second, 1);
    // The scripted filter takes effect at the next poll. Its bypass count of 4 is compared with
    // the 0 of the poll before, hence the indicator below.
    ASSERT_EQ(dfw_.GetFilters("tarvex-sfw"), 1);
    EXPECT_TRUE(dfw_.IsNetworkOversubBypassed());
    ASSERT_TRUE(dfw_.AddUserGroupMembership(Ctx()));
    EXPECT_EQ(dfw_.AddUserContext(Ctx()), kDfwDone);
    const auto dump = DfwCtl(socket, "dump");
    EXPECT_EQ(dump.second, 0);
    EXPECT_NE(dump.first.find("membership " + kVm + " vnic=3 user=" + kUser), std::string::npos)
        << dump.first;
    EXPECT_NE(dump.first.find("10.0.0.5:50000>10.0.0.9:443 proto=6 user=" + kUser), std::string::npos)
        << dump.first;
    // The injected status 70 is the "no membership" answer, so the connector reports that the
    // groups are not configured although the membership was programmed above: it goes by the
    // library's status.
    EXPECT_EQ(DfwCtl(socket, "fail FW_SetConnectionAttr 70").second, 0);
    auto other = Ctx();
    other.srcPort = 1;
    EXPECT_EQ(dfw_.AddUserContext(other), kDfwGroupsNotConfigured);
    fwlib::StopControl();
    EXPECT_EQ(DfwCtl(socket, "dump").second, 2);
}

}  // namespace
