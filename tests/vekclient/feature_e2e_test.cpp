// The single-message feature clients end to end over loopback: a test feature registers each
// app type through the registry, the simulated transport-node proxy announces two ziras of the
// simulated management plane, and the traffic of every app type flows both ways: registration
// (after the AppInit exchange where the feature runs it), a one-way message, a request and its
// echoed answer, a refused request, and the zira's calls of the feature's host service. Then
// the features' particular answers, and the faults of the management plane: a zira that
// vanishes and appears, lost streams, held calls, the stale-call purge and a restarted
// simulator. Timers run on manual clocks.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "hostsim/mp/host_request.h"
#include "hostsim/mp/mp_sim.h"
#include "hostsim/mp/unified_message.h"
#include "platform/rpc/app_status.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "proto/context.zem.pb.h"
#include "proto/context_idfw.zem.pb.h"
#include "proto/context_ids.zem.pb.h"
#include "proto/firewall.zem.pb.h"
#include "proto/glimra.zem.pb.h"
#include "proto/healthcheck.zem.pb.h"
#include "proto/lldp.zem.pb.h"
#include "proto/monitoring.zem.pb.h"
#include "proto/oxa.zem.pb.h"
#include "proto/packetcapture.zem.pb.h"
#include "proto/support_bundle.zem.pb.h"
#include "proto/velquist.zem.pb.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/feature_app.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/feature/vek_feature_vertical.h"
#include "vekclient/feature/vek_feature_verticals.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/private/vek_client_private.h"
#include "vekclient/private/vek_private_app_parts.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
namespace mp = hostsim::mp;
namespace tz = tarvex::zem;
using test_support::Delivered;
using test_support::Eventually;
using test_support::FeatureApp;
using test_support::FieldOf;
using test_support::Outgoing;
using test_support::TrackingOf;

// An upper limit on real time for a single wait, not a delay. The timers under test run on manual
// clocks, so this limit bounds only the loopback traffic between threads and processes.
constexpr auto kWait = 10s;
const std::string kMaster = "c1000000-0000-4000-8000-000000000001";
const std::string kOther = "d2000000-0000-4000-8000-000000000002";

// What the test needs of a per-service client whose stub type it does not name.
struct ClientProbe {
    // All three functions need a client of the stub type that the probe was made for. A probe
    // built from empty braces holds empty functions, and calling one throws
    // std::bad_function_call.
    std::function<size_t(VekClient&)> stubs;
    std::function<std::string(VekClient&)> master;
    std::function<size_t(VekClient&)> openCalls;  // inbound calls waiting for the feature's answer
};

// Binds the stub type once, so that the tests can treat clients of different types alike. The
// lambdas cast by reference, so a client made for another stub type ends in std::bad_cast instead
// of a wrong count. A row must therefore name the stub that belongs to its management-plane
// service.
template <class Stub>
ClientProbe Probe() {
    using Client = VekClientPrivate<Stub>;
    return {[](VekClient& c) { return dynamic_cast<Client&>(c).StubCount(); },
            [](VekClient& c) { return dynamic_cast<Client&>(c).getMasterZiraUuid(); },
            [](VekClient& c) { return dynamic_cast<Client&>(c).GetAppSpecific()->CallHandleCount(); }};
}

// One app type: its management-plane service (and stub), its host service, whether it runs
// the AppInit exchange, the type name it sends, whether it may make requests, and the type
// name of the management plane's request on its host service.
struct AppRow {
    // The character pointers in a row are borrowed, not owned. They point at string literals and
    // at service names, so a row can be copied or kept without care for their lifetime.
    const char* appType;
    const char* mpService;
    ClientProbe probe;
    // Decides whether the inbound half of the traffic test runs. Rows with null here also have a
    // null inType, so neither may be read before this one has been checked.
    const char* hostService;  // null: none
    bool appInit;
    // Serves two directions: the type of the feature's own messages and the type of its answer to
    // a host-service call. The field layout has to know it for both uses.
    const char* outType;
    // When false, the traffic test still tries a request, and expects the send itself to be turned
    // down so that no correlation id comes back.
    bool requests;
    const char* inType;
};

