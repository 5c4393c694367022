// The multiplexer configuration and the engine's health reports, with the core started against
// the database simulator and a real database client, the guest-introspection stand-in playing
// the multiplexer, the monitoring stand-in taking the partner-channel-down alarms, and the
// context channel's transport standing for the management plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ctxt_client_handler.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ctxt_health.h"
#include "app/ctxteng/ctxt_start_signal.h"
#include "app/ctxteng/muxconfig/am_config.h"
#include "app/ctxteng/muxconfig/pelgi_config.h"
#include "app/ctxteng/muxconfig/solution_config.h"
#include "app/ctxteng/pelgi_alarm.h"
#include "framework/util/uuid_msg.h"
#include "platform/fwlib/fw_model_control.h"
#include "platform/monitoring/event_source_control.h"
#include "platform/olk/olk_service.h"
#include "platform/ovsec/ovsec.h"
#include "platform/ovsec/ovsec_model.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "proto/context.pb.h"
#include "proto/pelgi.pb.h"
#include "proto/tarndb.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/mux_health_report.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/zemda_support.h"

namespace {

using namespace Ctxt;
using zem::monitoring::EventSourceControl;
using zem::test_support::ConnectedDatabase;
using zem::test_support::Eventually;
using zem::test_support::PutObject;
using zem::test_support::SyslogCapture;
namespace db = tarvex::zem::tarndb;
namespace ctx = tarvex::zem::context;
namespace pelgi = tarvex::zem::pelgi;

const std::string kA1 = "0a1a1a1a-0000-4000-8000-0000000000a1";
const std::string kA2 = "0a2a2a2a-0000-4000-8000-0000000000a2";
const std::string kB1 = "0b1b1b1b-0000-4000-8000-0000000000b1";

// The management plane's side of the channel: every health message the engine sends.
class HealthSink {
  public:
    HealthSink() {
        previous_ = CtxtChannel::GetInstance().SetTransport([this](const CtxtMsg& msg, bool) {
            if (msg.GetAppId() != "7777") return 0;
            std::lock_guard<std::mutex> guard(mutex_);
            EXPECT_EQ(msg.GetAppType(), "Context-Health");
            EXPECT_EQ(msg.GetPayloadType(), "com.tarvex.zem.context.HealthStatusMsg");
            received_.push_back(*static_cast<const ctx::HealthStatusMsg*>(msg.GetPayload().get()));
            return 0;
        });
    }
    ~HealthSink() { CtxtChannel::GetInstance().SetTransport(previous_); }
    std::vector<ctx::HealthStatusMsg> Received() {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }
    // The codes of every report but the malware-prevention configuration's (300-304), which
    // arrive from the database's threads in any order with the others.
    std::vector<int> Codes() {
        return CodesWhere([](int c) { return c < 300 || c > 304; });
    }
    std::vector<int> AmCodes() {
        return CodesWhere([](int c) { return c >= 300 && c <= 304; });
    }
    // The newest code, -1 before any.
    int LastCode() {
        const std::vector<int> codes = Codes();
        return codes.empty() ? -1 : codes.back();
    }
    int LastAmCode() {
        const std::vector<int> codes = AmCodes();
        return codes.empty() ? -1 : codes.back();
    }

  private:
    template <typename Pred>
    std::vector<int> CodesWhere(Pred pred) {
        std::vector<int> out;
        for (const auto& m : Received())
            if (pred(m.status_code())) out.push_back(m.status_code());
        return out;
    }

    std::mutex mutex_;
    std::vector<ctx::HealthStatusMsg> received_;
    CtxtChannel::Transport previous_;
};

std::string Solutions(std::initializer_list<std::pair<std::string, std::string>> svms) {
    db::GiSolutionInfoMsg info;
    info.mutable_transport_node_id()->set_left(7);
    info.mutable_transport_node_id()->set_right(9);
    uint32_t n = 0;
    for (const auto& [solution, instance] : svms) {
        db::GiSvmMsg* svm = info.add_svms();
        svm->set_solution_id(solution);
        svm->set_service_instance_id(instance);
        db::ConnectionInfoMsg* c = svm->add_connections();
        c->mutable_ip_address()->set_ipv4(0x0a000001 + n++);
        c->set_port(7000);
        if (solution == "A") {
            db::KeyValuePairMsg* kv = svm->mutable_extended_config()->add_pairs();
            kv->set_key("mode");
            kv->set_value("scan");
        }
    }
    return info.SerializeAsString();
}

db::ModifyRequestMsg Put(const std::string& value) {
    db::ModifyRequestMsg request;
    db::TypedObjectMsg* object = request.add_modify()->mutable_put()->mutable_object();
    object->set_object_type(db::GI_SOLUTION_INFO);
    object->set_value(value);
    return request;
}

class MuxConfigTest : public ::testing::Test {
  public:
    void SetUp() override {
        fwlib::FwModelControl::Reset();
        CtxtStartSignal::Instance().Reset();
        CtxtClientHandler::GetInstance().ResetClients();
        PelgiConfig::GetInstance().Reset();
        EventSourceControl::Reset();
        model_.ResetMux();
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        log_.AtLevel(zem::LOG_LEVEL_TRACE);
        ASSERT_TRUE(database_.Start());
    }
    void TearDown() override {
        if (started_) CtxtCore::GetInstance().Shutdown(1);
        PelgiConfig::GetInstance().Reset();
        model_.ResetMux();
    }

    void Start(boost::shared_ptr<zem::olk::OLKService> profiles = {}) {
        boost::shared_ptr<zem::tarndb::TarnDbClient> client = database_.client();
        CtxtCore::GetInstance().Initialize("0", "2", "50", 1, params_, nullptr, client, profiles);
        ASSERT_TRUE(Eventually([] { return CtxtStartSignal::Instance().Done(); }));
        started_ = true;
        ASSERT_TRUE(EventSourceControl::WaitIdle());  // the alarm's event configuration
        // The monitor statement reaches the simulator after the start returns.
        ASSERT_TRUE(Eventually([&] {
            for (const std::string& call : database_.sim->Received())
                if (call.find("GI_SOLUTION_INFO") != std::string::npos) return true;
            return false;
        }));
        ASSERT_TRUE(Eventually([&] {
            for (const std::string& call : database_.sim->Received())
                if (call.rfind("ConfigureMonitor", 0) == 0 &&
                    call.find("VM_GROUP_RELATION") != std::string::npos)
                    return true;
            return false;
        }));
        // The malware-prevention configuration's first full load has been pushed (or refused).
        ASSERT_TRUE(Eventually([&] {
            return log_.Has({"AMConfig : Clear error message"}) ||
                   log_.Has({"AMConfig : Adding error message"});
        }));
    }
    // The pushes of the partner and VM feeders, or (am) those of the malware-prevention one.
    std::vector<pelgi::MuxConfigMsg> Configs(bool am = false) {
        std::vector<pelgi::MuxConfigMsg> out;
        for (const std::string& bytes : model_.MuxConfigs()) {
            pelgi::MuxConfigMsg msg;
            EXPECT_TRUE(msg.ParseFromString(bytes));
            if ((msg.config_kind() == 2) == am) out.push_back(std::move(msg));
        }
        return out;
    }
    size_t ConfigCount() { return Configs().size(); }
    bool WaitConfigs(size_t n) {
        return Eventually([&] { return ConfigCount() >= n; });
    }
    void Mux(uint32_t event, const std::string& solution = "") {
        if (!solution.empty()) model_.SetSolutionId(solution);
        model_.Mux(event);
        ASSERT_TRUE(model_.WaitIdle(10000));
    }
    std::vector<std::string> Raised() {
        std::vector<std::string> out;
        for (const auto& i : EventSourceControl::ActiveInstances()) out.push_back(i.entity);
        std::sort(out.begin(), out.end());
        return out;
    }

