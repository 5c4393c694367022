// The multiplexer configuration and the engine's health reports, with the core started against
// the database simulator and a real database client, the guest-introspection stand-in playing
// the multiplexer, the monitoring stand-in taking the partner-channel-down alarms, and the
// context channel's transport standing for the management plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ctxt_client_handler.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ctxt_health.h"
#include "app/ctxteng/ctxt_start_signal.h"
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
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/zemda_support.h"

namespace {

using namespace Ctxt;
using zem::monitoring::EventSourceControl;
using zem::test_support::ConnectedDatabase;
using zem::test_support::Eventually;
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
    std::vector<int> Codes() {
        std::vector<int> out;
        for (const auto& m : Received()) out.push_back(m.status_code());
        return out;
    }
    // The newest code, -1 before any.
    int LastCode() {
        const std::vector<int> codes = Codes();
        return codes.empty() ? -1 : codes.back();
    }

  private:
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
    }
    std::vector<pelgi::MuxConfigMsg> Configs() {
        std::vector<pelgi::MuxConfigMsg> out;
        for (const std::string& bytes : model_.MuxConfigs()) {
            out.emplace_back();
            EXPECT_TRUE(out.back().ParseFromString(bytes));
        }
        return out;
    }
    bool WaitConfigs(size_t n) {
        return Eventually([&] { return model_.MuxConfigs().size() >= n; });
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
    const size_t before = model_.MuxConfigs().size();
    ASSERT_TRUE(database_.sim->Modify(Put(std::string("\xff\xff\xff", 3))).ok());
    ASSERT_TRUE(Eventually([&] { return log_.Has({"errorCode=\"CTX351\"", "does not parse"}); }));
    ASSERT_TRUE(Eventually([&] { return sink_.LastCode() == 203; }));
    EXPECT_EQ(model_.MuxConfigs().size(), before);
    EXPECT_EQ(Raised(), (std::vector<std::string>{kA1}));

    // The multiplexer's Unix socket stays away for four calls: three retries, then 204.
    model_.ScriptMuxStatus(OVSEC_MUX_ERROR_UNIX_SOCKET, 4);
    ASSERT_TRUE(database_.sim->Modify(Put(Solutions({{"A", kA1}}))).ok());
    ASSERT_TRUE(Eventually([&] { return sink_.LastCode() == 204; }));
    EXPECT_TRUE(log_.Has({"Retry attempt 3 to configure MUX."}));
    EXPECT_TRUE(log_.Has({"errorCode=\"CTX1055\"", "OVSEC_MUX_ERROR_UNIX_SOCKET"}));
    EXPECT_EQ(model_.MuxConfigs().size(), before);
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
    EXPECT_TRUE(model_.MuxConfigs().empty());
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
        return log_.Count("TarnDbGetCallback called") == log_.Count("PelgiConfig: Mux reconnect case");
    }));
    ASSERT_TRUE(database_.sim->Modify(Put(Solutions({{"A", kA2}}))).ok());
    ASSERT_TRUE(Eventually([&] { return PelgiConfig::GetInstance().CurrentSolutions().size() == 1; }));
    EXPECT_EQ(PelgiConfig::GetInstance().GetServiceInstanceId("A"), kA2);
    profiles->Stop();
}

// ---- health

const char kReport[] = R"(<?xml version="1.0"?>
<ValdraEndpointSecurity>
  <!-- one host, two SVMs, one VM -->
  <MUXReport>
    <MUXMOID>host-17</MUXMOID>
    <MUXCurrentTime>1766793600</MUXCurrentTime>
    <ObjectEvent><eventType>3000</eventType><objectType>2</objectType><eventTime>11</eventTime>
      <eventParameter>4.2.0</eventParameter><eventParameter>7</eventParameter></ObjectEvent>
    <ObjectEvent><eventType>2000</eventType><objectType>1</objectType><eventTime>12</eventTime>
      <altitude>200</altitude><eventParameter>1.0</eventParameter></ObjectEvent>
    <ObjectEvent><eventType>2001</eventType><objectType>1</objectType><eventTime>13</eventTime>
      <altitude>300</altitude><eventParameter>2.0</eventParameter><eventParameter>3.9</eventParameter></ObjectEvent>
    <ObjectEvent><eventType>2002</eventType><objectType>1</objectType><eventTime>14</eventTime>
      <altitude>100</altitude></ObjectEvent>
    <ObjectEvent><eventType>1</eventType><objectType>0</objectType><eventTime>15</eventTime>
      <kqUUID>vm-9</kqUUID><eventParameter>300</eventParameter><eventParameter>100</eventParameter>
      <eventParameter>999</eventParameter></ObjectEvent>
  </MUXReport>
</ValdraEndpointSecurity>)";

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

TEST_F(MuxConfigTest, TheStatisticsFlagAVmWhoseTimerEventsStoppedSixtySecondsAgo) {
    ovsec::Guest guest;
    guest.biosUuid = "bios-1";
    guest.configPath = "/vmfs/vm1/vm1.vmx";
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

}  // namespace
