// The monitoring stand-in's reports to the alarms provider, against a provider server on a real
// loopback socket that takes or refuses each event report as the test says: order, the resend
// of a refused batch, the bound on what waits.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/monitoring/event_source.h"
#include "platform/monitoring/event_source_control.h"
#include "platform/monitoring/provider_reporter.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/rpc/server_builder.h"
#include "platform/runtime/asio_zem_provider.h"
#include "proto/monitoring.zem.pb.h"
#include "tests/fixtures/eventually.h"

namespace {

using namespace zem::monitoring;
using zem::test_support::Eventually;
namespace mon = tarvex::zem::monitoring;

// The provider's side of ProcessEventReport: records every call's instances ("<source> <feature>
// <event> <entity's last byte> <0|1>") and refuses the next `refuse` calls.
class ProviderPeer : public mon::MonitoringProviderService::Service {
  public:
    // The call's list is built in a local vector, and mu is taken just to decide the answer and
    // store the list, so the reply is sent without the lock.
    void ProcessEventReport(
        const zem::rpc::ServerContext&, const mon::MonitoringProcessEventReportRequestMsg& request,
        zem::rpc::ServerCallHandle<mon::MonitoringProcessEventReportResponseMsg> handle) override {
        std::vector<std::string> call;
        for (const auto& f : request.feature_reports()) {
            for (const auto& t : f.event_type_statuses()) {
                for (const auto& i : t.instance_statuses()) {
                    // The low byte of the id's right half is the entity's last byte, so Entity(2)
                    // sampled as raised for event 17 reads "IdpsHostAlarm 33 17 2 1".
                    call.push_back(f.source_id() + " " + std::to_string(f.feature_id()) + " " +
                                   std::to_string(t.event_type_id()) + " " +
                                   std::to_string(i.entity_id().right() & 0xff) + " " +
                                   (i.status() ? "1" : "0"));
                }
            }
        }
        mon::MonitoringProcessEventReportResponseMsg response;
        {
            std::lock_guard<std::mutex> lock(mu);
            // The answer is fixed before the counter drops: with refuse at 1, this call is
            // refused, the counter reaches 0 and the next call is accepted.
            response.set_accepted(refuse == 0);
            if (refuse > 0) --refuse;
            calls.push_back(std::move(call));
        }
        handle.writer()->Last(response);
    }
    // Returns a copy, so a test can walk through the calls while the server goes on adding to the
    // original.
    std::vector<std::vector<std::string>> Calls() {
        std::lock_guard<std::mutex> lock(mu);
        return calls;
    }
    void Refuse(int n) {
        std::lock_guard<std::mutex> lock(mu);
        refuse = n;
    }

  private:
    std::mutex mu;
    int refuse = 0;
    std::vector<std::vector<std::string>> calls;
};

class ProviderReporterTest : public ::testing::Test {
  protected:
    // The order matters: the server must be started before its endpoint is known, and the endpoint
    // is set before the source exists, so that the first sample already has somewhere to go.
    void SetUp() override {
        provider_.RunAsync(1);
        peer_ = std::make_shared<ProviderPeer>();
        std::unique_ptr<zem::rpc::ServerBuilder> builder = provider_.rpc().NewServerBuilder();
        // Port 0 lets the system pick a free port; the real address is read back from the started
        // server below.
        builder->AddListeningEndpoint(zem::net::Endpoint("tcp://127.0.0.1:0"), zem::net::ConnectionOptions(),
                                      zem::rpc::RpcConnectionOptions());
        builder->RegisterService(std::static_pointer_cast<zem::rpc::ServiceBase>(peer_),
                                 zem::rpc::RpcServiceOptions());
        server_ = builder->BuildStarted();
        ASSERT_TRUE(server_);
        // front() on an empty list would be undefined, so the test stops here when nothing is
        // listening.
        ASSERT_FALSE(server_->listening_endpoints().empty());
        EventSourceControl::SetProviderEndpoint(server_->listening_endpoints().front().text());
        ASSERT_TRUE(source_.CreateEx({"IdpsHostAlarm", 33}));
    }
    void TearDown() override {
        EventSourceControl::SetProviderEndpoint("");
        source_.Destroy();
        // TearDown also runs when an assertion in SetUp has failed, so the server may not have
        // been built.
        if (server_) server_->Stop();
        provider_.rpc().Shutdown();
        provider_.StopAndWait(true);
    }
    static EntityUuid Entity(uint8_t last) {
        EntityUuid e{};
        e[15] = last;
        return e;
    }