    ovsec::Model& model_ = ovsec::Model::Instance();
    SyslogCapture log_{};
    HealthSink sink_;
    ConnectedDatabase database_;
    CtxtClientParamBlock params_;
    bool started_ = false;
};

TEST_F(MuxConfigTest, StartPushesTheEnginesOwnEntryAndADatabaseWritePushesThePartners) {
    Start();
    ASSERT_TRUE(WaitConfigs(1));
    auto configs = Configs();
    ASSERT_EQ(configs[0].sol_info().solutions_size(), 1);
    const pelgi::GiSvmMsg& own = configs[0].sol_info().solutions(0);
    EXPECT_EQ(own.solution_id(), "100");
    EXPECT_FALSE(own.has_service_instance_id());
    ASSERT_EQ(own.connections_size(), 1);
    EXPECT_EQ(own.connections(0).type(), 2);
    EXPECT_EQ(own.connections(0).ip_address().ipv4(), 0u);
    EXPECT_EQ(own.connections(0).port(), 48656u);
    EXPECT_TRUE(log_.Has({"  Connection - type: 2, Ip: 0, Port: 48656"}));
    EXPECT_TRUE(Eventually([&] { return !sink_.Codes().empty(); }));
    EXPECT_EQ(sink_.Received()[0].error_msg(), "Successfully configured Mux with solution config");
    EXPECT_EQ(sink_.Codes()[0], 200);

    ASSERT_TRUE(database_.sim->Modify(Put(Solutions({{"A", kA1}, {"B", kB1}, {"100", ""}}))).ok());
    ASSERT_TRUE(WaitConfigs(2));
    configs = Configs();
    const pelgi::GiSolutionInfoMsg& info = configs[1].sol_info();
    EXPECT_EQ(Util::UuidMsgToString(info.transport_node_id()), "00000000-0000-0007-0000-000000000009");
    ASSERT_EQ(info.solutions_size(), 4);  // own entry first; the database's "100" is sent but not tracked
    EXPECT_EQ(info.solutions(0).solution_id(), "100");
    EXPECT_EQ(info.solutions(1).solution_id(), "A");
    EXPECT_EQ(info.solutions(1).service_instance_id(), kA1);
    EXPECT_EQ(info.solutions(1).connections(0).type(), 1);
    EXPECT_EQ(info.solutions(1).connections(0).ip_address().ipv4(), 0x0a000001u);
    EXPECT_EQ(info.solutions(1).extended_config().pairs(0).key(), "mode");
    EXPECT_EQ(info.solutions(3).solution_id(), "100");
    EXPECT_TRUE(Eventually([&] { return sink_.Codes().size() == 2; }));
    EXPECT_EQ(PelgiConfig::GetInstance().GetServiceInstanceId("B"), kB1);
    EXPECT_EQ(PelgiConfig::GetInstance().CurrentSolutions().size(), 2u);
    EXPECT_TRUE(EventSourceControl::Deleted().empty());  // the first object deletes nothing
}

TEST_F(MuxConfigTest, ACoreStartedAgainStillSendsItsHealthReports) {
    Start();
    ASSERT_TRUE(Eventually([&] { return !sink_.Codes().empty(); }));
    // The shutdown empties the channel's registry; the second start registers "7777" again.
    CtxtCore::GetInstance().Shutdown(1);
    started_ = false;
    CtxtStartSignal::Instance().Reset();
    CtxtClientHandler::GetInstance().ResetClients();
    PelgiConfig::GetInstance().Reset();
    model_.ResetMux();
    const size_t before = sink_.Codes().size();
    Start();
    ASSERT_TRUE(WaitConfigs(1));  // the engine's own entry, pushed and reported
    EXPECT_TRUE(Eventually([&] { return sink_.Codes().size() > before; }));
    EXPECT_TRUE(CtxtChannel::GetInstance().IsClientRegistered("7777"));
}

TEST_F(MuxConfigTest, APartnerReadInFlightWhenTheFeedersGoReachesNoDestroyedOne) {
    Start();
    ASSERT_TRUE(database_.sim->Modify(Put(Solutions({{"A", kA1}}))).ok());
    ASSERT_TRUE(WaitConfigs(2));
    Mux(0);
    Mux(1);
    ASSERT_TRUE(database_.sim->faults().Delay("Get", std::chrono::milliseconds(200)));
    const size_t reads = log_.Count("PelgiConfig: TarnDbGetCallback called");
    const size_t pushed = ConfigCount();
    Mux(0);  // a reconnection: the partners are read again
    std::weak_ptr<SolutionConfig> feeder = PelgiConfig::GetInstance().Solutions();
    PelgiConfig::GetInstance().Reset();  // as a core started again does, while the read is in flight
    EXPECT_TRUE(feeder.expired());
    // A read of our own, answered after the engine's.
    db::ObjectRequestMsg request;
    request.set_object_type(db::GI_SOLUTION_INFO);
    std::atomic<bool> answered{false};
    ASSERT_TRUE(database_.client()->Get(
        {request}, [&](const std::list<db::TypedObjectMsg>&, const zem::rpc::Status&) { answered = true; },
        0));
    ASSERT_TRUE(Eventually([&] { return answered.load(); }));
    EXPECT_EQ(log_.Count("PelgiConfig: TarnDbGetCallback called"), reads);
    EXPECT_EQ(ConfigCount(), pushed);
}

TEST_F(MuxConfigTest, ThePartnerReadAfterAReconnectionReportsWhatItGot) {
    Start();
    ASSERT_TRUE(WaitConfigs(1));
    Mux(0);  // the first connect reads nothing
    // Two partner objects (two transport nodes): the read answers both, the first is applied.
    auto onNode = [](uint64_t node, std::initializer_list<std::pair<std::string, std::string>> svms) {
        db::GiSolutionInfoMsg info;
        info.ParseFromString(Solutions(svms));
        info.mutable_transport_node_id()->set_right(node);
        return info.SerializeAsString();
    };
    struct Row {
        const char* name;
        std::function<void()> prepare;
        bool reconnect;  // else the answer is handed to the feeder as the read's completion
        int code;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"nothing stored", [] {}, true, 203,
         "PelgiConfig: Solution config msg size <=0 received from TarnDB"},
        {"read failed", [&] { ASSERT_TRUE(database_.sim->faults().Fail("Get", 14, "unavailable", 2)); }, true,
         203, "PelgiConfig: TarnDbGetCallback rpc status failure: 14"},
        {"two objects",
         [&] {
             ASSERT_TRUE(database_.sim->Modify(Put(onNode(1, {{"A", kA1}}))).ok());
             ASSERT_TRUE(database_.sim->Modify(Put(onNode(2, {{"B", kB1}}))).ok());
             ASSERT_TRUE(WaitConfigs(3));
         },
         true, 200, "PelgiConfig: TarnDbGetCallback called, #objects: 2, rpc status: 0"},
        {"wrong type",
         [] {
             db::TypedObjectMsg rule;
             rule.set_object_type(db::RULE);
             rule.set_value(Solutions({{"A", kA1}}));
             PelgiConfig::GetInstance().Solutions()->TarnDbGetCallback({rule}, zem::rpc::Status::Ok());
         },
         false, 203, "PelgiConfig: Callback for incorrect msg type: 29, expected GI_SOLUTION_INFO"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        const size_t prepared = ConfigCount();
        if (row.reconnect) {
            Mux(1);
            Mux(0);
        }
        ASSERT_TRUE(Eventually([&] { return log_.Has({row.line}) && sink_.LastCode() == row.code; }))
            << sink_.LastCode();
        if (row.code != 200) {
            EXPECT_EQ(ConfigCount(), prepared);
            continue;
        }
        // The first object of the answer is what the multiplexer received last.
        ASSERT_TRUE(WaitConfigs(prepared + 1));
        const auto stored = database_.sim->Objects(1, db::GI_SOLUTION_INFO);
        ASSERT_EQ(stored.size(), 2u);
        db::GiSolutionInfoMsg first;
        ASSERT_TRUE(first.ParseFromString(stored[0].value()));
        const std::vector<pelgi::MuxConfigMsg> configs = Configs();
        const pelgi::GiSolutionInfoMsg& sent = configs.back().sol_info();
        ASSERT_EQ(sent.solutions_size(), 2);  // the engine's own entry, then the partner
        EXPECT_EQ(sent.solutions(1).solution_id(), first.svms(0).solution_id());
    }
}

TEST_F(MuxConfigTest, MuxDownRaisesEverySvmsAlarmAndItsReturnResendsAndClearsAllButTheSvmStillDown) {
    Start();
    ASSERT_TRUE(database_.sim->Modify(Put(Solutions({{"A", kA1}, {"B", kB1}}))).ok());
    ASSERT_TRUE(WaitConfigs(2));
    Mux(0);  // first connect: nothing resent
    EXPECT_EQ(PelgiConfig::GetInstance().GetMuxConnectionState(), PelgiConfig::MUX_CONNECTED);
    Mux(4, "B");  // SVM B goes down
    EXPECT_EQ(Raised(), (std::vector<std::string>{kB1}));
    Mux(1);  // the multiplexer goes: every SVM's alarm, and health 12
    EXPECT_EQ(Raised(), (std::vector<std::string>{kA1, kB1}));
    EXPECT_TRUE(Eventually([&] {
        auto codes = sink_.Codes();
        return std::find(codes.begin(), codes.end(), 12) != codes.end();
    }));
    Mux(0);  // back: the partners are read again and pushed; A clears, B stays
    ASSERT_TRUE(WaitConfigs(3));
    EXPECT_EQ(Configs()[2].sol_info().solutions_size(), 3);
    EXPECT_EQ(Raised(), (std::vector<std::string>{kB1}));
    EXPECT_TRUE(log_.Has({"Not suppressing alarm for Solution: B"}));
    Mux(3, "B");
    EXPECT_TRUE(Raised().empty());

    // A redeployed as a2 and B removed: the raised alarms of a1 and b1 are withdrawn.
    Mux(1);
    ASSERT_EQ(Raised().size(), 2u);
    ASSERT_TRUE(database_.sim->Modify(Put(Solutions({{"A", kA2}}))).ok());
    ASSERT_TRUE(WaitConfigs(4));
    ASSERT_TRUE(Eventually([&] { return EventSourceControl::Deleted().size() == 2; }));
    EXPECT_TRUE(Raised().empty());
    EXPECT_EQ(PelgiConfig::GetInstance().GetServiceInstanceId("A"), kA2);
    EXPECT_EQ(PelgiConfig::GetInstance().GetServiceInstanceId("B"), kB1);  // kept

    // Built-in solutions and unknown ones raise nothing.
    Mux(4, "6341068275337662464");
    Mux(4, "Z");
    EXPECT_TRUE(log_.Has({"errorCode=\"ERR_CTXT_SERVICE_INSTANCE_NOT_FOUND\"", "SolnId: Z"}));
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX353\"", "SolutionID: Z"}));
    EXPECT_TRUE(Raised().empty());
}

