// A VM's guest data through the core against the guest-introspection stand-in: what power-on
// reads of the guest's operating system, the introspection versions fetched on the timer with
// their retries, the VM configuration file's KQ uuid, and the copies readers take while the
// timer thread writes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/ctxteng/ctxt_client_handler.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ctxt_start_signal.h"
#include "app/ctxteng/vm_data.h"
#include "platform/ovsec/ovsec.h"
#include "platform/ovsec/ovsec_model.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using namespace Ctxt;
using zem::test_support::Eventually;
using zem::test_support::SyslogCapture;

// The same uuid in its two spellings. Guests and VM records carry the one without dashes, while
// the core's lookup and its log lines use the dashed one.
const std::string kNcKq = "4210cb2f1b2a4c6e8e3b5d2a9f0c1e7d";
const std::string kKq = "4210cb2f-1b2a-4c6e-8e3b-5d2a9f0c1e7d";

ovsec::Guest Windows() {
    ovsec::Guest g;
    // Given with dashes on purpose: the VM record must hold it without them.
    g.biosUuid = "5010cb2f-1b2a-4c6e-8e3b-5d2a9f0c1e7d";
    g.configPath = "/guests/vm1/vm1.pendo";
    g.kqUuid = kNcKq;
    g.osFamily = OVSEC_OS_WINDOWS;
    g.majorVersion = 10;
    g.minorVersion = 0;
    g.buildNumber = 17763;
    // The order matters: the tests expect these back as driver, network driver, tools and umc
    // version.
    g.giTexts = {"12.1.0", "12.1.1", "12.3.5", "1.0.2"};
    return g;
}

ovsec::Guest Linux() {
    // Starting from the Windows guest keeps the uuids and the configuration path, so the same
    // lookup by kKq finds either guest.
    ovsec::Guest g = Windows();
    g.osFamily = OVSEC_OS_LINUX;
    g.linuxTexts = {"core-11.1",         "Ubuntu",          "Ubuntu 20.04.6 LTS", "20.04", "focal",
                    "5.4.0-150-generic", "#167-Ubuntu SMP", "GNU/Linux"};
    // A Linux guest gives two version texts, read back as the service version and the network
    // driver version.
    g.giTexts = {"2.3.0", "2.3.1"};
    g.agentStatus = 3;
    return g;
}

class VmDataTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The start signal is shared by the whole process. If an earlier test left it done, the
        // wait in Start would end before this test's core is up.
        CtxtStartSignal::Instance().Reset();
        CtxtClientHandler::GetInstance().ResetClients();
        params_.TimerInterval = 3600;
        log_.AtLevel(zem::LOG_LEVEL_DEBUG);
    }
    void TearDown() override {
        // started_ is set only after the start signal was seen, so a test whose Start failed does
        // not shut the core down here.
        if (started_) CtxtCore::GetInstance().Shutdown(kClientSample);
        // The model is one instance for all tests, so the flag would otherwise carry over into the
        // next one.
        model_.SetOversizedLengths(false);
    }

    void Start() {
        boost::shared_ptr<zem::tarndb::TarnDbClient> db;
        boost::shared_ptr<zem::olk::OLKService> profiles;
        CtxtCore::GetInstance().Initialize("0", "2", "99", kClientSample, params_, nullptr, db, profiles);
        ASSERT_TRUE(Eventually([] { return CtxtStartSignal::Instance().Done(); }));
        started_ = true;
    }
    // The guest powers on as vm1; false when the core did not add it.
    bool PowerOn(const ovsec::Guest& guest) {
        // The guest must be in the model before it powers on, and the model must be idle before
        // the lookup, or the answer could come before the core has handled the event.
        model_.SetGuest("vm1", guest);
        EXPECT_TRUE(model_.PowerOn("vm1"));
        EXPECT_TRUE(model_.WaitIdle(10000));
        return CtxtCore::GetInstance().GetPoweredOnVmData(kKq) != nullptr;
    }
    // `n` timer events, in batches the library's per-VM queue holds.
    void Ticks(int n) {
        // Waits after every 50th event and once more at the end: 110 events wait after 50, after
        // 100 and after the last 10.
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(model_.Timer("vm1"));
            if (i % 50 == 49) {
                ASSERT_TRUE(model_.WaitIdle(10000));
            }
        }
        ASSERT_TRUE(model_.WaitIdle(10000));
    }
    // Null when the core holds no such VM. Tests call this again after more ticks instead of
    // keeping an earlier result.
    boost::shared_ptr<VmData> Vm() { return CtxtCore::GetInstance().GetPoweredOnVmData(kKq); }

    SyslogCapture log_{};
    ovsec::Model& model_ = ovsec::Model::Instance();
    CtxtClientParamBlock params_;
    bool started_ = false;
};