// Builds a fresh table on each call. Adding a row here is enough to run the whole traffic test for
// another app type, and TearDown then clears that type's makers as well.
std::vector<AppRow> AppRows() {
    using namespace tz;
    return {
        {"Context-Health", context::PelgiMpService::service_full_name(),
         Probe<context::PelgiMpService::Stub>(), context::PelgiHostService::service_full_name(), true,
         "com.tarvex.zem.context.HealthStatusMsg", true, "com.tarvex.zem.context.HealthStatusAckMsg"},
        {"IDFW-Vertical", context::idfw::IdfwMpService::service_full_name(),
         Probe<context::idfw::IdfwMpService::Stub>(), context::idfw::IdfwHostService::service_full_name(),
         false, "com.tarvex.zem.context.idfw.LoginLogoffEventMsg", true,
         "com.tarvex.zem.context.idfw.LoginLogoffEventAckMsg"},
        {"ZEM-IntrusionServices", context::ids::IdsMpService::service_full_name(),
         Probe<context::ids::IdsMpService::Stub>(), nullptr, false, "com.tarvex.zem.context.ids.EventInfoMsg",
         true, nullptr},
        {"ZEM-IdsPcapService", context::ids::IdsPcapSecurityDataService::service_full_name(),
         Probe<context::ids::IdsPcapSecurityDataService::Stub>(), nullptr, false,
         "tarvex.zem.context.ids.PcapInfoMsg", true, nullptr},
        {"ZEM-IpReputationEventService", firewall::IpReputationEventNotificationRpc::service_full_name(),
         Probe<firewall::IpReputationEventNotificationRpc::Stub>(), nullptr, false,
         "tarvex.zem.firewall.IpReputationService.IpReputationEventRequestMsg", false, nullptr},
        {"INVENTORY_DISCOVERY_APPLICATION", oxa::OxaMpService::service_full_name(),
         Probe<oxa::OxaMpService::Stub>(), oxa::OxaHostService::service_full_name(), true,
         "com.tarvex.zem.oxa.OxaMsg", true, "com.tarvex.zem.oxa.OxaMsg"},
        {"LldpVertical", lldp::LldpMpService::service_full_name(), Probe<lldp::LldpMpService::Stub>(),
         lldp::LldpHostService::service_full_name(), false, "com.tarvex.zem.lldp.LldpInterfacesMsg", true,
         "com.tarvex.zem.lldp.LldpInterfacesRequestMsg"},
        {"glimra", glimra::GlimraMpService::service_full_name(), Probe<glimra::GlimraMpService::Stub>(),
         glimra::GlimraHostService::service_full_name(), true,
         "com.tarvex.zem.glimra.Glimra.GlimraResponseMsg", true, "com.tarvex.zem.glimra.GlimraMsg"},
        {"Velquist", velquist::VelquistMpService::service_full_name(),
         Probe<velquist::VelquistMpService::Stub>(), velquist::VelquistHostService::service_full_name(), true,
         "com.tarvex.zem.velquist.Velquist.VelquistPacketInRequestMsg", true,
         "com.tarvex.zem.velquist.VelquistPacketOutRequestMsg"},
        {"PacketCapture", packetcapture::PckCapMpService::service_full_name(),
         Probe<packetcapture::PckCapMpService::Stub>(), packetcapture::PckCapHostService::service_full_name(),
         false, "com.tarvex.zem.packetcapture.PktCapHostToManagerMsg", true,
         "com.tarvex.zem.packetcapture.PktCapManagerToHostMsg"},
        {"HealthCheck", healthcheck::HealthCheckMpService::service_full_name(),
         Probe<healthcheck::HealthCheckMpService::Stub>(),
         healthcheck::HealthCheckHostService::service_full_name(), true,
         "com.tarvex.zem.healthcheck.HealthCheckReportMsg", true,
         "com.tarvex.zem.healthcheck.HealthCheckRequestMsg"},
        {"AlarmsProvider", monitoring::CollectorMpService::service_full_name(),
         Probe<monitoring::CollectorMpService::Stub>(), monitoring::CollectorHostService::service_full_name(),
         false, "com.tarvex.zem.monitoring.CollectorMpMsg", true,
         "com.tarvex.zem.monitoring.CollectorHostMsg"},
    };
}

// Returns a reference into a function-local static table, so tests can hold the row for as long as
// they like; a reference into a fresh AppRows() result would dangle. An unknown name records a
// failure and yields the first row, because a reference has to refer to something. The test then
// carries on with that row but is already marked as failed.
const AppRow& Row(const std::string& appType) {
    static const std::vector<AppRow> rows = AppRows();
    for (const AppRow& r : rows)
        if (appType == r.appType) return r;
    ADD_FAILURE() << "no row for " << appType;
    return rows.front();
}

// A feature message: opaque to the clients (its contents come with the feature), so any
// well-formed protobuf bytes stand for it.
// A field number that no feature message defines, so the bytes stay opaque (unknown fields
// are kept through a parse) whatever contents the features give their messages.
constexpr int kOpaqueField = 1000;
// Tests compare payloads byte for byte and sometimes find a delivery by its payload alone, so
// texts that must be told apart within one test need to differ, as the "one-way", "request" and
// "inbound" bodies of the traffic test do.
std::string Body(const std::string& text) {
    return mp::WriteUnified(0, "", kOpaqueField, text);
}

// Writes `env` to $ZEM_FEATURE_SEED_DIR/<name> when that is set: the seeds of the inbound fuzz
// target are taken from this traffic.
void KeepSeed(const std::string& name, const tz::messaging::GenericUnifiedMsg& env) {
    // Without the variable the tests leave no files behind. The directory must already exist: a
    // stream that fails to open ignores the write, so a wrong path yields no seed and no test
    // failure. A later run overwrites a seed of the same name.
    const char* dir = std::getenv("ZEM_FEATURE_SEED_DIR");
    if (dir == nullptr) return;
    std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
    out << env.SerializeAsString();
}