TEST_F(MuxConfigTest, ARefusedPushAndAnUnparsableObjectAreReportedAndNothingIsLost) {
    Start();
    ASSERT_TRUE(WaitConfigs(1));
    ASSERT_TRUE(database_.sim->Modify(Put(Solutions({{"A", kA1}}))).ok());
    ASSERT_TRUE(WaitConfigs(2));
    Mux(1);  // first event a disconnect: state only
    Mux(0);
    ASSERT_TRUE(WaitConfigs(3));
    Mux(1);
    ASSERT_EQ(Raised(), (std::vector<std::string>{kA1}));

    // An object that does not parse is neither pushed nor allowed to withdraw A's alarm.
    const size_t before = ConfigCount();
    ASSERT_TRUE(database_.sim->Modify(Put(std::string("\xff\xff\xff", 3))).ok());
    ASSERT_TRUE(Eventually([&] { return log_.Has({"errorCode=\"CTX351\"", "does not parse"}); }));
    ASSERT_TRUE(Eventually([&] { return sink_.LastCode() == 203; }));
    EXPECT_EQ(ConfigCount(), before);
    EXPECT_EQ(Raised(), (std::vector<std::string>{kA1}));

    // The multiplexer's Unix socket stays away for four calls: three retries, then 204.
    model_.ScriptMuxStatus(OVSEC_MUX_ERROR_UNIX_SOCKET, 4);
    ASSERT_TRUE(database_.sim->Modify(Put(Solutions({{"A", kA1}}))).ok());
    ASSERT_TRUE(Eventually([&] { return sink_.LastCode() == 204; }));
    EXPECT_TRUE(log_.Has({"Retry attempt 3 to configure MUX."}));
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX1055\"", "OVSEC_MUX_ERROR_UNIX_SOCKET"}));
    EXPECT_EQ(ConfigCount(), before);
    EXPECT_EQ(PelgiConfig::GetInstance().GetMuxConnectionState(), PelgiConfig::MUX_DISCONNECTED);
}

TEST_F(MuxConfigTest, AFailedFirstPushOnTheMonitorPathMakesTheFirstConnectAReconnect) {
    model_.ScriptMuxStatus(OVSEC_MUX_ERROR_QUMI_SOCKET, 1);  // the start's own push
    Start();
    EXPECT_TRUE(Eventually([&] { return !sink_.Codes().empty() && sink_.Codes()[0] == 204; }));
    model_.ScriptMuxStatus(OVSEC_MUX_ERROR_QUMI_SOCKET, 1);
    ASSERT_TRUE(database_.sim->Modify(Put(Solutions({{"A", kA1}}))).ok());
    ASSERT_TRUE(Eventually(
        [&] { return PelgiConfig::GetInstance().GetMuxConnectionState() == PelgiConfig::MUX_DISCONNECTED; }));
    EXPECT_EQ(ConfigCount(), 0u);
    Mux(0);
    ASSERT_TRUE(WaitConfigs(1));
    EXPECT_EQ(Configs()[0].sol_info().solutions_size(), 2);
}

zem::olk::ProfilePtr GiProfile(const std::string& tag, const std::string& solution,
                               const std::string& service) {
    auto p = std::make_shared<db::ProfileMsg>();
    p->set_profile_type(5);
    p->mutable_gi_service()->set_tag(tag);
    p->mutable_gi_service()->set_solution_id(solution);
    if (!service.empty()) p->mutable_gi_service()->set_service_solution_id(service);
    return p;
}

TEST_F(MuxConfigTest, VmProfilesReachTheMuxAsTheyChangeAndWholeAfterAReconnection) {
    auto profiles = boost::make_shared<zem::olk::OLKService>(database_.client());
    ASSERT_TRUE(profiles->Start());
    Start(profiles);
    // The registration's full sync: sent although it holds no VM. The start's own pushes (entry,
    // partners) come from other threads in any order with it, and carry no VM: the VM pushes are
    // found by their content from here on.
    size_t n = 0;
    ASSERT_TRUE(Eventually([&] {
        const auto c = Configs();
        for (size_t i = 0; i < c.size(); ++i) {
            if (!c[i].full_config()) continue;
            EXPECT_EQ(c[i].config_kind(), 1);
            EXPECT_EQ(c[i].vms_size(), 0);
            n = i + 1;
            return true;
        }
        return false;
    }));
    pelgi::MuxConfigMsg vmPush;
    auto nextVmPush = [&] {
        return Eventually([&] {
            const auto c = Configs();
            for (size_t i = n; i < c.size(); ++i) {
                if (c[i].vms_size() == 0) continue;
                vmPush = c[i];
                n = i + 1;
                return true;
            }
            return false;
        });
    };

    ASSERT_TRUE(profiles->SetEffectiveProfiles(3, "vm-1", 5, {GiProfile("gold", "S1", "")}));
    ASSERT_TRUE(nextVmPush());
    ASSERT_EQ(vmPush.vms_size(), 1);
    EXPECT_EQ(vmPush.vms(0).operation(), 1);
    EXPECT_EQ(vmPush.vms(0).vm_id(), "vm-1");
    EXPECT_EQ(vmPush.vms(0).solutions(0).id(), "S1");
    EXPECT_EQ(vmPush.vms(0).solutions(0).tag(), "gold");
    EXPECT_EQ(vmPush.vms(0).solutions(0).order(), "S1");
    EXPECT_FALSE(vmPush.has_full_config());

    // Moved to another profile: one UPDATE with the new one only (the fourth field wins).
    ASSERT_TRUE(profiles->SetEffectiveProfiles(3, "vm-1", 5, {GiProfile("silver", "S1", "S2")}));
    ASSERT_TRUE(nextVmPush());
    ASSERT_EQ(vmPush.vms_size(), 1);
    EXPECT_EQ(vmPush.vms(0).operation(), 1);
    EXPECT_EQ(vmPush.vms(0).solutions(0).id(), "S2");
    // Removed from its last profile: a DELETE naming what it had.
    ASSERT_TRUE(profiles->SetEffectiveProfiles(3, "vm-1", 5, {}));
    ASSERT_TRUE(nextVmPush());
    EXPECT_EQ(vmPush.vms(0).operation(), 2);
    EXPECT_EQ(vmPush.vms(0).solutions(0).tag(), "silver");

    // A reconnection with no effective profile sends nothing from this feeder.
    ASSERT_TRUE(profiles->SetEffectiveProfiles(3, "vm-2", 5, {GiProfile("gold", "S1", "")}));
    ASSERT_TRUE(nextVmPush());
    Mux(0);
    Mux(1);
    Mux(0);
    ASSERT_TRUE(Eventually([&] {
        for (const auto& c : Configs())
            if (c.full_config() && c.vms_size() == 1 && c.vms(0).vm_id() == "vm-2") return true;
        return false;
    }));
    EXPECT_TRUE(log_.Has({"Call OLK callback function to resync VM configs"}));
    profiles->Stop();
}

TEST_F(MuxConfigTest, MuxEventsRaceDatabaseAndProfileCallbacks) {
    auto profiles = boost::make_shared<zem::olk::OLKService>(database_.client());
    ASSERT_TRUE(profiles->Start());
    Start(profiles);
    log_.AtLevel(zem::LOG_LEVEL_INFO);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            database_.sim->Modify(Put(Solutions({{"A", i % 2 ? kA1 : kA2}, {"B", kB1}})));
            profiles->SetEffectiveProfiles(3, "vm-" + std::to_string(i % 5), 5, {GiProfile("t", "S1", "")});
        }
    });
    for (int i = 0; i < 40; ++i) {
        model_.SetSolutionId(i % 3 ? "A" : "B");
        model_.Mux(static_cast<uint32_t>(i % 5));
    }
    writer.join();
    stop = true;
    ASSERT_TRUE(model_.WaitIdle(10000));
    ASSERT_TRUE(profiles->WaitForDeliveries(std::chrono::seconds(10)));
    // Every reconnection's read has been answered; then a later write is followed.
    ASSERT_TRUE(Eventually([&] {
        const size_t reconnects = log_.Count("PelgiConfig: Mux reconnect case");
        return log_.Count("PelgiConfig: TarnDbGetCallback called") == reconnects &&
               log_.Count("AMConfig: TarnDbGetCallback called") == reconnects + 1;  // and the start's load
    }));
    ASSERT_TRUE(database_.sim->Modify(Put(Solutions({{"A", kA2}}))).ok());
    ASSERT_TRUE(Eventually([&] { return PelgiConfig::GetInstance().CurrentSolutions().size() == 1; }));
    EXPECT_EQ(PelgiConfig::GetInstance().GetServiceInstanceId("A"), kA2);
    profiles->Stop();
}

// ---- health

const char* const kReport = zem::test_support::kMuxHealthReport;

std::string Report(const std::string& events, bool moid = true) {
    return std::string("<ValdraEndpointSecurity><MUXReport>") + (moid ? "<MUXMOID>h</MUXMOID>" : "") +
           "<MUXCurrentTime>x</MUXCurrentTime>" + events + "</MUXReport></ValdraEndpointSecurity>";
}

TEST(CtxtHealthConversion, TheMuxReportBecomesAHealthMessage) {
    SyslogCapture log;
    log.AtLevel(zem::LOG_LEVEL_DEBUG);
    const ctx::HealthStatusMsg msg = CtxtHealth::GetInstance().ConvertMuxReport(kReport);
    EXPECT_EQ(msg.status_code(), 0);
    EXPECT_EQ(msg.timestamp(), 1766793600u);
    ASSERT_EQ(msg.health_status_size(), 5);
    const ctx::HostMsg& host = msg.health_status(0).host();
    EXPECT_EQ(msg.health_status(0).object_type(), 1);
    EXPECT_EQ(host.host_id(), "host-17");
    EXPECT_EQ(host.mux_start_time(), 11u);
    EXPECT_EQ(host.mux_version(), "4.2.0");
    EXPECT_EQ(host.vfile_protocol_version(), "7");
    EXPECT_EQ(msg.health_status(1).object_type(), 3);
    EXPECT_EQ(msg.health_status(1).partner_svm().svm_index(), 0u);
    EXPECT_EQ(msg.health_status(1).partner_svm().svm_version(), "1.0");
    EXPECT_EQ(msg.health_status(2).partner_svm().svm_index(), 1u);
    EXPECT_EQ(msg.health_status(2).partner_svm().mux_incompatible_version(), "3.9");
    EXPECT_FALSE(msg.health_status(3).partner_svm().has_svm_index());  // the engine's own altitude
    const ctx::VirtualMachineMsg& vm = msg.health_status(4).vm();
    EXPECT_EQ(msg.health_status(4).object_type(), 2);
    EXPECT_EQ(vm.external_id(), "vm-9");
    EXPECT_EQ(vm.vm_connect_time(), 15u);
    // 300 is the second SVM: bit 1. "100" and an altitude the report does not list claim nothing.
    EXPECT_EQ(vm.connected_svm_mask(), 2u);
    EXPECT_TRUE(log.Has({"errorCode=\"CTX302\"", "vm-9"}));  // not a powered-on VM here
}