TEST_F(VmDataTest, AWindowsGuestsOperatingSystemAtPowerOn) {
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        uint8_t productType;
        uint16_t servicePackMajor;
        bool rdsh;
        bool hostTypeKnown;
        const char* wantProduct;
        bool wantRdsh;
    };
    // Product type 7 has no name and must read UNKNOWN. vm1 is not powered off between rows, so
    // each power-on has to replace what the row before left in the record.
    const Case cases[] = {
        {3, 2, false, true, "SERVER", false},
        {7, 0, false, true, "UNKNOWN", false},
        {1, 1, true, true, "WORKSTATION", true},
        // The host type cannot be had: the guest is taken for a session host.
        {2, 0, false, false, "DOMAIN CONTROLLER", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wantProduct);
        // The counts below are per row; without this, the lines of earlier rows would add up.
        log_.Clear();
        ovsec::Guest g = Windows();
        g.productType = c.productType;
        g.servicePack = "Service Pack " + std::to_string(c.servicePackMajor);
        g.servicePackMajor = c.servicePackMajor;
        g.servicePackMinor = 1;
        g.rdsh = c.rdsh;
        g.hostTypeKnown = c.hostTypeKnown;
        ASSERT_TRUE(PowerOn(g)) << log_.All();
        auto vm = Vm();
        EXPECT_EQ(vm->biosUuid, "5010cb2f1b2a4c6e8e3b5d2a9f0c1e7d");
        EXPECT_EQ(vm->ncKqUuid, kNcKq);
        EXPECT_EQ(vm->guestInfo.osType, 1u);
        const WinInfo& w = vm->guestInfo.windows;
        EXPECT_EQ(w.majorVersion, "10");
        EXPECT_EQ(w.buildNumber, "17763");
        EXPECT_EQ(w.servicePack, g.servicePack);
        EXPECT_EQ(w.servicePackMajor, std::to_string(c.servicePackMajor));
        EXPECT_EQ(w.servicePackMinor, "1");
        EXPECT_EQ(w.productType, c.wantProduct);
        EXPECT_EQ(w.terminalSvcEnabled, c.wantRdsh);
        EXPECT_EQ(vm->rdsh, c.wantRdsh);
        // No timer event has been sent yet, and power-on alone does not fetch the introspection
        // versions.
        EXPECT_FALSE(vm->guestInfo.giInfoValid);
        EXPECT_EQ(log_.Count("CTX284"), c.hostTypeKnown ? 0u : 1u);
        EXPECT_TRUE(log_.Has({"  productType        : ", c.wantProduct})) << log_.All();
        EXPECT_EQ(log_.Count(" No GI Info"), 1u);
    }
}

TEST_F(VmDataTest, ALinuxGuestsReleaseIsKeptButNotShown) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(PowerOn(Linux())) << log_.All();
    // A copy, not a reference: the pointer Vm() returns is a temporary that is gone after this
    // statement.
    const LinInfo l = Vm()->guestInfo.linux;
    EXPECT_EQ(l.lsbVersion, "core-11.1");
    EXPECT_EQ(l.distributionId, "Ubuntu");
    EXPECT_EQ(l.distributionDescription, "Ubuntu 20.04.6 LTS");
    EXPECT_EQ(l.distributionRelease, "20.04");
    EXPECT_EQ(l.distributionCodename, "focal");
    EXPECT_EQ(l.os, "GNU/Linux");
    EXPECT_TRUE(log_.Has({"  distributionCodename    : focal"}));
    EXPECT_EQ(log_.Count("distributionRelease"), 0u);
    EXPECT_EQ(log_.Count("CtxtCore: Invalid OS Type"), 0u);
}

