// What the live-trace tests share: the simulated management plane (two ziras behind the
// transport-node proxy), the simulated data path on the agent's real data-path link, the
// upload script and capture directory of a temporary folder, and a GlimraApp (the process's
// instance) on a manual clock, brought up until its messaging client is acknowledged.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "app/glimra/glimra_app.h"
#include "framework/lcp/lcp_adapter.h"
#include "framework/logger.h"
#include "framework/uuid.h"
#include "hostsim/dp/dp_sim.h"
#include "hostsim/mp/host_request.h"
#include "hostsim/mp/mp_sim.h"
#include "hostsim/mp/unified_message.h"
#include "platform/metrics/metric_registry.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "proto/glimra.zem.pb.h"
#include "tests/app/sbundle/sbundle_harness.h"
#include "tests/fixtures/data_path_link.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/feature_app.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/private/vek_private_app_parts.h"

namespace zem::Korvel::testing {

namespace gl = tarvex::zem::glimra;
namespace mp = hostsim::mp;
using namespace std::chrono_literals;
using test_support::Eventually;
using test_support::FieldOf;

inline constexpr auto kWait = 10s;
inline const std::string kMaster = "c1000000-0000-4000-8000-000000000001";
inline const std::string kOther = "d2000000-0000-4000-8000-000000000002";
// Call passes this name along with the serialized envelope, so it has to name the type that
// envelope was serialized from.
inline constexpr const char* kRequestType = "com.tarvex.zem.glimra.GlimraMsg";

// The secondary flag is touched only when it is true, so a default call leaves that field unset in
// the message.
inline gl::GlimraMetadataMsg Meta(uint64_t id, bool secondary = false) {
    gl::GlimraMetadataMsg m;
    m.set_session_id(id);
    if (secondary) m.set_secondary(true);
    return m;
}

// One message a zira received from the app, parsed by its type name.
struct Published {
    std::string typeName;
    // Still serialized: the bytes of the single payload field that carried the message, to be
    // parsed as the type named by typeName.
    std::string body;
};

// SetUp starts both simulators but no app, so a test calls BringUp before anything that uses app_.
// The app, the client registry and the upload tools are process-wide, which is why TearDown puts
// them back for the next test.
class GlimraWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        RegisterFeatureVerticals();
        GlimraUploadTools tools;
        tools.python = kPython;
        tools.uploadScript = std::string(ZEM_SOURCE_DIR) + "/hostsim/sbundle/sbundle-upload.py";
        tools.captureDir = dir_.Path("capture") + "/";
        SetGlimraUploadTools(tools);
        // A fatal assertion inside Start returns only from Start. The wrapper makes SetUp stop as
        // well, so the link is not started on top of a failed management plane.
        ASSERT_NO_FATAL_FAILURE(world_.Start(kMaster, kOther, "korvel-glimra"));
        hostsim::dp::DpSimOptions o;
        o.socket_path = dir_.Path("zema_link");
        o.glimra.capture_dir = dir_.Path("capture");
        ASSERT_NO_FATAL_FAILURE(link_.Start(o, kWait));
    }

    // The app goes first, while the link, the management plane and the provider it was given still
    // exist. GoogleTest also runs this after a fatal failure in SetUp, so it can be reached
    // without an app having been created.
    void TearDown() override {
        GlimraApp::DestroyInstance();
        link_.Stop();
        ClearVekPrivateMakers("glimra");
        world_.Stop();
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        SetGlimraUploadTools(GlimraUploadTools{});
    }

    // Creates and starts the app and steps both clocks until its client holds both ziras'
    // stubs, is acknowledged and the app initialised (the 2 s readiness tick).
    void BringUp() {
        app_ = GlimraApp::CreateInstance(&app_provider_, link_.adapter);
        app_->Start();
        world_.proxy->Start();
        // The condition has a side effect: each poll that fails moves both manual clocks on,
        // because no timer on them fires by itself. A fatal failure here only leaves BringUp, so a
        // caller that must stop wraps the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(Eventually([&] {
            auto client = GetVekClient("glimra");
            if (client && client->IsAppInitCompleted() && HasLog("Glimra App is initialized")) return true;
            world_.forwardingClock().AdvanceToNext();
            appClock().Advance(2s);
            return false;
        })) << "the live-trace client was never acknowledged";
    }

    // Sends the envelope from the master zira under a fresh correlation id and returns the number
    // CallHost gives the call. The reply is not awaited here; StatusOf reads it from the finished
    // result.
    uint64_t Call(const gl::GlimraMsg& envelope, bool oneWay = false) {
        mp::HostCall call;
        call.target = "glimra";
        call.service = gl::GlimraHostService::service_full_name();
        call.one_way = oneWay;
        call.request = mp::MakeHostRequest(call.service, kRequestType, envelope.SerializeAsString(),
                                           mp::NewCorrelationId());
        return world_.master->CallHost(call);
    }

    static gl::GlimraMsg Request(uint64_t id, const std::string& name = "", bool secondary = false) {
        gl::GlimraMsg m;
        *m.mutable_request()->mutable_metadata() = Meta(id, secondary);
        if (!name.empty()) m.mutable_request()->set_session_name(name);
        return m;
    }

    // The status a finished call's reply carries.
    static std::optional<gl::GlimraStatusMsg> StatusOf(const mp::HostCallResult& result) {
        // Exactly one reply is required, so both a call without replies and one with several give
        // nullopt, as does a status that fails to parse.
        if (result.replies.size() != 1) return std::nullopt;
        const mp::UnifiedLayout layout =
            mp::UnifiedLayout::ForService(gl::GlimraMpService::service_full_name());
        gl::GlimraStatusMsg status;
        if (!status.ParseFromString(
                FieldOf(result.replies[0].payload(), layout.MpFieldFor(GlimraApp::kStatusTypeId))))
            return std::nullopt;
        return status;
    }

    // The app's publications that the master zira received, in order.
    std::vector<Published> PublishedToMaster() {
        std::vector<Published> out;
        for (const auto& r : world_.master->Received()) {
            // rfind with position 0 tests only the start of the name. The final dot matters:
            // "com.tarvex.zem.glimra.GlimraMsg" has an M in that place and is skipped.
            if (r.type_name.rfind("com.tarvex.zem.glimra.Glimra.", 0) != 0) continue;
            out.push_back({r.type_name, FieldOf(r.envelope.payload(), r.field)});
        }
        return out;
    }
    // Returns whatever has arrived when the wait ends, which may be fewer or more than n, so
    // callers check the size before indexing. Each poll replaces the whole list, so nothing is
    // counted twice.
    std::vector<Published> WaitPublished(size_t n) {
        std::vector<Published> got;
        Eventually([&] { return (got = PublishedToMaster()).size() >= n; });
        return got;
    }

    bool HasLog(const std::string& text) { return log_.Count(text) > 0; }
    // Only polls and moves no clock. A test waiting for a line that a timer produces has to
    // advance appClock itself.
    bool WaitLog(const std::string& text) {
        return Eventually([&] { return HasLog(text); });
    }
    // The ids the app's table holds.
    std::vector<uint64_t> Ids() {
        // Needs BringUp first, since app_ is null until then.
        std::vector<uint64_t> ids;
        for (const auto& [id, name] : app_->ListSessions()) ids.push_back(id);
        return ids;
    }

    static tarvex::zem::UuidMsg HostTn() {
        UUID tn;
        UUID::FromString(test_support::SimulatedManagementPlane::kTnUuid, &tn);
        tarvex::zem::UuidMsg m;
        // The 128-bit id travels as two halves, the high one in left and the low one in right.
        m.set_left(tn.High());
        m.set_right(tn.Low());
        return m;
    }

    // Relies on app_provider_ being built with Config(true), which asks for the manual clock.
    ManualTimerFactory& appClock() { return *app_provider_.manual_timers(); }

    // Static because it runs in the initializer of app_provider_, while the fixture is still being
    // constructed.
    static boost::property_tree::ptree Config(bool manual) {
        boost::property_tree::ptree c;
        c.put("provider.manual_clock", manual);
        return c;
    }

    // Declared first, so it is constructed before the other members of this class and destroyed
    // after them.
    test_support::SyslogCapture log_;
    test_support::TempDir dir_{"glimra"};
    AsioZemProvider app_provider_{Config(true), "glimra"};
    test_support::DataPathLink link_;
    test_support::SimulatedManagementPlane world_;
    // Not owned: it points at the process's instance, which DestroyInstance ends in TearDown.
    GlimraApp* app_ = nullptr;
};

}  // namespace zem::Korvel::testing
