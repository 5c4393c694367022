// Feeds arbitrary requests to every handler of the alarms provider's MonitoringProviderService:
// the first byte picks the handler, the rest is its request (a status-source message for the
// stream). Calls are answered through a stand-in server call that keeps the last answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/alarmsprovider/alarms_provider.h"
#include "app/alarmsprovider/provider_service.h"

namespace {

namespace mon = tarvex::zem::monitoring;

// The platform's server call, as far as a handler writes to it.
class Call : public zem::rpc::ServerCall, public zem::rpc::ServerWriter {
  public:
    const zem::rpc::ServerContext& context() const override { return context_; }
    zem::rpc::ServerWriter* writer() override { return this; }
    zem::rpc::Status status() const override { return status_; }
    void Cancel() override { status_ = zem::rpc::Status(1); }
    void SetRequestHandlers(RequestHandler, EndHandler) override {}
    void SetOnFinished(FinishHandler) override {}
    bool Next(const zem::array_view&) override { return status_.pending(); }
    bool Last(const zem::array_view&) override { return End(); }
    bool Done() override { return End(); }
    bool Error(const zem::rpc::AppStatus&) override { return End(); }
    bool SendRemoteStatus(const zem::rpc::Status&) override { return true; }

  protected:
    bool NextFrame(zem::rpc::wire::OutFrame, bool last) override { return last ? End() : status_.pending(); }

  private:
    bool End() {
        if (!status_.pending()) abort();  // a handler answers once
        status_ = zem::rpc::Status(0);
        return true;
    }
    zem::rpc::ServerContext context_{"ALARMSLIB_EP::fuzz", "", "", false, {}};
    zem::rpc::Status status_;
};

struct World {
    zem::AsioZemProvider provider;
    std::unique_ptr<zem::Korvel::AlarmsProvider> alarms;
    std::shared_ptr<zem::Korvel::ProviderService> service;
    World() {
        zem::Korvel::AlarmsProvider::Options options;
        options.messaging = false;
        options.identity.nodeTypeFile = "/nonexistent";
        options.identity.dpuListCommand = "true";
        options.communicator.endpoint = "tcp://127.0.0.1:0";
        options.communicator.persona = 3;
        options.database.clientType = 1;
        options.nodeType = 0;
        options.send = [](pmqClientMessage*) { return 0; };
        alarms = std::make_unique<zem::Korvel::AlarmsProvider>(provider, nullptr, nullptr, options);
        service = std::make_shared<zem::Korvel::ProviderService>(
            &alarms->queueManager(), &alarms->statusQueueManager(), alarms->communicator().get());
    }
};

World& TheWorld() {
    static World* world = new World();
    return *world;
}

template <class Q, class R, class F>
void Run(const std::string& bytes, F handler) {
    Q request;
    if (!request.ParseFromString(bytes)) return;
    auto call = std::make_shared<Call>();
    handler(call->context(), request, zem::rpc::ServerCallHandle<R>(call));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    World& w = TheWorld();
    zem::Korvel::ProviderService& s = *w.service;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    using namespace std::placeholders;
    switch (data[0] % 8) {
        case 0:
            Run<mon::MonitoringSourceSyncMsg, tarvex::zem::VoidMsg>(
                bytes, [&](auto& c, auto& q, auto h) { s.SourceSync(c, q, h); });
            break;
        case 1:
            Run<mon::MonitoringHostDataRequestMsg, mon::MonitoringHostDataResponseMsg>(
                bytes, [&](auto& c, auto& q, auto h) { s.GetSmartNicInfo(c, q, h); });
            break;
        case 2:
            Run<mon::MonitoringProcessEventReportRequestMsg, mon::MonitoringProcessEventReportResponseMsg>(
                bytes, [&](auto& c, auto& q, auto h) { s.ProcessEventReport(c, q, h); });
            w.alarms->queueManager().Reset();
            break;
        case 3:
            Run<mon::MonitoringSubClientResponseMsg, tarvex::zem::VoidMsg>(
                bytes, [&](auto& c, auto& q, auto h) { s.SubClientResponse(c, q, h); });
            break;
        case 4:
            Run<mon::MonitoringSubscribeRequestMsg, mon::MonitoringSubClientRequestMsg>(
                bytes, [&](auto& c, auto& q, auto h) { s.Subscribe(c, q, h); });
            break;
        case 5:
            Run<mon::LeadershipChangedRequestMsg, tarvex::zem::VoidMsg>(
                bytes, [&](auto& c, auto& q, auto h) { s.LeadershipChanged(c, q, h); });
            break;
        case 6: {
            mon::MonitoringStatusSourceMsg message;
            if (message.ParseFromString(bytes)) s.OnStatusSourceMessage(message);
            w.alarms->statusQueueManager().Reset(true);
            break;
        }
        default:
            Run<tarvex::zem::VoidMsg, tarvex::zem::VoidMsg>(
                bytes, [&](auto& c, auto& q, auto h) { s.Heartbeat(c, q, h); });
            break;
    }
    return 0;
}