TEST_F(VmDataTest, IntrospectionVersionsAreFetchedEveryFifthTickUntilTheAgentAnswers) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ovsec::Guest g = Windows();
    // One answer is used up per attempt, so the fourth attempt is the first to succeed.
    g.giAnswers = {OVSEC_ERROR_GUEST_NOT_READY, OVSEC_ERROR_GUEST_NOT_READY, OVSEC_ERROR_GUEST_NOT_READY};
    ASSERT_TRUE(PowerOn(g));
    // Ticks 1-4 ask nothing; 5, 10, 15 find the agent not ready; 20 fetches.
    ASSERT_NO_FATAL_FAILURE(Ticks(4));
    EXPECT_EQ(log_.Count("CtxtCore: Trying to get GI Info"), 0u);
    // 4 + 15 = 19 ticks, which takes in the attempts at 5, 10 and 15 and stops one short of the
    // fourth.
    ASSERT_NO_FATAL_FAILURE(Ticks(15));
    const auto notReady = log_.MessagesContaining("Thin Agent is not yet ready");
    ASSERT_EQ(notReady.size(), 3u) << log_.All();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(
            notReady[i].find("error: OVSEC_ERROR_GUEST_NOT_READY, timer#: " + std::to_string(5 * (i + 1))),
            std::string::npos)
            << notReady[i];
    }
    EXPECT_FALSE(Vm()->guestInfo.giInfoValid);
    ASSERT_NO_FATAL_FAILURE(Ticks(1));
    EXPECT_TRUE(log_.Has({"CtxtCore: Got GI Info for VM Id: " + kKq + ", timer#: 20"})) << log_.All();
    auto vm = Vm();
    EXPECT_TRUE(vm->guestInfo.giInfoValid);
    EXPECT_EQ(vm->guestInfo.windows.driverVersion, "12.1.0");
    EXPECT_EQ(vm->guestInfo.windows.networkDriverVersion, "12.1.1");
    EXPECT_EQ(vm->guestInfo.windows.toolsVersion, "12.3.5");
    EXPECT_EQ(vm->guestInfo.windows.umcVersion, "1.0.2");
    EXPECT_TRUE(log_.Has({"  toolsVersion     : 12.3.5"}));
    // Fetched once: no further attempt.
    ASSERT_NO_FATAL_FAILURE(Ticks(10));
    // Four attempts in all, at ticks 5, 10, 15 and 20. Ticks 25 and 30 fall in the last batch and
    // must not ask again.
    EXPECT_EQ(log_.Count("CtxtCore: Trying to get GI Info"), 4u);
}

TEST_F(VmDataTest, OtherIntrospectionFailuresAreRetriedAsWell) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ovsec::Guest g = Linux();
    // Tick 5 meets the time-out, which is logged as a failure (CTX282). Tick 10 meets
    // NOT_SUPPORTED, which is logged like an agent that is not ready. Tick 15 fetches.
    g.giAnswers = {OVSEC_ERROR_TIMEOUT, OVSEC_ERROR_NOT_SUPPORTED};
    ASSERT_TRUE(PowerOn(g));
    ASSERT_NO_FATAL_FAILURE(Ticks(15));
    EXPECT_EQ(log_.Count("CTX282"), 1u) << log_.All();
    EXPECT_TRUE(log_.Has({"CtxtCore: Failed to get GI Info for VM Id: " + kKq, "OVSEC_ERROR_TIMEOUT"}));
    EXPECT_TRUE(log_.Has({"Thin Agent is not yet ready", "OVSEC_ERROR_NOT_SUPPORTED, timer#: 10"}));
    const LinInfo l = Vm()->guestInfo.linux;
    EXPECT_EQ(l.status, 3u);
    EXPECT_EQ(l.serviceVersion, "2.3.0");
    EXPECT_EQ(l.networkDriverVersion, "2.3.1");
    EXPECT_TRUE(log_.Has({"  serviceVersion          : 2.3.0"}));
}

TEST_F(VmDataTest, AnAgentTooOldForTheOsQueryStillAddsTheVm) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ovsec::Guest g = Windows();
    // Only the operating system query fails: the type stays 0, where a Windows guest otherwise
    // gets 1, and the VM is added all the same.
    g.osInfoStatus = OVSEC_ERROR_NOT_SUPPORTED;
    ASSERT_TRUE(PowerOn(g)) << log_.All();
    EXPECT_EQ(Vm()->guestInfo.osType, 0u);
    EXPECT_TRUE(log_.Has({"OVSecUtil: Detected old thin agent from OS Info"}));
}