TEST(CtxtHealthConversion, BadReportsGiveStatusTenWithTheEntriesSoFar) {
    SyslogCapture log;
    struct Case {
        std::string xml;
        int status;
        const char* logged;
        int entries;
    };
    const std::string host =
        "<ObjectEvent><eventType>3000</eventType><objectType>2</objectType>"
        "<eventTime>1</eventTime><eventParameter>a</eventParameter>"
        "<eventParameter>b</eventParameter></ObjectEvent>";
    const Case cases[] = {
        {Report(host + "<ObjectEvent><eventType>3001</eventType><objectType>2</objectType></ObjectEvent>"),
         10, "CTX304", 2},
        {Report("<ObjectEvent><eventType>2001</eventType><objectType>1</objectType><eventTime>1</eventTime>"
                "<altitude>200</altitude><eventParameter>v</eventParameter></ObjectEvent>"),
         10, "CTX303", 1},
        {Report("<ObjectEvent><eventType>2005</eventType><objectType>1</objectType><eventTime>1</eventTime>"
                "<altitude>200</altitude></ObjectEvent>"),
         10, "CTX304", 1},
        {Report(host, false), 10, "CTX306", 0},
        {Report("<ObjectEvent><eventType>x</eventType></ObjectEvent>"), 10, "CTX306", 1},
        {"<ValdraEndpointSecurity><MUXReport>", 10, "CTX305", 0},
        {Report("<ObjectEvent><eventType>7</eventType><objectType>9</objectType></ObjectEvent>"), 0, nullptr,
         1},
    };
    for (const Case& c : cases) {
        log.Clear();
        const ctx::HealthStatusMsg msg = CtxtHealth::GetInstance().ConvertMuxReport(c.xml);
        EXPECT_EQ(msg.status_code(), c.status) << c.xml;
        if (c.status == 10) {
            EXPECT_EQ(msg.error_msg(), "Error in parsing health xml from zem-context-mux");
        }
        EXPECT_EQ(msg.health_status_size(), c.entries) << c.xml;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Has({c.logged})) << c.xml;
        }
        EXPECT_EQ(msg.timestamp(), 0u);
    }
}

// A powered-on VM's entry carries its guest's introspection versions, and for Linux the
// distribution the lsb or id text names.
TEST(CtxtHealthConversion, AVmEntryCarriesItsGuestInformation) {
    SyslogCapture log;
    log.AtLevel(zem::LOG_LEVEL_DEBUG);
    struct Case {
        uint32_t osType;
        std::string lsbVersion;
        std::string distributionId;
        bool win;
        bool lin;
        std::optional<std::string> distId;
    };
    const Case cases[] = {
        {1, "", "", true, false, std::nullopt},
        {2, "", "sles", false, true, "suse"},
        {2, "core-ubuntu", "rhel", false, true, "ubuntu"},
        {2, "Ubuntu", "Ubuntu", false, true, std::nullopt},
        {0, "", "", false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        auto record = std::make_shared<VmData>();
        record->kqUuid = "vm-9";
        record->osType = c.osType;
        record->guestInfo.osType = c.osType;
        record->guestInfo.windows.driverVersion = "10.3";
        record->guestInfo.windows.networkDriverVersion = "10.4";
        record->guestInfo.windows.toolsVersion = "12.1";
        record->guestInfo.windows.umcVersion = "1.5";
        record->guestInfo.linux.lsbVersion = c.lsbVersion;
        record->guestInfo.linux.distributionId = c.distributionId;
        record->guestInfo.linux.status = 3;
        record->guestInfo.linux.serviceVersion = "2.0.1";
        record->guestInfo.linux.networkDriverVersion = "2.0.2";
        CtxtCore::GetInstance().AddPoweredOnVm(record);
        log.Clear();
        const ctx::HealthStatusMsg msg = CtxtHealth::GetInstance().ConvertMuxReport(kReport);
        CtxtCore::GetInstance().RemovePoweredOnVm(record);
        ASSERT_EQ(msg.health_status_size(), 5);
        const ctx::VirtualMachineMsg& vm = msg.health_status(4).vm();
        EXPECT_FALSE(log.Has({"CTX302"})) << c.osType;
        ASSERT_EQ(vm.has_win_info(), c.win) << c.osType;
        ASSERT_EQ(vm.has_lin_info(), c.lin) << c.distributionId;
        if (c.win) {
            const ctx::WinInfoMsg_GiInfoMsg& gi = vm.win_info().gi_info();
            EXPECT_EQ(gi.file_driver_version(), "10.3");
            EXPECT_EQ(gi.nw_driver_version(), "10.4");
            EXPECT_EQ(gi.tools_version(), "12.1");
            EXPECT_EQ(gi.umc_version(), "1.5");
        }
        if (c.lin) {
            EXPECT_EQ(vm.lin_info().has_dist_id(), c.distId.has_value()) << c.distributionId;
            if (c.distId) {
                EXPECT_EQ(vm.lin_info().dist_id(), *c.distId);
            }
            EXPECT_EQ(vm.lin_info().gi_info().status(), 3);
            EXPECT_EQ(vm.lin_info().gi_info().service_version(), "2.0.1");
            EXPECT_EQ(vm.lin_info().gi_info().nw_driver_version(), "2.0.2");
        }
    }
}

TEST(CtxtHealthConversion, LinuxDistributions) {
    EXPECT_EQ(LinuxDistId("", "sles"), "suse");
    EXPECT_EQ(LinuxDistId("Ubuntu", "Ubuntu"), "");
    EXPECT_EQ(LinuxDistId("core-4.1-centos", "rhel"), "rhel");  // the table's order decides
    EXPECT_EQ(LinuxDistId("ubuntu", ""), "ubuntu");
}

TEST_F(MuxConfigTest, HealthReportsReachTheManagementPlaneAndAcknowledgementsAreLogged) {
    Start();
    model_.SetHealthReport(kReport);
    Mux(2);
    ASSERT_TRUE(Eventually([&] {
        for (const auto& m : sink_.Received())
            if (m.health_status_size() == 5) return true;
        return false;
    }));
    EXPECT_TRUE(log_.Has({"CtxtHealth: Sent context health message to MP"}));

    auto ack = [](int status, const std::string& type) {
        ctx::HealthStatusAckMsg a;
        a.set_status(status);
        a.set_error_msg("no room");
        auto in = std::make_shared<CtxtMsg>();
        in->SetPayloadType(type);
        in->SetPayloadBytes(a.SerializeAsString());
        CtxtHealth::GetInstance().HandleMessage(in);
    };
    ack(0, "com.tarvex.zem.context.HealthStatusAckMsg");
    EXPECT_TRUE(log_.Has({"CtxtHealth: Received health ack msg from MP"}));
    ack(5, "com.tarvex.zem.context.HealthStatusAckMsg");
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX307\"", "status: 5, error msg: no room"}));
    ack(0, "com.tarvex.zem.context.Other");
    EXPECT_TRUE(log_.Has({"errorCode=\"ERR_CTXT_PMQ_INVALID_PAYLOAD_TYPE\""}));
    auto garbage = std::make_shared<CtxtMsg>();
    garbage->SetPayloadType("com.tarvex.zem.context.HealthStatusAckMsg");
    garbage->SetPayloadBytes("\xff\xff");
    CtxtHealth::GetInstance().HandleMessage(garbage);
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX301\""}));
}

// A guest powered on through the library: once its agent's versions were fetched (the fifth
// timer tick), the multiplexer's report of the VM reaches the management plane with them.
TEST_F(MuxConfigTest, AHealthReportCarriesAPoweredOnGuestsIntrospectionVersions) {
    const std::string kq = "50100a0b-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
    ovsec::Guest g;
    g.biosUuid = "5010cb2f-1b2a-4c6e-8e3b-5d2a9f0c1e7d";
    g.configPath = "/guests/vm1/vm1.pendo";
    g.kqUuid = kq;
    g.osFamily = OVSEC_OS_LINUX;
    g.linuxTexts = {"core-11.1", "sles", "SUSE 15", "15", "", "5.14", "#1", "GNU/Linux"};
    g.giTexts = {"2.3.0", "2.3.1"};
    g.agentStatus = 3;
    model_.SetGuest("vm1", g);
    Start();
    ASSERT_TRUE(model_.PowerOn("vm1"));
    ASSERT_TRUE(model_.WaitIdle(10000));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(model_.Timer("vm1"));
    ASSERT_TRUE(model_.WaitIdle(10000));
    ASSERT_TRUE(Eventually([&] {
        auto vm = CtxtCore::GetInstance().GetPoweredOnVmData(kq);
        return vm && vm->guestInfo.giInfoValid;
    }));
    model_.SetHealthReport(
        Report("<ObjectEvent><eventType>1</eventType><objectType>0</objectType>"
               "<eventTime>15</eventTime><kqUUID>" +
               kq + "</kqUUID></ObjectEvent>"));
    Mux(2);
    std::optional<ctx::VirtualMachineMsg> vm;
    ASSERT_TRUE(Eventually([&] {
        for (const auto& m : sink_.Received())
            if (m.health_status_size() == 1 && m.health_status(0).has_vm()) vm = m.health_status(0).vm();
        return vm.has_value();
    }));
    ASSERT_TRUE(vm->has_lin_info());
    EXPECT_EQ(vm->lin_info().dist_id(), "suse");
    EXPECT_EQ(vm->lin_info().gi_info().status(), 3);
    EXPECT_EQ(vm->lin_info().gi_info().service_version(), "2.3.0");
    EXPECT_EQ(vm->lin_info().gi_info().nw_driver_version(), "2.3.1");
    EXPECT_TRUE(log_.Has({"Linux Info :: dist_id : suse"}));
    EXPECT_TRUE(log_.Has({" GI Info :  status : 3, service_version : 2.3.0, nw_driver_version : 2.3.1"}));
    ASSERT_TRUE(model_.PowerOff("vm1"));
    ASSERT_TRUE(model_.WaitIdle(10000));
}