// Members are destroyed in reverse order of declaration, so the simulated world goes first, then
// the feature's provider, and the application side and the log capture last. The callbacks given
// to the registry capture this fixture and write to app_, which is why app_ must stay declared
// above the provider and the world.
class FeatureE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        // The registry is global to the process, so it is reset before the verticals are
        // registered and before a test can register a client. If the world fails to start, gtest
        // skips the test body but still runs TearDown, which must therefore cope with a world that
        // is only partly built.
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        RegisterFeatureVerticals();
        ASSERT_NO_FATAL_FAILURE(world_.Start(kMaster, kOther, "korvel-feature-e2e"));
    }

    void TearDown() override {
        // The diagnostics are printed before anything is torn down, while the Master can still
        // describe itself and before unregistration adds lines of its own to the log.
        if (HasFailure()) {
            for (const std::string& line : log_.Messages())
                if (line.find("vek-client") != std::string::npos)
                    std::fprintf(stderr, "log: %s\n", line.c_str());
            // The pointer can be null here: two tests drop the ziras themselves, and a failed
            // start may never have made them.
            if (world_.master) std::fprintf(stderr, "master: %s\n", world_.master->Describe().c_str());
        }
        // Clients leave the registry while the world is still up, and only then is the world
        // stopped. The makers are global too, so they are cleared for every row. The support
        // bundle has no row, hence its own line below.
        for (const std::string& app : registered_) UnRegisterVekClient(app);
        for (const AppRow& r : AppRows()) ClearVekPrivateMakers(r.appType);
        ClearVekPrivateMakers("SupportBundle");
        world_.Stop();
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
    }

    boost::shared_ptr<VekClient> Register(const std::string& appType) {
        EXPECT_TRUE(RegisterVekClient(
            feature_provider_, [this](pmqClientMessage* m) { app_.OnMessage(m); }, appType, "unused", 1,
            kVekRpcAgentPort, 30000000, 5000000,
            [this](VekClientStatusCode code, const std::string& detail) { app_.OnError(code, detail); }));
        // The name is noted even when registration failed, so TearDown tries to unregister
        // whatever may have been left behind. The result is null when the registry holds no client
        // under this name, and callers must check it before use.
        registered_.push_back(appType);
        boost::shared_ptr<VekClient> client = GetVekClient(appType);
        if (client) client->Open(nullptr);
        return client;
    }

    // Two independent clocks. Timers of the client, such as the AppInit retry and the purge of
    // open calls, run on the forwarding clock; the age of an open host call is measured on the
    // feature's clock. Advancing one does not move the other.
    ManualTimerFactory& forwardingClock() { return world_.forwardingClock(); }
    ManualTimerFactory& featureClock() { return *feature_provider_.manual_timers(); }

    // Tests the condition before moving time, so no timer fires when the state is already reached,
    // and tests it again after each step. Each step jumps to the next due timer, however far off
    // it is, so the predicate can run many times and has to tolerate that. Open host calls do not
    // age meanwhile, because the feature's clock stands still.
    bool StepUntil(const std::function<bool()>& done) {
        return Eventually([&] {
            if (done()) return true;
            forwardingClock().AdvanceToNext();
            return done();
        });
    }

    // Starts the proxy client and waits for both ziras' stubs and the registration
    // acknowledgement (`acks` of them in all).
    void BringUp(VekClient& client, const AppRow& row, size_t acks = 1) {
        // The proxy is started only after the client has been registered. The clock is stepped
        // until the stubs exist, but the acknowledgement is then awaited without stepping, so it
        // has to arrive without the help of a retry timer. The acknowledgement count covers all
        // clients of the fixture since the test began, not just this one.
        world_.proxy->Start();
        ASSERT_TRUE(StepUntil([&] { return row.probe.stubs(client) == 2; })) << "no stubs for both ziras";
        EXPECT_EQ(row.probe.master(client), kMaster);
        ASSERT_TRUE(Eventually([&] { return app_.CountType(PMQ_CLIENT_REGISTRATION_ACK) >= acks; }))
            << "the registration was not acknowledged";
    }

    // Registers `appType` and brings it up.
    boost::shared_ptr<VekClient> Up(const std::string& appType) {
        // Uses EXPECT and an explicit check because gtest's ASSERT macros cannot be used in a
        // function that returns a value. A fatal failure inside BringUp returns from BringUp only,
        // so a non-null result here shows that the client was registered, not that it came up.
        auto client = Register(appType);
        EXPECT_TRUE(client);
        if (client) BringUp(*client, Row(appType));
        return client;
    }

    // Looks up the current Master on each call, so it follows a test that replaces world_.master
    // with a new zira. It must not be called while that pointer is null.
    mp::Zira& master() { return *world_.master; }

    std::optional<mp::ReceivedMessage> WaitReceived(
        mp::Zira& zira, const std::function<bool(const mp::ReceivedMessage&)>& match) {
        return zira.WaitForMessage(match, kWait);
    }
    std::optional<mp::ReceivedMessage> WaitTracking(const std::string& corr) {
        return WaitReceived(master(),
                            [&](const mp::ReceivedMessage& r) { return TrackingOf(r.envelope) == corr; });
    }

    // Sends a request of `type` and returns its correlation id (empty when the send failed).
    std::string Request(VekClient& client, const std::string& type, const std::string& body) {
        // An empty result means that SendMsg itself turned the message down. A request that the
        // zira refuses later still returns its id, and that failure arrives through the error
        // callback under the same id.
        const std::string corr = mp::NewCorrelationId();
        Outgoing request(PMQ_CLIENT_RPC_REQUEST, type, body, corr);
        return client.SendMsg(request.get(), corr) == 0 ? corr : std::string();
    }

    // The zira calls the feature's host service; returns the call's id.
    uint64_t CallHost(const AppRow& row, const std::string& type, const std::string& body,
                      const std::string& corr, bool oneWay = false) {
        // The row must have a host service, as its name is used unchecked. Callers treat a
        // returned id of 0 as a call that was not placed. Unless the call is one-way, it stays
        // open until the feature sends a response under `corr`, the service refuses it or the
        // purge ends it.
        mp::HostCall call;
        call.target = row.appType;
        call.service = row.hostService;
        call.one_way = oneWay;
        call.request = mp::MakeHostRequest(row.hostService, type, body, corr);
        return master().CallHost(call);
    }

    // True once a log line contains `text`.
    bool WaitLog(const std::string& text) {
        // Searches everything captured since the fixture was built, so a line logged before the
        // call counts too. The text has to be specific enough that an earlier line cannot match by
        // accident.
        return Eventually([&] {
            for (const std::string& line : log_.Messages())
                if (line.find(text) != std::string::npos) return true;
            return false;
        });
    }

    test_support::SyslogCapture log_;
    FeatureApp app_;
    // Has to be declared above feature_provider_, whose initializer reads it: members are
    // initialized in the order of their declaration. The manual clock setting is what gives
    // featureClock() a timer factory to hand out.
    boost::property_tree::ptree provider_config_ = [] {
        boost::property_tree::ptree c;
        c.put("provider.manual_clock", true);
        return c;
    }();
    AsioZemProvider feature_provider_{provider_config_, "feature"};
    test_support::SimulatedManagementPlane world_;
    std::vector<std::string> registered_;
};

// ---- Every app type: registration and both directions of its traffic.

class FeatureRowE2E : public FeatureE2E, public ::testing::WithParamInterface<std::string> {};

