// Feeds one inbound envelope to the switching and controller-management features: the first
// byte picks the way in (a request through a host service, or an answer through a vertical's
// service observer), the rest is the envelope's wire form (or, when that does not parse, its
// payload). Any bytes must give a message or a clean refusal, never a crash or a leak.
#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <boost/make_shared.hpp>

#include "framework/logger.h"
#include "vekclient/feature/l2_host_service.h"
#include "vekclient/feature/vek_client_controller_mgmt.h"
#include "vekclient/feature/vek_client_switching.h"
#include "vekclient/message/legacy_bson.h"

namespace {

using tarvex::zem::messaging::GenericUnifiedMsg;

constexpr const char* kCorr = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Runs `reply` through a fresh observer of `vertical` for a type-10 request.
void Answer(zem::VekFeatureVertical& vertical, const GenericUnifiedMsg& reply, bool ok, uint32_t seq) {
    zem::bsonlegacy::bson header{};
    zem::bsonlegacy::bson_init(&header);
    zem::bsonlegacy::bson_append_string(&header, zem::kPmqHeaderCorrelationId, kCorr);
    zem::bsonlegacy::bson_finish(&header);
    pmqClientMessage request{};
    request.messageType = PMQ_CLIENT_RPC_REQUEST;
    request.amqpHeader = &header;
    auto* observer = vertical.GetRpcCallObserver(&request, kCorr, seq);
    vertical.SetZiraUuidInRpcCallObserver(observer, "zira");
    observer->Next(reply);
    observer->CallStatus(ok ? zem::rpc::Status::Ok() : zem::rpc::Status(zem::rpc::Status::UNAVAILABLE));
    zem::bsonlegacy::bson_destroy(&header);
}

// A request through `service`: what the host-service base does before delivery.
void Request(zem::VekClientServiceBase& service, const GenericUnifiedMsg& env, bool oneWay) {
    std::string type;
    delete service.ParseUnifiedMsg(env, type);
    zem::InboundPmqMessage out;
    service.BuildPmqClientMessage(env, zem::rpc::ServerContext(), kCorr, out, oneWay);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 in string fields is expected here
    if (size < 1) return 0;
    // No owning client: answers are turned into messages and then dropped undelivered.
    static auto switching = boost::make_shared<zem::VekClientSwitching>("SwitchingVertical", nullptr);
    static auto ctrl = boost::make_shared<zem::VekClientControllerMgmt>("ControllerMgmtVertical", nullptr);
    static zem::l2HostService l2(switching, "SwitchingVertical");
    static zem::CtrlMgmtHostService ctrlService(ctrl, "ControllerMgmtVertical");

    const uint8_t selector = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    GenericUnifiedMsg env;
    if (!env.ParseFromString(rest)) {
        env.Clear();
        env.set_payload(rest);
    }
    const bool ok = (selector & 0x10) == 0;
    const uint32_t seq = (selector & 0x20) != 0 ? 3 : 0;
    switch (selector % 4) {
        case 0:
            Request(l2, env, ok);
            break;
        case 1:
            Request(ctrlService, env, ok);
            break;
        case 2:
            Answer(*switching, env, ok, seq);
            break;
        default:
            Answer(*ctrl, env, ok, seq);
            break;
    }
    return 0;
}