TEST_F(MuxConfigTest, TheStatisticsFlagAVmWhoseTimerEventsStoppedSixtySecondsAgo) {
    ovsec::Guest guest;
    guest.biosUuid = "bios-1";
    guest.configPath = "/guests/vm1/vm1.pendo";
    guest.kqUuid = "50 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff";
    guest.osFamily = OVSEC_OS_LINUX;
    model_.SetGuest("vm1", guest);
    Start();
    EXPECT_TRUE(CtxtHealth::GetInstance().StatsThreadRunning());
    ASSERT_TRUE(model_.PowerOn("vm1"));
    ASSERT_TRUE(model_.WaitIdle(10000));
    ASSERT_TRUE(Eventually([] { return CtxtCore::GetInstance().GetPoweredOnVmIds().size() == 1; }));
    const std::string id = *CtxtCore::GetInstance().GetPoweredOnVmIds().begin();
    const time_t last = CtxtCore::GetInstance().GetPoweredOnVmData(id)->lastTimerEvent.load();
    log_.Clear();
    const std::string line = CtxtHealth::LogStats(last + 59);
    EXPECT_EQ(line, "CtxtHealth: Stats: " + id + ",vmEvents:1,systemEvents:0,timerEvents:0,networkEvents:0|");
    EXPECT_EQ(log_.Count("CTX308"), 0u);
    CtxtHealth::LogStats(last + 60);
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX308\"",
                          "Haven't received any timer events for VM " + id + " in the past 60 seconds"}));
}

TEST_F(MuxConfigTest, OnASmartNicNodeHealthRunsNoThreadAndSendsNothing) {
    SNUtilControl::SetNodePersona(SNUtil::kPersonaSmartNIC);
    Start();
    EXPECT_FALSE(CtxtHealth::GetInstance().StatsThreadRunning());
    EXPECT_TRUE(
        log_.Has({"CtxtHealth: Not initializing for AppId: 7777, AppType: Context-Health with CtxtChannel"}));
    CtxtHealth::GetInstance().SendHealthStatus(300, "x");
    EXPECT_TRUE(sink_.Received().empty());
}

// ---- The malware-prevention ("JIV") configuration.

const std::string kS1 = "51000000-0000-4000-8000-000000000001";
const std::string kS2 = "52000000-0000-4000-8000-000000000002";
const std::string kSx = "5f000000-0000-4000-8000-00000000000f";
const std::string kG1 = "61000000-0000-4000-8000-000000000001";
const std::string kG2 = "62000000-0000-4000-8000-000000000002";
const std::string kG3 = "63000000-0000-4000-8000-000000000003";
const std::string kG4 = "64000000-0000-4000-8000-000000000004";
const std::string kG5 = "65000000-0000-4000-8000-000000000005";
const std::string kG6 = "66000000-0000-4000-8000-000000000006";
const std::string kG7 = "67000000-0000-4000-8000-000000000007";
const std::string kP1 = "71000000-0000-4000-8000-000000000001";
const std::string kP2 = "72000000-0000-4000-8000-000000000002";
const std::string kP3 = "73000000-0000-4000-8000-000000000003";

db::UuidMsg Uuid(const std::string& text) {
    db::UuidMsg msg;
    Util::StringToUuidMsg(text, msg);
    return msg;
}

// A removal as another writer makes it: the database matches the record by its first field.
db::ModifyRequestMsg DeleteObject(db::ObjectType type, const std::string& value) {
    db::ModifyRequestMsg request;
    db::TypedObjectMsg* object = request.add_modify()->mutable_delete_()->mutable_object();
    object->set_object_type(type);
    object->set_value(value);
    return request;
}

std::string Section(const std::string& id, uint64_t priority, uint32_t type = 5) {
    db::RuleSectionMsg s;
    *s.mutable_id() = Uuid(id);
    s.set_section_type(type);
    s.set_priority(priority);
    return s.SerializeAsString();
}

std::string Rule(uint32_t id, const std::string& section, uint64_t priority, int32_t action,
                 std::vector<std::string> groups, const std::string& profile) {
    db::RuleMsg r;
    r.set_rule_id(id);
    r.set_rule_type(6);
    *r.mutable_section_id() = Uuid(section);
    r.set_priority(priority);
    r.set_action(action);
    for (const std::string& g : groups) *r.mutable_applied_to()->add_group_ids() = Uuid(g);
    *r.add_context_profile_ids() = Uuid(profile);
    return r.SerializeAsString();
}

std::string Jiv(const std::string& solution, const std::string& key, const std::string& categories) {
    return "{\"solution_config\": {\"service_id\": \"svc\", \"solution_id\": \"" + solution +
           "\", \"vendor_template_key\": \"" + key + "\"}, \"file_categories\": \"" + categories + "\"}";
}

std::string Profile(const std::string& id, const std::string& jiv) {
    db::ContextProfileMsg p;
    *p.mutable_id() = Uuid(id);
    auto* other = p.add_attributes();
    other->set_key("APP_ID");
    other->add_values("x");
    if (!jiv.empty()) {
        auto* a = p.add_attributes();
        a->set_key("JIV");
        a->add_values(jiv);
    }
    return p.SerializeAsString();
}

std::string Relation(const std::string& vm, std::vector<std::string> groups) {
    db::VmGroupRelationMsg r;
    r.set_vm_id(vm);
    for (const std::string& g : groups) *r.add_group_ids() = Uuid(g);
    return r.SerializeAsString();
}

// One VM's entry as "vm op rule action tag".
std::string Entry(const pelgi::VmInfoMsg& vm) {
    const auto& s = vm.solutions(0);
    return vm.vm_id() + " " + std::to_string(vm.operation()) + " " + s.rule_id() + " " + s.action() + " " +
           s.tag();
}

// A record of a full load.
db::TypedObjectMsg Object(db::ObjectType type, const std::string& value) {
    db::TypedObjectMsg o;
    o.set_object_type(type);
    o.set_value(value);
    return o;
}

std::vector<std::string> Entries(const pelgi::MuxConfigMsg& msg) {
    std::vector<std::string> out;
    for (const auto& vm : msg.vms()) out.push_back(Entry(vm));
    std::sort(out.begin(), out.end());
    return out;
}

class AmConfigTest : public MuxConfigTest {
  public:
    // Sections S1 (10) and S2 (20); profiles P1, P2 with settings and P3 without; rules:
    // 1 (S2, G1), 2 (S1, G2), 3 (unknown section, G1), 4 (as 2, on G3), 5 (action 22, G4),
    // 6 (P3, G5); VMs vm1 {G1, G2}, vm2 {G2, G3}, vm3 {G4}, vm4 {G5}, vm5 {G1}, vm6 {G6}.
    void Load() {
        for (const auto& request :
             {PutObject(db::RULE_SECTION, Section(kS1, 10)), PutObject(db::RULE_SECTION, Section(kS2, 20)),
              PutObject(db::CONTEXT_PROFILE, Profile(kP1, Jiv("s1", "k1", "exe"))),
              PutObject(db::CONTEXT_PROFILE, Profile(kP2, Jiv("s2", "k2", "doc"))),
              PutObject(db::CONTEXT_PROFILE, Profile(kP3, "")),
              PutObject(db::RULE, Rule(1, kS2, 1, 21, {kG1}, kP1)),
              PutObject(db::RULE, Rule(2, kS1, 5, 24, {kG2}, kP2)),
              PutObject(db::RULE, Rule(3, kSx, 0, 21, {kG1}, kP1)),
              PutObject(db::RULE, Rule(4, kS1, 5, 21, {kG3}, kP1)),
              PutObject(db::RULE, Rule(5, kS1, 1, 22, {kG4}, kP1)),
              PutObject(db::RULE, Rule(6, kS1, 1, 21, {kG5}, kP3)),
              PutObject(db::VM_GROUP_RELATION, Relation("vm1", {kG1, kG2})),
              PutObject(db::VM_GROUP_RELATION, Relation("vm2", {kG2, kG3})),
              PutObject(db::VM_GROUP_RELATION, Relation("vm3", {kG4})),
              PutObject(db::VM_GROUP_RELATION, Relation("vm4", {kG5})),
              PutObject(db::VM_GROUP_RELATION, Relation("vm5", {kG1})),
              PutObject(db::VM_GROUP_RELATION, Relation("vm6", {kG6}))})
            ASSERT_TRUE(database_.sim->Modify(request).ok());
    }
    // Waits for the next AM push after the first `seen` ones.
    pelgi::MuxConfigMsg NextAm(size_t& seen) {
        pelgi::MuxConfigMsg out;
        EXPECT_TRUE(Eventually([&] { return Configs(true).size() > seen; }));
        const auto all = Configs(true);
        if (all.size() > seen) out = all[seen++];
        return out;
    }
    // The runtime-status record written for this writer; empty when none was written.
    std::optional<db::RuntimeStatusMsg> Status() {
        for (const auto& o : database_.sim->Objects(1, db::RUNTIME_STATUS)) {
            db::RuntimeStatusMsg status;
            if (status.ParseFromString(o.value()) && status.object_type() == 17) return status;
        }
        return std::nullopt;
    }
    std::shared_ptr<AMConfig> Am() { return PelgiConfig::GetInstance().Am(); }
};