TEST_P(FeatureRowE2E, RegistersAndExchangesTrafficBothWays) {
    const AppRow& row = Row(GetParam());
    const mp::UnifiedLayout layout = mp::UnifiedLayout::ForService(row.mpService);

    // Registration: with the Master holding its answers, an AppInit feature waits for the
    // AppInitConfigMsg; any other is acknowledged at once and sends no AppInit request.
    master().SetHold(true);
    // Registered while the Master is still holding answers. If the hold came later, a quick
    // AppInit answer could arrive before the check that no acknowledgement has been given yet.
    auto client = Register(row.appType);
    ASSERT_TRUE(client);
    world_.proxy->Start();
    ASSERT_TRUE(StepUntil([&] { return row.probe.stubs(*client) == 2; }));
    if (row.appInit) {
        auto init = WaitReceived(master(), [&](const mp::ReceivedMessage& r) {
            return r.type_name == mp::kAppInitMsgType && r.service == row.mpService;
        });
        ASSERT_TRUE(init) << "no AppInit request reached the Master";
        EXPECT_EQ(init->app_init_app_type, row.appType);
        EXPECT_EQ(init->field, layout.MpFieldFor(mp::kAppInitMsgType));
        // A short wait is enough to show absence, because the hold keeps the answer back however
        // slow the machine is. Releasing exactly one call then shows that the client had made a
        // single request, the AppInit one.
        EXPECT_FALSE(app_.WaitForType(PMQ_CLIENT_REGISTRATION_ACK, 50ms)) << "acknowledged before the answer";
        EXPECT_EQ(master().ReleaseHeld(), 1u);
    }
    // For a feature without AppInit the hold is still on at this point, so the acknowledgement
    // cannot depend on any answer from the Master.
    auto ack = app_.WaitForType(PMQ_CLIENT_REGISTRATION_ACK);
    ASSERT_TRUE(ack) << "the registration was not acknowledged";
    EXPECT_EQ(ack->Header(kPmqHeaderAppType), row.appType);
    master().SetHold(false);
    if (!row.appInit) {
        for (const auto& r : master().Received()) EXPECT_NE(r.type_name, mp::kAppInitMsgType);
    }

    // A one-way message reaches the Master in its field and reports 0 to the error callback.
    const std::string note = Body(std::string(row.appType) + " one-way");
    const std::string noteCorr = mp::NewCorrelationId();
    Outgoing publish(PMQ_CLIENT_PUBLISH, row.outType, note, noteCorr);
    ASSERT_EQ(client->SendMsg(publish.get(), noteCorr), 0);
    auto seen = WaitTracking(noteCorr);
    ASSERT_TRUE(seen) << "the one-way message did not arrive";
    EXPECT_EQ(seen->method, mp::kMsgHandler);
    EXPECT_EQ(seen->service, row.mpService);
    EXPECT_EQ(seen->type_name, row.outType);
    EXPECT_EQ(seen->field, layout.MpFieldFor(row.outType));
    EXPECT_EQ(FieldOf(seen->envelope.payload(), seen->field), note);
    // The error callback reports successes as well: a publish has no answer message, so this
    // completion code under its id is how the feature learns the outcome.
    EXPECT_TRUE(app_.WaitForError(kVekCallSucceeded, noteCorr)) << "no completion reported";

    // A request: the zira echoes it, the answer is delivered under the request's id.
    const std::string ask = Body(std::string(row.appType) + " request");
    const std::string corr = Request(*client, row.outType, ask);
    if (!row.requests) {
        EXPECT_TRUE(corr.empty()) << "a one-way feature made a request";
    } else {
        ASSERT_FALSE(corr.empty());
        auto asked = WaitTracking(corr);
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->method, mp::kRpcMsgHandler);
        // The zira answers with an echo, so the request's envelope also stands for the answer that
        // the client has to parse.
        KeepSeed(std::string(row.appType) + "_answer", asked->envelope);
        auto answer = app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr);
        ASSERT_TRUE(answer) << "the answer was not delivered";
        // The size is checked first because the next lines index the headers. Indexing, rather
        // than looking up by name, pins their order: correlation id, type id, routing key.
        ASSERT_GE(answer->header.size(), 3u);
        EXPECT_EQ(answer->header[0].first, kPmqHeaderCorrelationId);
        EXPECT_EQ(answer->header[1], std::make_pair(std::string(kPmqHeaderTypeId), std::string(row.outType)));
        EXPECT_EQ(answer->header[2], std::make_pair(std::string(kPmqHeaderRoutingKey), kMaster));
        EXPECT_EQ(answer->payload, ask);

        // A refused request reaches the error callback with 1 and delivers nothing.
        master().SetFailure({rpc::AppStatus::APPLICATION_ERROR, "refused by the zira", false});
        // The send succeeds, since the refusal comes from the zira; hence the id is not empty. The
        // failure setting is lifted right after the error has been reported, so that the later
        // traffic of this test is not refused too.
        const std::string refused = Request(*client, row.outType, ask);
        ASSERT_FALSE(refused.empty());
        EXPECT_TRUE(app_.WaitForError(kVekCallFailed, refused));
        master().SetFailure({});
        EXPECT_FALSE(app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, refused, 0ms));
    }

    // The management plane calls the host service; the feature's answer completes the call.
    if (row.hostService != nullptr) {
        const std::string push = mp::NewCorrelationId();
        const std::string body = Body(std::string(row.appType) + " inbound");
        const uint64_t id = CallHost(row, row.inType, body, push);
        ASSERT_NE(id, 0u);
        auto inbound = app_.WaitForCorrelation(PMQ_MP_RPC_REQUEST, push);
        ASSERT_TRUE(inbound) << "the host service did not deliver the request";
        EXPECT_EQ(inbound->Header(kPmqHeaderTypeId), row.inType);
        EXPECT_EQ(inbound->payload, body);
        const std::string done = Body("answered");
        // The answer is matched to the open call by the correlation id alone, and its type is the
        // feature's own outgoing type, not that of the request. It has to be sent before the wait
        // below, since nothing else would complete the call.
        Outgoing reply(PMQ_CLIENT_RPC_RESPONSE, row.outType, done, push);
        ASSERT_EQ(client->SendMsg(reply.get(), push), 0);
        auto result = master().WaitHostCall(id, kWait);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, 0) << result->message;
        ASSERT_EQ(result->replies.size(), 1u);
        EXPECT_EQ(FieldOf(result->replies[0].payload(), layout.MpFieldFor(row.outType)), done);
        KeepSeed(std::string(row.appType) + "_call", result->call.request);

        // One way: delivered and completed at once.
        const std::string oneWay = mp::NewCorrelationId();
        // Sends the same body as the call before it. The match below therefore also asks for the
        // publish type: the earlier delivery had the request type and cannot satisfy it. The
        // feature sends no answer, yet the call ends with code 0.
        const uint64_t oneWayId = CallHost(row, row.inType, body, oneWay, true);
        EXPECT_TRUE(
            app_.WaitFor([&](const Delivered& d) { return d.type == PMQ_MP_PUBLISH && d.payload == body; }));
        auto completed = master().WaitHostCall(oneWayId, kWait);
        ASSERT_TRUE(completed);
        EXPECT_EQ(completed->code, 0) << completed->message;
    }
}