    // Declared first and so destroyed last, after the source, the server and the peer that were
    // set up on top of it.
    zem::AsioZemProvider provider_;
    std::shared_ptr<ProviderPeer> peer_;
    std::unique_ptr<zem::rpc::Server> server_;
    EventSourceAPI source_;
};

TEST_F(ProviderReporterTest, ARefusedBatchIsSentAgainWholeAndInOrder) {
    // Set before the first sample, so the first report to arrive is the one refused.
    peer_->Refuse(1);
    // The count belongs to the process and may include earlier tests, so progress is measured from
    // here.
    const uint64_t before = EventSourceControl::ReportedCount();
    ASSERT_TRUE(source_.SetEventInstanceSample(15, Entity(1), true, "{}"));
    ASSERT_TRUE(source_.SetEventInstanceSample(17, Entity(2), true, "{}"));
    ASSERT_TRUE(source_.SetEventInstanceSample(15, Entity(1), false, ""));
    ASSERT_TRUE(Eventually([&] { return EventSourceControl::ReportedCount() == before + 3; }));
    const auto calls = peer_->Calls();
    // One refused and one accepted call are the minimum; how the samples fall into calls depends
    // on timing.
    ASSERT_GE(calls.size(), 2u);
    // The refused call and the resend carry the same instances in the order they were sampled
    // (by event type within the source, each type in its own order).
    const std::vector<std::string> whole = {"IdpsHostAlarm 33 15 1 1", "IdpsHostAlarm 33 15 1 0",
                                            "IdpsHostAlarm 33 17 2 1"};
    std::vector<std::string> all;
    for (const auto& call : calls) all.insert(all.end(), call.begin(), call.end());
    // The refused entries come first in all, so the tail is compared. If all three samples went
    // out together, all holds 6 entries and the last 3 are the resend.
    std::vector<std::string> last(all.end() - 3, all.end());
    EXPECT_EQ(last, whole);
    EXPECT_TRUE(EventSourceControl::WaitReported());
}

TEST_F(ProviderReporterTest, WhileTheProviderRefusesTheOldestBeyondTheBoundAreDropped) {
    // More refusals than the test can use up, so no report is accepted while it runs.
    peer_->Refuse(1 << 30);
    const uint64_t before = ProviderReporter::Get().Dropped();
    const size_t over = 50;
    for (size_t i = 0; i < ProviderReporter::kMaxWaiting + over; ++i) {
        // The cast wraps after 255, so entities can repeat; the number of drops expected below
        // counts samples, not distinct entities.
        ASSERT_TRUE(source_.SetEventInstanceSample(13, Entity(static_cast<uint8_t>(i)), true, ""));
    }
    ASSERT_TRUE(Eventually([&] { return ProviderReporter::Get().Dropped() - before >= over; }));
    // The wait ends once at least 50 are dropped; this exact check then catches a sample dropped
    // too many.
    EXPECT_EQ(ProviderReporter::Get().Dropped() - before, over);
    // With every report refused the queue cannot drain, so the wait runs out after 50 ms and
    // returns false.
    EXPECT_FALSE(EventSourceControl::WaitReported(std::chrono::milliseconds(50)));
    // Nothing was accepted, and every call carried at most one batch.
    for (const auto& call : peer_->Calls()) EXPECT_LE(call.size(), ProviderReporter::kMaxBatch);
}

}  // namespace
