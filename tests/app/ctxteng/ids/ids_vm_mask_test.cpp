// The IDS client's event mask on the VMs, through the context core against the
// guest-introspection stand-in: what mask the library is given for a VM that powers on while
// IDS is on or off, and after IDS is switched on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/ctxteng/ctxt_client_handler.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ctxt_start_signal.h"
#include "app/ctxteng/ids/ids_client.h"
#include "platform/ovsec/ovsec.h"
#include "platform/ovsec/ovsec_model.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/app/ctxteng/ids/ids_updates.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace Ctxt {
namespace {

namespace db = tarvex::zem::tarndb;
using zem::test_support::Eventually;

class IdsVmMaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        Ids::GetInstance().ResetForTest();
        CtxtStartSignal::Instance().Reset();
        CtxtClientHandler::GetInstance().ResetClients();
        std::filesystem::create_directories(dir_.Path("pcaps"));
        params_.ids.pcapDirPath = dir_.Path("pcaps");
        params_.ids.idsSocketName = dir_.Path("eve.socket");
        params_.ids.extLogSocketName = dir_.Path("ext.socket");
        params_.TimerInterval = 3600;
        for (int i = 1; i <= 2; ++i) {
            ovsec::Guest guest;
            guest.biosUuid = "bios-" + std::to_string(i);
            guest.configPath = "/guests/ulvo-" + std::to_string(i) + "/ulvo-" + std::to_string(i) + ".pendo";
            guest.kqUuid = "42 10 cb 2f 1b 2a 4c 6e-8e 3b 5d 2a 9f 0c 1e 7" + std::to_string(i);
            guest.osFamily = OVSEC_OS_LINUX;
            model_.SetGuest(Vm(i), guest);
        }
        boost::shared_ptr<zem::tarndb::TarnDbClient> db;
        boost::shared_ptr<zem::olk::OLKService> profiles;
        CtxtCore::GetInstance().Initialize("0", "4", "50", kClientIds, params_, nullptr, db, profiles);
        ASSERT_TRUE(Eventually([] { return CtxtStartSignal::Instance().Done(); }));
        started_ = true;
    }
    void TearDown() override {
        if (started_) CtxtCore::GetInstance().Shutdown(kClientIds);
        Ids::GetInstance().ResetForTest();
        SNUtilControl::Reset();
    }

    static std::string Vm(int i) { return "ulvo-" + std::to_string(i); }
    void Toggle(bool enabled) {
        Ids::GetInstance().HandleSecurityFeatureToggle(
            test::Update(db::SECURITY_FEATURE_TOGGLE, test::Toggle(1, {{4, enabled ? 1 : 0}}), 7));
        ASSERT_EQ(Ids::GetInstance().IsEnabled(), enabled);
    }
    // The events mask the library holds for the VM after its next timer tick (where the core
    // pushes a changed mask).
    uint64_t PushedMask(int i) {
        EXPECT_TRUE(model_.Timer(Vm(i)));
        EXPECT_TRUE(model_.WaitIdle(10000));
        return model_.EventsMask(Vm(i));
    }
    void PowerOn(int i) {
        ASSERT_TRUE(model_.PowerOn(Vm(i)));
        ASSERT_TRUE(model_.WaitIdle(10000));
    }

    zem::test_support::SyslogCapture log_;
    zem::test_support::TempDir dir_{"ids-vm-mask"};
    ovsec::Model& model_ = ovsec::Model::Instance();
    CtxtClientParamBlock params_;
    bool started_ = false;
};

// The IDS mask (0x48, the pre-connect pair, with the protocol bits 0xE00) reaches a VM that powers
// on while IDS is on, through the power-on handler; one that powered on while IDS was off has
// only the protocol bits until IDS is switched on, which reaches it through the all-VM call.
TEST_F(IdsVmMaskTest, AVmPoweredOnWhileIdsIsOnGetsTheIdsMask) {
    PowerOn(1);
    EXPECT_EQ(PushedMask(1), 0xe00u) << log_.All();
    Toggle(true);
    EXPECT_EQ(PushedMask(1), 0xe48u) << log_.All();
    PowerOn(2);
    EXPECT_EQ(PushedMask(2), 0xe48u) << log_.All();
    EXPECT_TRUE(CtxtCore::GetInstance().IsNetworkEventEnabled("4210cb2f-1b2a-4c6e-8e3b-5d2a9f0c1e72",
                                                              kClientTypeIds, 0));
    Toggle(false);
    EXPECT_EQ(PushedMask(2), 0xe00u) << log_.All();
}

}  // namespace
}  // namespace Ctxt