std::vector<std::string> RowNames() {
    std::vector<std::string> names;
    for (const AppRow& r : AppRows()) names.push_back(r.appType);
    return names;
}

INSTANTIATE_TEST_SUITE_P(AppTypes, FeatureRowE2E, ::testing::ValuesIn(RowNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Gtest accepts only letters, digits and underscores in a parameter
                             // name, so "Context-Health" becomes "Context_Health". The names must
                             // also stay unique: two app types that differ only in punctuation
                             // would collide here. The cast keeps a negative char out of isalnum,
                             // where it would be undefined behaviour.
                             std::string name;
                             for (char c : info.param)
                                 name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
                             return name;
                         });

// ---- The features' particular answers and names.

// The support-bundle client never gets a stub: its sends fail, while the management plane's
// calls of its host service are delivered and answered.
TEST_F(FeatureE2E, SupportBundleSendsFailAndItsAnswersCompleteTheOpenCalls) {
    // BringUp is not used here, because it waits for two stubs and this client never gets one.
    auto client = Register("SupportBundle");
    ASSERT_TRUE(client);
    world_.proxy->Start();
    // A local row, kept out of the table because the general traffic test would wait for stubs in
    // vain. Its probe is empty and must not be called; the row serves only to fill in CallHost and
    // the type names.
    const AppRow row{"SupportBundle",
                     tz::support_bundle::BundleMpService::service_full_name(),
                     {},
                     tz::support_bundle::BundleHostService::service_full_name(),
                     false,
                     "com.tarvex.zem.support_bundle.BundleStatusResponseMsg",
                     false,
                     "com.tarvex.zem.support_bundle.BundleStatusRequestMsg"};
    const std::string push = mp::NewCorrelationId();
    uint64_t id = 0;
    // The host service is reachable once the proxy client's gateway connection announces it.
    ASSERT_TRUE(StepUntil([&] {
        // On the first pass the id is 0, so a call is placed and given 20 ms to be delivered. If
        // it is not, the next pass asks whether that call has ended: an ended call was never
        // delivered and a new one is placed, while an open one stops the loop. All attempts share
        // one correlation id, so the wait after the loop finds whichever got through.
        if (id != 0) {
            auto r = master().WaitHostCall(id, 0ms);
            if (!r) return true;  // still open: delivered
            id = 0;               // not reachable yet: try again
        }
        id = CallHost(row, row.inType, Body("status?"), push);
        return app_.WaitForCorrelation(PMQ_MP_RPC_REQUEST, push, 20ms).has_value();
    }));
    auto inbound = app_.WaitForCorrelation(PMQ_MP_RPC_REQUEST, push);
    ASSERT_TRUE(inbound);
    EXPECT_EQ(inbound->Header(kPmqHeaderTypeId), row.inType);
    Outgoing reply(PMQ_CLIENT_RPC_RESPONSE, row.outType, Body("generating"), push);
    ASSERT_EQ(client->SendMsg(reply.get(), push), 0);
    auto result = master().WaitHostCall(id, kWait);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0) << result->message;

    // Taken after the host call has been completed, so the count compared below can change only
    // through the two sends that are expected to fail.
    const size_t before = master().ReceivedCount();
    EXPECT_TRUE(Request(*client, row.outType, Body("status")).empty()) << "a send found a stub";
    const std::string corr = mp::NewCorrelationId();
    Outgoing publish(PMQ_CLIENT_PUBLISH, row.outType, Body("status"), corr);
    EXPECT_NE(client->SendMsg(publish.get(), corr), 0);
    EXPECT_EQ(master().ReceivedCount(), before);
}

TEST_F(FeatureE2E, HealthCheckReportsUnderAnyNameButTheAppInitOne) {
    auto client = Up("HealthCheck");
    ASSERT_TRUE(client);
    const mp::UnifiedLayout layout = mp::UnifiedLayout::ForService(Row("HealthCheck").mpService);
    // One name has the right package but no such message, the other has no package at all. Both
    // must travel in the field that the layout gives for an empty name, and both must be answered
    // like any request.
    for (const std::string type : {"com.tarvex.zem.healthcheck.Anything", "x"}) {
        SCOPED_TRACE(type);
        const std::string body = Body("report " + type);
        const std::string corr = Request(*client, type, body);
        ASSERT_FALSE(corr.empty());
        auto seen = WaitTracking(corr);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->field, layout.MpFieldFor("")) << "carried as the report";
        EXPECT_EQ(FieldOf(seen->envelope.payload(), seen->field), body);
        EXPECT_TRUE(app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr));
    }
}