TEST_F(AmConfigTest, TheFullLoadPicksEachVmsWinningRuleAndLeavesOutVmsWithoutSettings) {
    Load();
    Start();
    size_t seen = 0;
    const pelgi::MuxConfigMsg full = NextAm(seen);
    EXPECT_TRUE(full.full_config());
    EXPECT_EQ(full.config_kind(), 2);
    // vm1: G2's rule 2 (section 10) beats G1's rule 1 (section 20); vm2: rules 2 and 4 are
    // equal in rule order, the smaller group G2 wins; vm3: action 22 has no name; vm4: P3 has
    // no settings; vm5: rule 1, the rule of the unknown section sorting after it.
    EXPECT_EQ(Entries(full), (std::vector<std::string>{"vm1 1 2 RA_DETECT_PREVENT k2_RA_DETECT_PREVENT",
                                                       "vm2 1 2 RA_DETECT_PREVENT k2_RA_DETECT_PREVENT",
                                                       "vm3 1 5  k1_", "vm5 1 1 RA_DETECT k1_RA_DETECT"}));
    for (const auto& vm : full.vms()) {
        if (vm.vm_id() != "vm5") continue;
        const auto& s = vm.solutions(0);
        EXPECT_EQ(s.id(), "s1");
        EXPECT_EQ(s.order(), "s1");
        EXPECT_EQ(s.file_categories(), "exe");
    }
    EXPECT_TRUE(log_.Has({"AMConfig: Context Profile id : " + kP3 + " does not exist"}));
    EXPECT_EQ(sink_.LastAmCode(), 300);
    ASSERT_TRUE(Eventually([&] { return Status().has_value(); }));  // written after the push
    EXPECT_EQ(Status()->errors_size(), 0);

    // A rule moved from G1 to G6: vm5 falls back to rule 3, vm6 takes rule 1; vm1 keeps rule 2.
    ASSERT_TRUE(database_.sim->Modify(PutObject(db::RULE, Rule(1, kS2, 1, 21, {kG6}, kP1))).ok());
    pelgi::MuxConfigMsg moved = NextAm(seen);
    EXPECT_FALSE(moved.has_full_config());
    EXPECT_EQ(Entries(moved),
              (std::vector<std::string>{"vm1 1 2 RA_DETECT_PREVENT k2_RA_DETECT_PREVENT",
                                        "vm5 1 3 RA_DETECT k1_RA_DETECT", "vm6 1 1 RA_DETECT k1_RA_DETECT"}));

    // vm6 moves to a group without rules: one remove entry of the rule it had.
    ASSERT_TRUE(database_.sim->Modify(PutObject(db::VM_GROUP_RELATION, Relation("vm6", {kG7}))).ok());
    EXPECT_EQ(Entries(NextAm(seen)), (std::vector<std::string>{"vm6 2 1 RA_DETECT k1_RA_DETECT"}));

    // A section of another type is ignored whole.
    ASSERT_TRUE(database_.sim->Modify(PutObject(db::RULE_SECTION, Section(kS1, 99, 3))).ok());

    // Barriers: one without number writes nothing, one with number 77 is acknowledged.
    db::BarrierMsg bare;
    *bare.mutable_id() = Uuid(kG1);
    ASSERT_TRUE(database_.sim->Modify(PutObject(db::BARRIER, bare.SerializeAsString())).ok());
    db::BarrierMsg barrier;
    *barrier.mutable_id() = Uuid(kG2);
    barrier.set_barrier_id(77);
    ASSERT_TRUE(database_.sim->Modify(PutObject(db::BARRIER, barrier.SerializeAsString())).ok());
    ASSERT_TRUE(Eventually([&] { return !database_.sim->Objects(1, db::PROCESSED_BARRIER).empty(); }));
    const auto processed = database_.sim->Objects(1, db::PROCESSED_BARRIER);
    ASSERT_EQ(processed.size(), 1u);
    db::ProcessedBarrierMsg done;
    ASSERT_TRUE(done.ParseFromString(processed[0].value()));
    EXPECT_EQ(done.barrier_id(), 77u);
    EXPECT_EQ(done.realized_by(), 13u);
    EXPECT_EQ(Configs(true).size(), seen);  // the section of type 3 sent nothing

    // Deleting section S1 forgets only its priority: nothing is sent.
    db::MonitorUpdateMsg deletion;
    deletion.set_object_type(db::RULE_SECTION);
    deletion.set_new_value(Section(kS1, 10));
    deletion.set_old_value(Section(kS1, 10));
    db::RuleSectionOpMsg op;
    op.mutable_operation()->set_op_code(8);
    deletion.set_operation(op.SerializeAsString());
    Am()->TarnDbMonitorCallback(deletion);
    EXPECT_TRUE(log_.Has({"AMConfig : Rule section deleted : " + kS1}));
    EXPECT_EQ(Configs(true).size(), seen);

    // The unknown section arrives ahead of every other: G1's rule 3 takes its priority and now
    // beats G2's rule 2 for vm1.
    ASSERT_TRUE(database_.sim->Modify(PutObject(db::RULE_SECTION, Section(kSx, 1))).ok());
    EXPECT_EQ(Entries(NextAm(seen)),
              (std::vector<std::string>{"vm1 1 3 RA_DETECT k1_RA_DETECT", "vm5 1 3 RA_DETECT k1_RA_DETECT"}));
}

