// The SmartNIC relay registries: which persona builds what for which call and app type, a type
// outside the five storing nothing, unregistration, the list and the all-connected check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/asio_zem_provider.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "vekclient/cli/sn_vek_client_list.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/snprivate/sn_registration.h"
#include "vekclient/snproxy/snproxy_client_common.h"

namespace zem {
namespace {

class SNRegistrationTest : public ::testing::Test {
  protected:
    void Use(int persona) {
        SNUtilControl::Reset();
        SNUtilControl::SetNodePersona(persona);
        SNProxyClientCommon::ResetInstanceForTest();
        SNProxyClientCommon::Init("korvel-test", SNProxyClientCommon::kEndPoint);
        ResetVekClientRegistryForTest(persona);
    }
    void TearDown() override {
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        SNProxyClientCommon::ResetInstanceForTest();
        SNUtilControl::Reset();
    }
    void Register(bool host, const std::string& appType) {
        auto cb = [](pmqClientMessage*) {};
        if (host)
            RegisterSNHostVekClient(provider_, cb, appType, "korvel-test", 1, 9002, 30000000, 5000000);
        else
            RegisterSNVekClient(provider_, cb, appType, "korvel-test", 1, 9002, 30000000, 5000000);
    }
    AsioZemProvider provider_;
};

TEST_F(SNRegistrationTest, PersonaCallAndTypeDecideWhatIsBuilt) {
    struct Case {
        int persona;
        bool hostCall;
        std::string appType;
        bool built;
    } cases[] = {
        {SNUtil::kPersonaHostWithSmartNICs, true, "SwitchingVertical", true},
        {SNUtil::kPersonaHostWithSmartNICs, true, "ZEM-IdsPcapService", true},
        {SNUtil::kPersonaHostWithSmartNICs, true, "ZEM-IntrusionServices", true},
        {SNUtil::kPersonaHostWithSmartNICs, false, "SwitchingVertical", false},
        {SNUtil::kPersonaSmartNIC, false, "HealthCheck", true},
        {SNUtil::kPersonaSmartNIC, false, "Velquist", true},
        {SNUtil::kPersonaSmartNIC, true, "HealthCheck", false},
        {SNUtil::kPersonaRegularHost, true, "SwitchingVertical", false},
        {SNUtil::kPersonaRegularHost, false, "SwitchingVertical", false},
        {SNUtil::kPersonaHostWithSmartNICs, true, "Lldp", false},
        {SNUtil::kPersonaSmartNIC, false, "Lldp", false},
    };
    for (const Case& c : cases) {
        Use(c.persona);
        Register(c.hostCall, c.appType);
        auto client = GetSNVekClient(c.appType);
        EXPECT_EQ(static_cast<bool>(client), c.built) << c.persona << " " << c.hostCall << " " << c.appType;
        std::vector<VekClientListEntry> list;
        GetSNVekClientList(list);
        EXPECT_EQ(list.size(), c.built ? 1u : 0u) << c.appType;
        if (client) {
            EXPECT_EQ(client->GetConnectionState(), 1);
            EXPECT_EQ(client->GetSNProxyClient(), SNProxyClientCommon::getInstance());
        }
    }
}

TEST_F(SNRegistrationTest, UnknownTypeLeavesTheRegistryAloneAndUnregisterDrops) {
    Use(SNUtil::kPersonaHostWithSmartNICs);
    EXPECT_TRUE(GetVekClientAllSNAppsConnected());  // nothing registered
    Register(true, "SwitchingVertical");
    Register(true, "NotAFeature");
    std::vector<VekClientListEntry> list;
    GetSNVekClientList(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].appType, "SwitchingVertical");
    EXPECT_FALSE(GetVekClientAllSNAppsConnected());
    OpenSNVekClient("SwitchingVertical");
    OpenSNVekClient("NotAFeature");
    UnRegisterSNHostVekClient("SwitchingVertical");
    UnRegisterSNHostVekClient("SwitchingVertical");
    EXPECT_FALSE(GetSNVekClient("SwitchingVertical"));
    EXPECT_TRUE(GetVekClientAllSNAppsConnected());
}

}  // namespace
}  // namespace zem