TEST_F(VmDataTest, TheKqUuidComesFromTheVmConfigurationFile) {
    ASSERT_NO_FATAL_FAILURE(Start());
    zem::test_support::TempDir dir{"vmdata"};
    struct Case {
        const char* name;
        std::string file;  // empty: no file
        bool added;
    };
    // The first row shows that the key matches in capitals and that the quotes are taken off. The
    // other three each leave the uuid empty, so they share one outcome: CTX283 and a skipped VM.
    const Case cases[] = {
        {"quoted, capitals", "displayName = \"vm1\"\nKQ.UUID = \"" + kNcKq + "\"\n", true},
        {"no key", "displayName = \"vm1\"\nuuid.bios = \"42 10\"\n", false},
        {"no file", "", false},
        {"too short", "kq.uuid = \"4210cb2f\"\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        ovsec::Guest g = Windows();
        g.kqUuid.clear();  // the file is the test's
        g.configPath = c.file.empty() ? dir.Path("missing.pendo") : dir.Write("vm1.pendo", c.file);
        EXPECT_EQ(PowerOn(g), c.added) << log_.All();
        if (!c.added) {
            EXPECT_EQ(log_.Count("CTX283"), 1u);
            EXPECT_TRUE(log_.Has({"CtxtCore: Skipping the VM: " + g.configPath + " as VM KQ UUID is empty"}));
        }
        // PowerOn reports whether kKq can be found, so a VM left on by the first row would make
        // the rows that must not add one look added.
        ASSERT_TRUE(model_.PowerOff("vm1"));
        ASSERT_TRUE(model_.WaitIdle(10000));
    }
}

TEST_F(VmDataTest, TextsClaimingMoreThanTheRecordHoldsAreCutAtItsEnd) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Set before power-on, since the Linux texts are read then; the version texts follow at the
    // fifth tick.
    model_.SetOversizedLengths(true);
    ovsec::Guest g = Linux();
    ASSERT_TRUE(PowerOn(g)) << log_.All();
    ASSERT_NO_FATAL_FAILURE(Ticks(5));
    auto vm = Vm();
    // Each text runs to the end of the buffer, no further.
    EXPECT_EQ(vm->guestInfo.linux.lsbVersion.rfind("core-11.1", 0), 0u);
    EXPECT_TRUE(vm->guestInfo.giInfoValid);
    // This text is compared whole. lsbVersion above is checked by its beginning alone, because its
    // cut also takes in what follows it in the buffer.
    EXPECT_EQ(vm->guestInfo.linux.networkDriverVersion, "2.3.1");
}

// Readers copy the record under the VM-map lock while the timer thread writes the versions.
TEST_F(VmDataTest, CopiesTakenWhileTheVersionsArriveAreWhole) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ovsec::Guest g = Windows();
    // Twenty refusals use up the attempts at ticks 5 to 100, so the versions arrive at tick 105,
    // within the 110 sent below, while the reader has long been copying.
    g.giAnswers.assign(20, OVSEC_ERROR_GUEST_NOT_READY);
    ASSERT_TRUE(PowerOn(g));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            auto vm = Vm();
            // umcVersion is the last of the four texts. A copy that is marked valid but lacks it
            // was taken halfway through the write. Copies not yet marked valid are not counted.
            if (vm && vm->guestInfo.giInfoValid && vm->guestInfo.windows.umcVersion != "1.0.2") ++torn;
        }
    });
    ASSERT_NO_FATAL_FAILURE(Ticks(110));
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(Vm()->guestInfo.giInfoValid);
}

TEST(ProductTypeTest, Names) {
    EXPECT_STREQ(ProductTypeToString(1), "WORKSTATION");
    EXPECT_STREQ(ProductTypeToString(2), "DOMAIN CONTROLLER");
    EXPECT_STREQ(ProductTypeToString(3), "SERVER");
    // 0 and 7 lie on either side of the named range 1 to 3.
    EXPECT_STREQ(ProductTypeToString(0), "UNKNOWN");
    EXPECT_STREQ(ProductTypeToString(7), "UNKNOWN");
}

}  // namespace
