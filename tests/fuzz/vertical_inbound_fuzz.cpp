// Feeds one inbound envelope to a feature: the first byte picks the way in (a request or one-way
// message through a host service's entry points, or an answer through a vertical's service
// observer) and the feature (bits 0-3 and 6-7: switching and controller management first, then
// the answers of the thirteen single-message features, then their ten host services, then on a
// host with SmartNICs the answers of the three SmartNIC-host verticals and the five MP services), the rest
// is the envelope's wire form (or, when that does not parse, its payload). Each vertical has a plain
// messaging client as owner, registered under its app type, so that what converts goes on through the
// delivery dispatcher to an application callback that reads every byte it is handed. Any bytes must give a
// delivered message or a clean refusal, never a crash or a leak.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "framework/logger.h"
#include "platform/runtime/asio_zem_provider.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/l2_host_service.h"
#include "vekclient/feature/vek_client_controller_mgmt.h"
#include "vekclient/feature/vek_client_switching.h"
#include "vekclient/feature/vek_feature_verticals.h"
#include "vekclient/feature/vek_mp_vertical.h"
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
    if (observer == nullptr) {  // a one-way feature makes no requests
        zem::bsonlegacy::bson_destroy(&header);
        return;
    }
    observer->Next(reply);
    observer->CallStatus(ok ? zem::rpc::Status::Ok() : zem::rpc::Status(zem::rpc::Status::UNAVAILABLE));
    zem::bsonlegacy::bson_destroy(&header);
}

// The application: reads the whole record, so that a length that does not match its memory
// shows.
volatile size_t g_sink = 0;
void Consume(pmqClientMessage* msg) {
    size_t n = 0;
    if (msg->amqpHeader != nullptr) {
        zem::bsonlegacy::bson_iterator it;
        zem::bsonlegacy::bson_iterator_from_buffer(&it, static_cast<const char*>(msg->amqpHeader));
        while (zem::bsonlegacy::bson_iterator_next(&it) != zem::bsonlegacy::BSON_EOO) {
            const char* key = zem::bsonlegacy::bson_iterator_key(&it);
            n += key != nullptr ? std::string(key).size() : 0;
            if (zem::bsonlegacy::bson_iterator_type(&it) == zem::bsonlegacy::BSON_STRING) {
                const char* value = zem::bsonlegacy::bson_iterator_string(&it);
                n += value != nullptr ? std::string(value).size() : 0;
            }
        }
    }
    for (uint64_t i = 0; i < msg->amqpPayloadLen; ++i) n += static_cast<unsigned char>(msg->amqpPayload[i]);
    g_sink = g_sink + n;
}

// A plain client registered under `appType`: the owner the vertical delivers through.
boost::shared_ptr<zem::VekClient> MakeOwner(const std::string& appType) {
    static zem::AsioZemProvider provider;
    auto owner = boost::make_shared<zem::VekClient>(
        provider, Consume, appType, "unused", 1, zem::kVekRpcAgentPort,
        [](zem::VekClientStatusCode, const std::string& id) { g_sink = g_sink + id.size(); });
    boost::unique_lock<boost::shared_mutex> lock(zem::VekClientRegistryLock);
    zem::VekClientRegistry[appType] = owner;
    // What the SmartNIC-host verticals and the MP services deliver goes to the relay registry.
    zem::SNHostVekClientRegistry[appType] = owner;
    return owner;
}

// A request or one-way message through `service`'s entry points (a request has no call to
// answer here, so the base refuses to keep it), then the conversion handed on to the vertical
// as the base does once the call is kept.
void Request(zem::VekClientServiceBase& service, zem::VekClientAppSpecific& vertical,
             const GenericUnifiedMsg& env, bool oneWay) {
    if (oneWay) {
        service.VekMsgHandler(zem::rpc::ServerContext(), env, zem::VekVoidCallHandle());
        return;
    }
    service.VekRpcMsgHandler(zem::rpc::ServerContext(), env, zem::VekCallHandle());
    zem::InboundPmqMessage out;
    if (service.BuildPmqClientMessage(env, zem::rpc::ServerContext(), kCorr, out, false))
        vertical.SendMsgToVertical(&out.message(), false);
}

// The single-message features, each a vertical with its host service where it has one.
struct Feature {
    boost::shared_ptr<zem::VekSingleMessageVertical> vertical;
    std::unique_ptr<zem::VekClientServiceBase> service;
};

template <class Service>
std::unique_ptr<zem::VekClientServiceBase> With(const boost::shared_ptr<zem::VekSingleMessageVertical>& v,
                                                const std::string& appType) {
    return std::make_unique<Service>(v, appType);
}