// A full load as the database may order it: sections after the rules they rank, and rules of
// equal rule order, of which the group keeps the one that came first.
TEST_F(AmConfigTest, TheFullLoadRanksRulesWhateverTheOrderOfItsRecords) {
    Start();
    size_t seen = 0;
    NextAm(seen);  // the load of the empty database
    const auto object = Object;
    // S2 (20) ranks before S1 (30), though its id sorts after. G1: rule 11 (S2) beats rule 21
    // (S1, a better rule priority); G2: rules 12 and 13 (S2, priority 5) tie ahead of rule 17
    // (S1), so the one listed first wins.
    const db::TypedObjectMsg sections[] = {object(db::RULE_SECTION, Section(kS1, 30)),
                                           object(db::RULE_SECTION, Section(kS2, 20))};
    const db::TypedObjectMsg r11 = object(db::RULE, Rule(11, kS2, 9, 21, {kG1}, kP1));
    const db::TypedObjectMsg r21 = object(db::RULE, Rule(21, kS1, 1, 21, {kG1}, kP1));
    const db::TypedObjectMsg r17 = object(db::RULE, Rule(17, kS1, 0, 24, {kG2}, kP1));
    const db::TypedObjectMsg r12 = object(db::RULE, Rule(12, kS2, 5, 24, {kG2}, kP1));
    const db::TypedObjectMsg r13 = object(db::RULE, Rule(13, kS2, 5, 21, {kG2}, kP1));
    const db::TypedObjectMsg rest[] = {object(db::VM_GROUP_RELATION, Relation("vm1", {kG1})),
                                       object(db::VM_GROUP_RELATION, Relation("vm2", {kG2})),
                                       object(db::CONTEXT_PROFILE, Profile(kP1, Jiv("s1", "k1", "exe")))};
    struct Case {
        const char* name;
        bool sectionsFirst;
        std::vector<db::TypedObjectMsg> rules;
        std::string vm2;
    };
    const Case cases[] = {
        {"sections first",
         true,
         {r11, r21, r17, r12, r13},
         "vm2 1 12 RA_DETECT_PREVENT k1_RA_DETECT_PREVENT"},
        {"sections last",
         false,
         {r21, r11, r17, r12, r13},
         "vm2 1 12 RA_DETECT_PREVENT k1_RA_DETECT_PREVENT"},
        {"the tie listed the other way", false, {r13, r17, r12, r11, r21}, "vm2 1 13 RA_DETECT k1_RA_DETECT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::list<db::TypedObjectMsg> objects;
        if (c.sectionsFirst) objects.insert(objects.end(), std::begin(sections), std::end(sections));
        objects.insert(objects.end(), c.rules.begin(), c.rules.end());
        objects.insert(objects.end(), std::begin(rest), std::end(rest));
        if (!c.sectionsFirst) objects.insert(objects.end(), std::begin(sections), std::end(sections));
        Am()->TarnDbGetCallback(objects, zem::rpc::Status::Ok());  // pushes before it returns
        const auto pushed = Configs(true);
        ASSERT_GT(pushed.size(), seen);
        const pelgi::MuxConfigMsg& full = pushed.back();
        seen = pushed.size();
        EXPECT_TRUE(full.full_config());
        EXPECT_EQ(Entries(full), (std::vector<std::string>{"vm1 1 11 RA_DETECT k1_RA_DETECT", c.vm2}));
    }
}

// A full load replaces the whole model of the one before: a group keeps only the rules the new
// load gives it, a group it does not name has none, a VM is in the groups the new load gives it
// and a VM it does not name is in none, as the changes that follow show.
TEST_F(AmConfigTest, AFullLoadLeavesNothingOfTheLoadBefore) {
    Start();
    size_t seen = 0;
    NextAm(seen);  // the load of the empty database
    auto load = [&](const std::vector<db::TypedObjectMsg>& records) {
        std::list<db::TypedObjectMsg> objects = {
            Object(db::RULE_SECTION, Section(kS1, 10)), Object(db::RULE_SECTION, Section(kS2, 20)),
            Object(db::CONTEXT_PROFILE, Profile(kP1, Jiv("s1", "k1", "exe")))};
        objects.insert(objects.end(), records.begin(), records.end());
        Am()->TarnDbGetCallback(objects, zem::rpc::Status::Ok());  // pushes before it returns
        const auto pushed = Configs(true);
        EXPECT_EQ(pushed.size(), seen + 1);
        seen = pushed.size();
        return pushed.empty() ? std::vector<std::string>() : Entries(pushed.back());
    };
    auto relation = [](const std::string& vm, std::vector<std::string> groups) {
        return Object(db::VM_GROUP_RELATION, Relation(vm, std::move(groups)));
    };
    // First G1 holds rules 11, 12 (S1) and 13 (S2), G2 rule 21 (a tie with 11 that the smaller
    // group wins); then G1 holds only rule 13 and G2 none, vm2 moves to G1, vm3 leaves G1 (named twice in G2)
    // and vm4 has no relation.
    EXPECT_EQ(load({relation("vm1", {kG1}), relation("vm2", {kG2}), relation("vm3", {kG1, kG2}),
                    relation("vm4", {kG1}), Object(db::RULE, Rule(11, kS1, 1, 21, {kG1}, kP1)),
                    Object(db::RULE, Rule(12, kS1, 2, 21, {kG1}, kP1)),
                    Object(db::RULE, Rule(13, kS2, 1, 21, {kG1}, kP1)),
                    Object(db::RULE, Rule(21, kS1, 1, 24, {kG2}, kP1))}),
              (std::vector<std::string>{
                  "vm1 1 11 RA_DETECT k1_RA_DETECT", "vm2 1 21 RA_DETECT_PREVENT k1_RA_DETECT_PREVENT",
                  "vm3 1 11 RA_DETECT k1_RA_DETECT", "vm4 1 11 RA_DETECT k1_RA_DETECT"}));
    EXPECT_EQ(
        load({relation("vm1", {kG1, kG1}), relation("vm2", {kG1}), relation("vm3", {kG2, kG2}),
              Object(db::RULE, Rule(13, kS2, 1, 21, {kG1}, kP1))}),
        (std::vector<std::string>{"vm1 1 13 RA_DETECT k1_RA_DETECT", "vm2 1 13 RA_DETECT k1_RA_DETECT"}));

    // Rule 13 goes: G1 has no rule left; its two VMs are sent the removal of 13, nothing of 11
    // or 12, and no other VM is named.
    db::MonitorUpdateMsg deletion;
    deletion.set_object_type(db::RULE);
    deletion.set_old_value(Rule(13, kS2, 1, 21, {kG1}, kP1));
    Am()->TarnDbMonitorCallback(deletion);
    auto pushed = Configs(true);
    ASSERT_EQ(pushed.size(), seen + 1);
    seen = pushed.size();
    EXPECT_EQ(Entries(pushed.back()), (std::vector<std::string>{"vm1 2 13 RA_DETECT k1_RA_DETECT",
                                                                "vm2 2 13 RA_DETECT k1_RA_DETECT"}));

    // vm5 joins G2, which has no rule since the second load: nothing is sent.
    db::MonitorUpdateMsg joined;
    joined.set_object_type(db::VM_GROUP_RELATION);
    joined.set_new_value(Relation("vm5", {kG2}));
    Am()->TarnDbMonitorCallback(joined);
    EXPECT_EQ(Configs(true).size(), seen);
}

// Loads in a row that give the same ids other roles: each load ranks and fills its records by its
// own records only. A section the next load does not list has no priority there (its rules rank
// after every listed section), and a rule that comes back in its group's place with another
// profile, action or section carries those, whatever the place held before.
TEST_F(AmConfigTest, EachFullLoadTakesItsRulesFromItsOwnRecordsOnly) {
    Start();
    size_t seen = 0;
    NextAm(seen);  // the load of the empty database
    const std::vector<db::TypedObjectMsg> common = {
        Object(db::VM_GROUP_RELATION, Relation("vm1", {kG1})),
        Object(db::VM_GROUP_RELATION, Relation("vm2", {kG2})),
        Object(db::VM_GROUP_RELATION, Relation("vm3", {kG1, kG2})),
        Object(db::CONTEXT_PROFILE, Profile(kP1, Jiv("s1", "k1", "exe"))),
        Object(db::CONTEXT_PROFILE, Profile(kP2, Jiv("s2", "k2", "dll")))};
    const std::vector<db::TypedObjectMsg> first = {Object(db::RULE_SECTION, Section(kS1, 10)),
                                                   Object(db::RULE_SECTION, Section(kS2, 20)),
                                                   Object(db::RULE, Rule(11, kS1, 1, 21, {kG1}, kP1)),
                                                   Object(db::RULE, Rule(21, kS2, 1, 24, {kG2}, kP2))};
    const std::vector<std::string> firstEntries = {"vm1 1 11 RA_DETECT k1_RA_DETECT",
                                                   "vm2 1 21 RA_DETECT_PREVENT k2_RA_DETECT_PREVENT",
                                                   "vm3 1 11 RA_DETECT k1_RA_DETECT"};
    struct Case {
        const char* name;
        std::vector<db::TypedObjectMsg> records;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"first", first, firstEntries},
        // S1 is not listed: G1's rule ranks after G2's, which is in S2. Both rules swap their
        // profiles and actions.
        {"S1 unlisted, profiles and actions swapped",
         {Object(db::RULE_SECTION, Section(kS2, 20)), Object(db::RULE, Rule(11, kS1, 1, 24, {kG1}, kP2)),
          Object(db::RULE, Rule(21, kS2, 1, 21, {kG2}, kP1))},
         {"vm1 1 11 RA_DETECT_PREVENT k2_RA_DETECT_PREVENT", "vm2 1 21 RA_DETECT k1_RA_DETECT",
          "vm3 1 21 RA_DETECT k1_RA_DETECT"}},
        // G1's place now holds rule 31 of S2, ahead of G2's rule 21 by its rule priority; S1 is
        // named nowhere.
        {"another rule in G1's place",
         {Object(db::RULE_SECTION, Section(kS2, 20)), Object(db::RULE, Rule(31, kS2, 0, 24, {kG1}, kP2)),
          Object(db::RULE, Rule(21, kS2, 1, 24, {kG2}, kP2))},
         {"vm1 1 31 RA_DETECT_PREVENT k2_RA_DETECT_PREVENT",
          "vm2 1 21 RA_DETECT_PREVENT k2_RA_DETECT_PREVENT",
          "vm3 1 31 RA_DETECT_PREVENT k2_RA_DETECT_PREVENT"}},
        {"first again", first, firstEntries},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::list<db::TypedObjectMsg> objects(common.begin(), common.end());
        objects.insert(objects.end(), c.records.begin(), c.records.end());
        Am()->TarnDbGetCallback(objects, zem::rpc::Status::Ok());  // pushes before it returns
        const auto pushed = Configs(true);
        ASSERT_EQ(pushed.size(), seen + 1);
        seen = pushed.size();
        EXPECT_EQ(Entries(pushed.back()), c.entries);
    }
}

// Removals reach the handlers as the database sends them: no new record, the operation "delete"
// and the record that went as the old one.
TEST_F(AmConfigTest, DeletionsInTheDatabaseReachTheMultiplexer) {
    Load();
    Start();
    size_t seen = 0;
    ASSERT_TRUE(NextAm(seen).full_config());

    // Rule 1 goes: vm5 falls back to G1's rule 3; vm1, also in G1, is sent its G2 rule again.
    ASSERT_TRUE(database_.sim->Modify(DeleteObject(db::RULE, Rule(1, kS2, 1, 21, {kG1}, kP1))).ok());
    EXPECT_EQ(Entries(NextAm(seen)),
              (std::vector<std::string>{"vm1 1 2 RA_DETECT_PREVENT k2_RA_DETECT_PREVENT",
                                        "vm5 1 3 RA_DETECT k1_RA_DETECT"}));

    // vm2's relation goes: the rule it had is taken back.
    ASSERT_TRUE(database_.sim->Modify(DeleteObject(db::VM_GROUP_RELATION, Relation("vm2", {kG2, kG3}))).ok());
    EXPECT_EQ(Entries(NextAm(seen)),
              (std::vector<std::string>{"vm2 2 2 RA_DETECT_PREVENT k2_RA_DETECT_PREVENT"}));

    // Section S1 goes: nothing is sent, but a rule added to it later has no section priority, so
    // rule 7 on G1 no longer beats G2's rule 2 (section 10) for vm1 and reaches vm5 only.
    ASSERT_TRUE(database_.sim->Modify(DeleteObject(db::RULE_SECTION, Section(kS1, 10))).ok());
    ASSERT_TRUE(Eventually([&] { return log_.Has({"AMConfig : Rule section deleted : " + kS1}); }));
    ASSERT_TRUE(database_.sim->Modify(PutObject(db::RULE, Rule(7, kS1, 0, 24, {kG1}, kP2))).ok());
    EXPECT_EQ(Entries(NextAm(seen)),
              (std::vector<std::string>{"vm5 1 7 RA_DETECT_PREVENT k2_RA_DETECT_PREVENT"}));

    // Profile P1 goes: the VM whose winning rule uses it is told to drop its settings.
    ASSERT_TRUE(database_.sim->Modify(DeleteObject(db::CONTEXT_PROFILE, Profile(kP1, ""))).ok());
    EXPECT_EQ(Entries(NextAm(seen)), (std::vector<std::string>{"vm3 2 5  k1_"}));
    AMProfileConfig unused;
    EXPECT_FALSE(Am()->LookupProfile(kP1, &unused));
    EXPECT_FALSE(log_.Has({"AMConfig: Ignoring TarnDb callback for empty message"}));
}