TEST_F(FeatureE2E, UnknownLiveTraceAndPacketPathNamesAreNotSent) {
    const char* apps[] = {"glimra", "Velquist"};
    // Both clients share one application object, so the wait for two acknowledgements covers one
    // from each. Both are registered before the proxy starts.
    std::vector<boost::shared_ptr<VekClient>> clients;
    for (const char* app : apps) clients.push_back(Register(app));
    world_.proxy->Start();
    for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(clients[i]);
        ASSERT_TRUE(StepUntil([&] { return Row(apps[i]).probe.stubs(*clients[i]) == 2; }));
    }
    ASSERT_TRUE(StepUntil([&] { return app_.CountType(PMQ_CLIENT_REGISTRATION_ACK) == 2; }));
    for (size_t i = 0; i < clients.size(); ++i) {
        const std::string app = apps[i];
        SCOPED_TRACE(app);
        // Both AppInit exchanges have finished by now, so their messages are already in this count
        // and cannot be mistaken for the rejected sends.
        const size_t before = master().ReceivedCount();
        const std::string other = "com.tarvex.zem.messaging.appinit.AppInitConfigMsg";
        EXPECT_TRUE(Request(*clients[i], other, Body("?")).empty());
        const std::string corr = mp::NewCorrelationId();
        Outgoing publish(PMQ_CLIENT_PUBLISH, other, Body("?"), corr);
        EXPECT_EQ(clients[i]->SendMsg(publish.get(), corr), -1);
        // The log line carries the app type and the class that rejected the name, so each app has
        // to produce its own line; the one logged for the first app cannot satisfy the second.
        const std::string cls = app == "glimra" ? "VekClientGlimra" : "VekClientVelquist";
        EXPECT_TRUE(WaitLog("[" + app + "] " + cls + "::GetRequestMsg Unknown message type (" + other + ")"));
        EXPECT_EQ(master().ReceivedCount(), before) << "something was sent";
    }
}

TEST_F(FeatureE2E, CollectorAnswerWithoutItsMessageIsDroppedWithAWarning) {
    auto client = Up("AlarmsProvider");
    ASSERT_TRUE(client);
    const AppRow& row = Row("AlarmsProvider");
    // Replaces the echo with an answer that names the host message but carries none. The request
    // itself is sent normally, which is why an id is still expected back.
    master().SetReply(row.outType, mp::WriteUnified(2, "com.tarvex.zem.monitoring.CollectorHostMsg", 0, ""));
    const std::string corr = Request(*client, row.outType, Body("alarms"));
    ASSERT_FALSE(corr.empty());
    // Waiting for the warning first shows that the answer has been processed. Only then does a
    // check without any waiting prove that nothing was delivered.
    EXPECT_TRUE(WaitLog("[AlarmsProvider] CollectorHostUnifiedMsg has no msg1 set"));
    EXPECT_FALSE(app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr, 0ms));
}

// An Oxa answer carrying an AppInit configuration is taken as a (stale) AppInit answer: nothing
// is delivered, even with an OxaMsg beside it, and no second acknowledgement comes.
TEST_F(FeatureE2E, OxaAnswerWithAnAppInitConfigurationDeliversNothing) {
    auto client = Up("INVENTORY_DISCOVERY_APPLICATION");
    ASSERT_TRUE(client);
    const std::string type = "com.tarvex.zem.oxa.OxaMsg";
    // Joining two serialized protobuf messages is the same as merging them, so the client parses a
    // single answer with the OxaMsg in field 1 and the AppInit configuration in field 2.
    master().SetReply(type, mp::WriteUnified(3, type, 1, Body("inventory")) +
                                mp::WriteUnified(0, "", 2, mp::AppInitConfigBytes("late-sender")));
    const std::string corr = Request(*client, type, Body("inventory?"));
    ASSERT_FALSE(corr.empty());
    EXPECT_TRUE(WaitLog("[INVENTORY_DISCOVERY_APPLICATION] AppInitCfg from: late-sender, Seq (0)"));
    EXPECT_FALSE(app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr, 0ms));
    // The one acknowledgement counted here is the one from bringing the client up.
    EXPECT_EQ(app_.CountType(PMQ_CLIENT_REGISTRATION_ACK), 1u);
}

// Inbound discovery messages named "...OxaMessage" reach the discovery agent as "...OxaMsg"; a
// name ending in "." is logged and kept as it is; every call is answered.
TEST_F(FeatureE2E, InboundOxaMessageNamesAreRenamed) {
    auto client = Up("INVENTORY_DISCOVERY_APPLICATION");
    ASSERT_TRUE(client);
    const AppRow& row = Row("INVENTORY_DISCOVERY_APPLICATION");
    struct Case {
        std::string sent;
        std::string delivered;
    };
    for (const Case& c : {Case{"com.tarvex.zem.oxa.OxaMessage", "com.tarvex.zem.oxa.OxaMsg"},
                          Case{"com.tarvex.zem.oxa.", "com.tarvex.zem.oxa."}}) {
        SCOPED_TRACE(c.sent);
        const std::string corr = mp::NewCorrelationId();
        // The call goes out under the name being tested, while the reply uses the row's usual
        // type. The rename thus affects only what the agent sees, and the call is still found by
        // its correlation id.
        const uint64_t id = CallHost(row, c.sent, Body("host inventory"), corr);
        auto inbound = app_.WaitForCorrelation(PMQ_MP_RPC_REQUEST, corr);
        ASSERT_TRUE(inbound);
        EXPECT_EQ(inbound->Header(kPmqHeaderTypeId), c.delivered);
        Outgoing reply(PMQ_CLIENT_RPC_RESPONSE, row.outType, Body("ok"), corr);
        ASSERT_EQ(client->SendMsg(reply.get(), corr), 0);
        auto result = master().WaitHostCall(id, kWait);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code, 0);
    }
    EXPECT_TRUE(WaitLog("Malformed obj_type (com.tarvex.zem.oxa.)"));
    // Both calls have been answered, so neither may remain in the client's table of open calls.
    EXPECT_EQ(row.probe.openCalls(*client), 0u);
}

TEST_F(FeatureE2E, LldpAnswerWithoutItsRequestDeliversAnEmptyOne) {
    auto client = Up("LldpVertical");
    ASSERT_TRUE(client);
    const std::string type = "com.tarvex.zem.lldp.LldpInterfacesMsg";
    const std::string answerType = "com.tarvex.zem.lldp.LldpInterfacesRequestMsg";
    // The answer names its type but carries no message. Unlike the collector's answer, this one is
    // still delivered, with the type name kept and an empty payload, so the feature must expect
    // empty input here.
    master().SetReply(type, mp::WriteUnified(3, answerType, 0, ""));
    const std::string corr = Request(*client, type, Body("eth0"));
    ASSERT_FALSE(corr.empty());
    auto answer = app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Header(kPmqHeaderTypeId), answerType);
    EXPECT_TRUE(answer->payload.empty());
}