std::vector<Feature> MakeFeatures() {
    struct Row {
        const char* appType;
        const zem::VekVerticalTable& table;
        std::unique_ptr<zem::VekClientServiceBase> (*service)(
            const boost::shared_ptr<zem::VekSingleMessageVertical>&, const std::string&);
    };
    const Row rows[] = {
        {"Context-Health", zem::kContextHealthTable, &With<zem::CtxHealthHostService>},
        {"IDFW-Vertical", zem::kIdfwTable, &With<zem::IdfwHostService>},
        {"ZEM-IntrusionServices", zem::kIdsTable, nullptr},
        {"ZEM-IdsPcapService", zem::kIdsPcapTable, nullptr},
        {"ZEM-IpReputationEventService", zem::kIpReputationTable, nullptr},
        {"INVENTORY_DISCOVERY_APPLICATION", zem::kOxaTable, &With<zem::OxaHostService>},
        {"LldpVertical", zem::kLldpTable, &With<zem::LldpHostService>},
        {"glimra", zem::kGlimraTable, &With<zem::GlimraHostService>},
        {"Velquist", zem::kVelquistTable, &With<zem::VelquistHostService>},
        {"PacketCapture", zem::kPktcapTable, &With<zem::PktcapHostService>},
        {"HealthCheck", zem::kHealthCheckTable, &With<zem::HealthCheckHostService>},
        {"SupportBundle", zem::kSupportBundleTable, &With<zem::SupportBundleHostService>},
        {"AlarmsProvider", zem::kCollectorTable, &With<zem::CollectorHostService>},
    };
    std::vector<Feature> features;
    for (const Row& row : rows) {
        Feature f;
        f.vertical =
            boost::make_shared<zem::VekSingleMessageVertical>(row.table, row.appType, MakeOwner(row.appType));
        if (row.service != nullptr) f.service = row.service(f.vertical, row.appType);
        features.push_back(std::move(f));
    }
    return features;
}

// The SmartNIC-host verticals (answers only) and the MP services with their verticals.
struct SNHostSide {
    std::vector<boost::shared_ptr<zem::VekFeatureVertical>> answering;
    std::vector<Feature> mp;
};

template <class Service>
Feature MpFeature(const zem::VekVerticalTable& table, const std::string& appType) {
    Feature f;
    f.vertical = boost::make_shared<zem::VekSingleMessageVertical>(table, appType, MakeOwner(appType));
    f.service = std::make_unique<Service>(f.vertical, appType);
    return f;
}

SNHostSide MakeSNHostSide() {
    SNHostSide side;
    side.answering.push_back(
        boost::make_shared<zem::VekClientMPSwitching>("SwitchingVertical", MakeOwner("SwitchingVertical")));
    side.answering.push_back(
        boost::make_shared<zem::VekClientMPHealthCheck>("HealthCheck", MakeOwner("HealthCheck")));
    side.answering.push_back(boost::make_shared<zem::VekClientMPVelquist>("Velquist", MakeOwner("Velquist")));
    side.mp.push_back(MpFeature<zem::l2MPService>(zem::kMPIdsTable, "SwitchingVertical"));
    side.mp.push_back(MpFeature<zem::HealthCheckMPService>(zem::kMPIdsTable, "HealthCheck"));
    side.mp.push_back(MpFeature<zem::VelquistMPService>(zem::kMPIdsTable, "Velquist"));
    side.mp.push_back(MpFeature<zem::IdsMPService>(zem::kMPIdsTable, "ZEM-IntrusionServices"));
    side.mp.push_back(MpFeature<zem::IdsMPServicePcap>(zem::kIdsPcapTable, "ZEM-IdsPcapService"));
    return side;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    if (size < 1) return 0;
    static auto switching =
        boost::make_shared<zem::VekClientSwitching>("SwitchingVertical", MakeOwner("SwitchingVertical"));
    static auto ctrl = boost::make_shared<zem::VekClientControllerMgmt>("ControllerMgmtVertical",
                                                                        MakeOwner("ControllerMgmtVertical"));
    static zem::l2HostService l2(switching, "SwitchingVertical");
    static zem::CtrlMgmtHostService ctrlService(ctrl, "ControllerMgmtVertical");
    static std::vector<Feature> features = MakeFeatures();
    static SNHostSide snHost = [] {
        zem::NodePersona = 1;  // a host with SmartNICs: relay deliveries reach the owners
        return MakeSNHostSide();
    }();
    static std::vector<Feature*> withService = [] {
        std::vector<Feature*> out;
        for (Feature& f : features)
            if (f.service) out.push_back(&f);
        return out;
    }();

    const uint8_t selector = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    GenericUnifiedMsg env;
    if (!env.ParseFromString(rest)) {
        env.Clear();
        env.set_payload(rest);
    }
    // Bit 4 clear: a one-way message on the way in, a call that succeeded on the way back.
    const bool flag = (selector & 0x10) == 0;
    const uint32_t seq = (selector & 0x20) != 0 ? 3 : 0;
    const size_t target =
        ((selector & 0x0f) | ((selector & 0xc0) >> 2)) %
        (4 + features.size() + withService.size() + snHost.answering.size() + snHost.mp.size());
    const size_t snBase = 4 + features.size() + withService.size();
    if (target == 0) {
        Request(l2, *switching, env, flag);
    } else if (target == 1) {
        Request(ctrlService, *ctrl, env, flag);
    } else if (target == 2) {
        Answer(*switching, env, flag, seq);
    } else if (target == 3) {
        Answer(*ctrl, env, flag, seq);
    } else if (target < 4 + features.size()) {
        Answer(*features[target - 4].vertical, env, flag, seq);
    } else if (target < snBase) {
        Feature& f = *withService[target - 4 - features.size()];
        Request(*f.service, *f.vertical, env, flag);
    } else if (target < snBase + snHost.answering.size()) {
        Answer(*snHost.answering[target - snBase], env, flag, seq);
    } else {
        Feature& f = snHost.mp[target - snBase - snHost.answering.size()];
        Request(*f.service, *f.vertical, env, flag);
    }
    return 0;
}