TEST_F(AmConfigTest, ARecordThatDoesNotParseIsLeftOutAndTheFullLoadGoesOn) {
    for (db::ObjectType type : {db::VM_GROUP_RELATION, db::RULE_SECTION, db::RULE, db::CONTEXT_PROFILE})
        ASSERT_TRUE(database_.sim->Modify(PutObject(type, "\xff\xff\xff")).ok());
    Load();
    Start();
    size_t seen = 0;
    const pelgi::MuxConfigMsg full = NextAm(seen);
    EXPECT_TRUE(full.full_config());
    EXPECT_EQ(Entries(full), (std::vector<std::string>{"vm1 1 2 RA_DETECT_PREVENT k2_RA_DETECT_PREVENT",
                                                       "vm2 1 2 RA_DETECT_PREVENT k2_RA_DETECT_PREVENT",
                                                       "vm3 1 5  k1_", "vm5 1 1 RA_DETECT k1_RA_DETECT"}));
    for (const char* what :
         {"a VM-group relation of", "a rule section of", "a rule of", "a context profile of"})
        EXPECT_EQ(log_.Count(std::string("AMConfig: Leaving out ") + what), 1u) << what;
    // Logged just after the push: the message can be read first.
    EXPECT_TRUE(Eventually([&] {
        return log_.Has({"CTX351", "AMConfig: Full load pushed without 4 records that do not parse"});
    }));
    ASSERT_TRUE(Eventually([&] { return sink_.LastAmCode() == 303; }));
    ASSERT_TRUE(Eventually([&] { return Status() && Status()->errors_size() == 1; }));
    EXPECT_EQ(Status()->errors(0).code(), 9000u);
    EXPECT_EQ(Status()->errors(0).error_message(), "Error in processing Tarndb AM config update message");

    // The maps are whole: a later change is computed against every record that did parse.
    ASSERT_TRUE(database_.sim->Modify(PutObject(db::VM_GROUP_RELATION, Relation("vm6", {kG2}))).ok());
    EXPECT_EQ(Entries(NextAm(seen)),
              (std::vector<std::string>{"vm6 1 2 RA_DETECT_PREVENT k2_RA_DETECT_PREVENT"}));
}

TEST_F(AmConfigTest, AProfileThatLosesItsSettingsWithdrawsThemFromItsVms) {
    Load();
    Start();
    size_t seen = 0;
    NextAm(seen);
    // New settings for P1: its users get them.
    ASSERT_TRUE(
        database_.sim->Modify(PutObject(db::CONTEXT_PROFILE, Profile(kP1, Jiv("s9", "k9", "pdf")))).ok());
    EXPECT_EQ(Entries(NextAm(seen)),
              (std::vector<std::string>{"vm3 1 5  k9_", "vm5 1 1 RA_DETECT k9_RA_DETECT"}));
    // P1 without "JIV": its users are told to drop the settings they have.
    ASSERT_TRUE(database_.sim->Modify(PutObject(db::CONTEXT_PROFILE, Profile(kP1, ""))).ok());
    EXPECT_EQ(Entries(NextAm(seen)),
              (std::vector<std::string>{"vm3 2 5  k9_", "vm5 2 1 RA_DETECT k9_RA_DETECT"}));
    AMProfileConfig unused;
    EXPECT_FALSE(Am()->LookupProfile(kP1, &unused));
}

TEST_F(AmConfigTest, RefusalsAndFailedReadsAreRecordedOnceAndAFullPushClearsThem) {
    Load();
    Start();
    size_t seen = 0;
    NextAm(seen);
    Mux(0);  // first connect
    // Two refusals: health 304 each time, one 9001 record without entity.
    for (int i = 0; i < 2; ++i) {
        model_.ScriptMuxStatus(OVSEC_MUX_ERROR_QUMI_SOCKET, 1);
        ASSERT_TRUE(
            database_.sim
                ->Modify(PutObject(db::CONTEXT_PROFILE, Profile(kP2, Jiv("s2", "k2", std::to_string(i)))))
                .ok());
        ASSERT_TRUE(Eventually([&] { return sink_.AmCodes().size() >= static_cast<size_t>(2 + i); }))
            << sink_.AmCodes().size() << " " << log_.Count("AMConfig") << " " << Configs(true).size();
        EXPECT_EQ(sink_.LastAmCode(), 304);
    }
    ASSERT_TRUE(Eventually([&] { return Status() && Status()->errors_size() == 1; }));
    EXPECT_EQ(Status()->errors(0).code(), 9001u);
    EXPECT_EQ(Status()->errors(0).entities_size(), 0);
    EXPECT_EQ(Status()->errors(0).error_message(),
              "Error in zem-context-library while configuring zem-context-mux with AM config");

    // Two failed reads after two reconnections: one 9000 record beside it, not one per read.
    ASSERT_TRUE(database_.sim->faults().Fail("Get", 14, "unavailable", -1));
    for (int i = 0; i < 2; ++i) {
        Mux(1);
        Mux(0);
        ASSERT_TRUE(Eventually(
            [&] { return log_.Count("AMConfig: TarnDbGetCallback rpc status failure") >= i + 1u; }));
    }
    ASSERT_TRUE(Eventually([&] { return Status() && Status()->errors_size() == 2; }));
    EXPECT_EQ(Status()->errors(1).code(), 9000u);
    EXPECT_EQ(Status()->errors(1).error_message(), "Error in processing Tarndb AM config update message");
    EXPECT_EQ(Am()->Errors().size(), 2u);

    // A read that succeeds again: the full push empties the list.
    ASSERT_TRUE(database_.sim->faults().Fail("Get", 0, "", 0));
    Mux(1);
    Mux(0);
    const pelgi::MuxConfigMsg full = NextAm(seen);
    EXPECT_TRUE(full.full_config());
    ASSERT_TRUE(Eventually([&] { return Status() && Status()->errors_size() == 0; }));
}

TEST(AmSolutionConfig, TheJivValueIsReadKeyByKey) {
    SyslogCapture log;
    log.AtLevel(zem::LOG_LEVEL_TRACE);
    struct Case {
        std::string json;
        AMProfileConfig want;
        size_t errors;
    } cases[] = {
        {Jiv("s", "k", "exe,dll"), {"s", "k", "exe,dll"}, 0},
        {"", {}, 0},
        {"{not json", {}, 1},
        // file_categories belongs beside solution_config, not in it
        {"{\"solution_config\": {\"service_id\": \"a\", \"solution_id\": \"s\", \"vendor_template_key\": "
         "\"k\", "
         "\"file_categories\": \"exe\"}}",
         {"s", "k", ""},
         1},
        // without solution_config its three keys are reported missing as well
        {"{\"file_categories\": \"exe\"}", {"", "", "exe"}, 4},
        // a value nested too deep for the reader is refused before it is read
        {std::string(100000, '[') + std::string(100000, ']'), {}, 1},
        {"{\"solution_config\": {\"service_id\": \"[[[[\", \"solution_id\": \"s\", \"vendor_template_key\": "
         "\"k\"}, \"file_categories\": \"exe\"}",
         {"s", "k", "exe"},
         0},
    };
    for (const Case& c : cases) {
        const size_t before = log.Count("errorCode=\"CTX729\"");
        const AMProfileConfig got = AMConfig::ParseSolutionConfig(c.json);
        EXPECT_EQ(got.solutionId, c.want.solutionId) << c.json;
        EXPECT_EQ(got.vendorTemplateKey, c.want.vendorTemplateKey) << c.json;
        EXPECT_EQ(got.fileCategories, c.want.fileCategories) << c.json;
        EXPECT_EQ(log.Count("errorCode=\"CTX729\"") - before, c.errors) << c.json;
    }
}

TEST(AmRuleOrder, AGroupTakesItsRulesInTheOrderOfAStableSort) {
    std::vector<AMRuleConfig> rules;
    uint32_t seed = 7;
    for (uint32_t i = 0; i < 300; ++i) {
        seed = seed * 1103515245u + 12345u;
        AMRuleConfig r;
        r.valid = true;
        r.ruleId = i;
        r.sectionPriority = (seed >> 8) % 3;
        r.sectionId = (seed >> 12) % 2 ? "a" : "b";
        r.rulePriority = (seed >> 16) % 5;
        rules.push_back(r);
    }
    AMConfig am;
    for (const AMRuleConfig& r : rules) am.AddRuleToGroup("g", r);
    std::vector<AMRuleConfig> want = rules;
    std::stable_sort(want.begin(), want.end(), RulePrecedes);
    for (const AMRuleConfig& w : want) {
        const AMRuleConfig top = am.GetGroupTopRule("g");
        ASSERT_EQ(top.ruleId, w.ruleId);
        ASSERT_TRUE(am.RemoveRuleFromGroup("g", top.ruleId));
    }
    EXPECT_FALSE(am.GetGroupTopRule("g").valid);
}

TEST(AmRuleOrder, SectionPriorityThenSectionIdThenRulePriority) {
    auto rule = [](uint64_t section, const std::string& id, uint64_t priority) {
        AMRuleConfig r;
        r.valid = true;
        r.sectionPriority = section;
        r.sectionId = id;
        r.rulePriority = priority;
        return r;
    };
    EXPECT_TRUE(RulePrecedes(rule(1, "b", 9), rule(2, "a", 0)));
    EXPECT_TRUE(RulePrecedes(rule(1, "a", 9), rule(1, "b", 0)));
    EXPECT_TRUE(RulePrecedes(rule(1, "a", 0), rule(1, "a", 1)));
    EXPECT_FALSE(RulePrecedes(rule(1, "a", 1), rule(1, "a", 1)));
    EXPECT_TRUE(RulePrecedes(rule(7, "z", 9), AMRuleConfig()));  // an unknown section sorts last

    AMVmConfigEntry a1{"a", "p", "1", "", 2}, c1{"c", "p", "1", "", 2}, a2{"a", "p", "2", "", 1},
        b2{"b", "p", "2", "", 1};
    const auto merged = AMConfig::MergeVmEntries({c1, a1}, {b2, a2});
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].vmId + merged[0].ruleId, "a2");  // the second list's entry wins
    EXPECT_EQ(merged[1].vmId, "b");
    EXPECT_EQ(merged[2].vmId, "c");
}

}  // namespace
