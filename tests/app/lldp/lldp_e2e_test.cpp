// The LLDP reporter end to end over loopback: a zira of the simulated management plane asks the
// agent's "LldpVertical" host service for the LLDP interfaces; the request's payload reaches the
// LLDP helper (zemLumo.py) unchanged and the helper's bytes come back as the answer's
// LldpInterfacesMsg.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <optional>
#include <string>

#include "app/lldp/lldp.h"
#include "framework/lumo/lumo_client.h"
#include "framework/workgroup/framework_work_group.h"
#include "hostsim/mp/host_request.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/feature_app.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"

namespace zem::Korvel {
namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
namespace mp = hostsim::mp;

const std::string kHelper = std::string(ZEM_SOURCE_DIR) + "/hostsim/lumo/zemLumo.py";
const std::string kMaster = "c1000000-0000-4000-8000-0000000000b1";
const std::string kOther = "d2000000-0000-4000-8000-0000000000b2";
constexpr const char* kHostService = "tarvex.zem.lldp.LldpHostService";
constexpr const char* kRequestType = "com.tarvex.zem.lldp.LldpInterfacesRequestMsg";

TEST(LldpE2E, ManagementPlaneRequestGetsTheHelpersBytes) {
    test_support::SyslogCapture syslog;
    Logger::logLevel = LOG_LEVEL_DEBUG;
    ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
    RegisterFeatureVerticals();
    test_support::SimulatedManagementPlane world;
    ASSERT_NO_FATAL_FAILURE(world.Start(kMaster, kOther, "korvel-lldp-e2e"));
    test_support::TempDir dir("lldpe2e");
    // LldpInterfacesMsg bytes: fields 1 and 2 as the helper encodes them.
    const std::string scripted(std::string("\x0a\x04") + "eth0" + "\x12\x02" + "sw");
    dir.Write("reply.bin", scripted);

    boost::property_tree::ptree config;
    config.put("provider.manual_clock", true);
    AsioZemProvider provider(config, "lldp-e2e");
    CreateFrameworkWorkGroup(provider);
    LumoClient::Options options;
    options.command = "python3 " + kHelper + " --socket " + dir.Path("LldpLumo") + " --rpcquery-reply " +
                      dir.Path("reply.bin") + " --log " + dir.Path("helper.log");
    options.pidFile = dir.Path("zem-lumo.pid");
    options.connectRetryInterval = 25ms;
    options.connectRetries = 400;
    LumoClient::CreateInstance(provider, options);
    boost::intrusive_ptr<WorkGroup> group(new WorkGroup("lldp", provider.metrics(), -1));
    group->Start(2);
    LldpUlvo::Options lldp;
    lldp.linkName = dir.Path("LldpLumo");
    boost::intrusive_ptr<LldpUlvo> worker(new LldpUlvo(&provider, group, lldp));
    worker->Start();
    LumoClient::GetInstance()->Launch();
    ASSERT_TRUE(Eventually([&] { return worker->PingLLdpLumo(); }, 20s));

    world.proxy->Start();
    mp::HostCall call;
    call.target = "LldpVertical";
    call.service = kHostService;
    const std::string query(
        "\x0a\x03"
        "all",
        5);
    std::optional<mp::HostCallResult> result;
    // The agent's host service is reachable once its stubs and registration are up.
    const bool answered = Eventually(
        [&] {
            world.forwardingClock().AdvanceToNext();
            call.request = mp::MakeHostRequest(kHostService, kRequestType, query, mp::NewCorrelationId());
            result = world.master->WaitHostCall(world.master->CallHost(call), 2s);
            return result && result->code == 0 && !result->replies.empty();
        },
        30s);
    if (!answered) {
        for (const std::string& line : syslog.MessagesContaining("LldpVertical")) {
            std::fprintf(stderr, "log: %s\n", line.c_str());
        }
    }
    ASSERT_TRUE(answered) << (result ? result->message : "no call");
    EXPECT_EQ(test_support::FieldOf(result->replies[0].payload(), 1), scripted);
    EXPECT_FALSE(syslog.MessagesContaining("Received RPC request from MP").empty());

    worker->Stop();
    group->Stop();
    LumoClient::GetInstance()->Stop();
    LumoClient::ReleaseInstance();
    DestroyFrameworkWorkGroup();
    world.Stop();
    ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
}

}  // namespace
}  // namespace zem::Korvel