// Inbound payloads that are not what the service reads: refused with a line, no call left open.
TEST_F(FeatureE2E, MalformedInboundCallsAreRefused) {
    auto client = Up("Context-Health");
    ASSERT_TRUE(client);
    const AppRow& row = Row("Context-Health");
    // The first payload cannot be parsed as protobuf: every byte says that another one follows,
    // and the data ends. The second parses and names a type but lacks the message itself, so it
    // gets past the parser and has to be caught by the service.
    for (const std::string& payload : {std::string("\xff\xff\xff"), mp::WriteUnified(3, row.inType, 0, "")}) {
        mp::HostCall call;
        call.target = row.appType;
        call.service = row.hostService;
        call.request = mp::MakeHostRequest(row.hostService, row.inType, "", mp::NewCorrelationId());
        // The envelope is built properly and only its payload is swapped, so the call reaches the
        // host service and is refused there, not on the way. The feature sends no answer in this
        // test; the refusal alone ends the call.
        call.request.set_payload(payload);
        const uint64_t id = master().CallHost(call);
        auto result = master().WaitHostCall(id, kWait);
        ASSERT_TRUE(result);
        EXPECT_NE(result->code, 0) << "a request without its message was accepted";
    }
    EXPECT_TRUE(WaitLog("CtxHealthHostService::GetRequestMsg: "));
    EXPECT_EQ(row.probe.openCalls(*client), 0u) << "a refused call was kept";
}

// ---- Faults of the management plane.

TEST_F(FeatureE2E, FailedAppInitIsRetried) {
    // Set before the client exists, so that its very first AppInit request is already refused.
    master().SetFailure({rpc::AppStatus::UNAVAILABLE, "not yet", true});
    auto client = Register("HealthCheck");
    ASSERT_TRUE(client);
    world_.proxy->Start();
    const AppRow& row = Row("HealthCheck");
    ASSERT_TRUE(StepUntil([&] { return row.probe.stubs(*client) == 2; }));
    // Waiting until a refused request has been recorded makes the checks below meaningful: the
    // exchange has been tried and has failed, not merely been slow to start.
    ASSERT_TRUE(WaitReceived(master(), [](const mp::ReceivedMessage& r) {
        return r.type_name == mp::kAppInitMsgType && r.answer_code != 0;
    })) << "no refused AppInit request";
    EXPECT_FALSE(app_.WaitForType(PMQ_CLIENT_REGISTRATION_ACK, 0ms));
    // The AppInit request is the client's own, not the feature's, so its failure must not show up
    // as a failed call of the feature.
    EXPECT_EQ(app_.CountErrors(kVekCallFailed), 0u) << "a failed AppInit reached the error callback";
    master().SetFailure({});
    // The retry hangs on a timer of the forwarding clock, so the clock has to be stepped; a plain
    // wait would never see it.
    ASSERT_TRUE(StepUntil([&] { return app_.CountType(PMQ_CLIENT_REGISTRATION_ACK) == 1; }))
        << "the AppInit request was not retried";
}

TEST_F(FeatureE2E, VanishedZiraComesBackAndTheAppInitRunsAgain) {
    auto client = Up("glimra");
    ASSERT_TRUE(client);
    const AppRow& row = Row("glimra");
    master().Vanish();
    ASSERT_TRUE(app_.WaitForType(PMQ_CLIENT_CLOSE)) << "no close notice";
    // Uses a plain wait, since the loss must be noticed from the broken connection and not from a
    // timer. One stub remains because the other zira is untouched, yet requests go to the Master
    // only, so the next send must fail.
    ASSERT_TRUE(Eventually([&] { return row.probe.stubs(*client) == 1; }));
    EXPECT_TRUE(Request(*client, row.outType, Body("?")).empty()) << "sent without the Master";

    ASSERT_TRUE(master().Start());
    // The zira has to be connected to the gateway before the list is pushed, as it is this new
    // list that makes the client create the missing stub.
    ASSERT_TRUE(master().WaitConnected(kWait));
    ASSERT_GE(world_.tnsim->Push(), 1u);
    ASSERT_TRUE(StepUntil([&] { return row.probe.stubs(*client) == 2; }));
    // One acknowledgement came from the first bring-up, so a total of two means that the AppInit
    // exchange has run once more.
    EXPECT_TRUE(StepUntil([&] { return app_.CountType(PMQ_CLIENT_REGISTRATION_ACK) == 2; }));
    const std::string corr = Request(*client, row.outType, Body("back"));
    ASSERT_FALSE(corr.empty());
    EXPECT_TRUE(app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr));
}

TEST_F(FeatureE2E, LostStreamDeliversTheCloseNotice) {
    auto client = Up("Velquist");
    ASSERT_TRUE(client);
    const AppRow& row = Row("Velquist");
    ASSERT_TRUE(master().LoseStreams(row.mpService));
    auto notice = app_.WaitForType(PMQ_CLIENT_CLOSE);
    ASSERT_TRUE(notice) << "no close notice";
    EXPECT_EQ(notice->Header(kPmqHeaderAppType), row.appType);
    ASSERT_GE(world_.tnsim->Push(), 1u);
    // The forwarding clock is stepped here because making the stub again and repeating the
    // handshake may wait on the client's timers.
    ASSERT_TRUE(StepUntil([&] { return row.probe.stubs(*client) == 2; }));
    EXPECT_TRUE(StepUntil([&] { return app_.CountType(PMQ_CLIENT_REGISTRATION_ACK) == 2; }));
}

// A held request stays open until the zira answers; a host call the feature never answers is
// aborted by the five-minute purge of the manual clocks.
TEST_F(FeatureE2E, HeldCallsWaitAndStaleHostCallsArePurged) {
    auto client = Up("PacketCapture");
    ASSERT_TRUE(client);
    const AppRow& row = Row("PacketCapture");
    master().SetHold(true);
    const std::string corr = Request(*client, row.outType, Body("capture"));
    ASSERT_FALSE(corr.empty());
    // Once the request is known to have arrived, a missing answer can only be due to the hold.
    // This feature has no AppInit exchange, so its request is the one held call that the release
    // counts.
    ASSERT_TRUE(WaitTracking(corr));
    EXPECT_FALSE(app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr, 0ms));
    EXPECT_EQ(master().ReleaseHeld(), 1u);
    master().SetHold(false);
    EXPECT_TRUE(app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr));

    const std::string push = mp::NewCorrelationId();
    const uint64_t id = CallHost(row, row.inType, Body("start"), push);
    ASSERT_TRUE(app_.WaitForCorrelation(PMQ_MP_RPC_REQUEST, push));
    // The order matters. The call is first made 301 s old on the feature's clock, just over the
    // five-minute limit, and only then does the forwarding clock run one purge period. The other
    // way round, the purge would find a call of age zero and leave it open.
    featureClock().Advance(301s);
    forwardingClock().Advance(std::chrono::milliseconds(VekPrivatePurgePeriodMs(row.appType)));
    auto purged = master().WaitHostCall(id, kWait);
    ASSERT_TRUE(purged) << "the stale call was not ended";
    EXPECT_EQ(purged->code, rpc::AppStatus::ABORTED) << purged->message;
    EXPECT_EQ(row.probe.openCalls(*client), 0u);
}

TEST_F(FeatureE2E, RestartedManagementPlaneRunsTheAppInitAgain) {
    auto client = Up("Context-Health");
    ASSERT_TRUE(client);
    const AppRow& row = Row("Context-Health");
    // The simulator goes away with both ziras, and a new one serves them again.
    world_.master.reset();
    world_.other.reset();
    // Read before the simulator is destroyed, since the proxy keeps using this endpoint and the
    // new simulator has to listen on the same one.
    const std::string gateway = world_.mpsim->gateway().text();
    world_.mpsim.reset();
    ASSERT_TRUE(app_.WaitForType(PMQ_CLIENT_CLOSE)) << "no close notice";
    mp::MpSimOptions options;
    options.gateway_endpoint = gateway;
    world_.mpsim = std::make_unique<mp::MpSim>(options);
    // The fixture's own pointers are refilled, because master() and TearDown go through them.
    world_.master = world_.mpsim->AddZira(kMaster);
    world_.other = world_.mpsim->AddZira(kOther);
    ASSERT_TRUE(world_.master && world_.other);
    ASSERT_TRUE(world_.master->WaitConnected(kWait));
    ASSERT_TRUE(world_.other->WaitConnected(kWait));
    ASSERT_GE(world_.tnsim->Push(), 1u);
    ASSERT_TRUE(StepUntil([&] { return row.probe.stubs(*client) == 2; }));
    ASSERT_TRUE(StepUntil([&] { return app_.CountType(PMQ_CLIENT_REGISTRATION_ACK) == 2; }));
    // This zira is a new object without any history, so an AppInit request found here must have
    // been sent after the restart.
    EXPECT_TRUE(WaitReceived(master(), [&](const mp::ReceivedMessage& r) {
        return r.type_name == mp::kAppInitMsgType && r.app_init_app_type == row.appType;
    }));
    const std::string corr = Request(*client, row.outType, Body("after restart"));
    ASSERT_FALSE(corr.empty());
    EXPECT_TRUE(app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr));
}

// The simulator as its own process, killed and started again: the ziras go with it, come back
// with the next zira list, and the AppInit runs again.
TEST_F(FeatureE2E, KilledManagementPlaneProcessComesBackAndTheAppInitRunsAgain) {
    const std::string gateway = world_.mpsim->gateway().text();
    // The simulator inside the test gives up the endpoint so that the child process can take it.
    // From here on world_.master is null: master() must not be used in this test, and everything
    // is observed from the feature's side.
    world_.master.reset();
    world_.other.reset();
    world_.mpsim.reset();
    const std::vector<std::string> args = {std::string(ZEM_BINARY_DIR) + "/hostsim/mp/zem-mp-sim",
                                           "--gateway",
                                           gateway,
                                           "--zira",
                                           kMaster,
                                           "--zira",
                                           kOther};
    test_support::ChildProcess sim;
    ASSERT_TRUE(sim.Start(args)) << args[0] << " is not built";

    auto client = Register("HealthCheck");
    ASSERT_TRUE(client);
    const AppRow& row = Row("HealthCheck");
    world_.proxy->Start();
    ASSERT_TRUE(StepUntil([&] { return row.probe.stubs(*client) == 2; }))
        << "the ziras of the process were not reached";
    ASSERT_TRUE(app_.WaitForType(PMQ_CLIENT_REGISTRATION_ACK)) << "the AppInit was not answered";
    std::string corr = Request(*client, row.outType, Body("first"));
    ASSERT_FALSE(corr.empty());
    EXPECT_TRUE(app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr));

    // SIGKILL leaves the process no chance to close its streams in order, so the client has to
    // notice the loss from the dropped connections. Both ziras die together, hence zero stubs and
    // not one.
    sim.Stop(SIGKILL);
    ASSERT_TRUE(app_.WaitForType(PMQ_CLIENT_CLOSE)) << "no close notice";
    ASSERT_TRUE(Eventually([&] { return row.probe.stubs(*client) == 0; }));
    EXPECT_TRUE(Request(*client, row.outType, Body("gone")).empty());

    ASSERT_TRUE(sim.Start(args));
    // The test cannot ask another process whether its ziras are connected, so it pushes the list
    // again on each pass until both stubs are there. A single push could come too early and be of
    // no use.
    ASSERT_TRUE(StepUntil([&] {
        if (row.probe.stubs(*client) == 2) return true;
        world_.tnsim->Push();
        return false;
    })) << "the restarted ziras were not reached";
    ASSERT_TRUE(StepUntil([&] { return app_.CountType(PMQ_CLIENT_REGISTRATION_ACK) == 2; }))
        << "the AppInit did not run again";
    corr = Request(*client, row.outType, Body("again"));
    ASSERT_FALSE(corr.empty());
    EXPECT_TRUE(app_.WaitForCorrelation(PMQ_MP_RPC_RESPONSE, corr));
}

}  // namespace
}  // namespace zem
