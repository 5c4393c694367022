#include "vekclient/snproxy/snproxy_client_common.h"

#include <mutex>
#include <utility>

#include <boost/make_shared.hpp>

#include "framework/uuid.h"
#include "platform/snutil/sn_util.h"
#include "vekclient/snproxy/snproxy_log.h"

namespace zem {

namespace msg = tarvex::zem::messaging;

namespace {

const ProxyClientNames kNames{"snproxy-client",        "SNProxyClientCommon", "SNProxy",
                              "sn-proxy-info-service", "SNProxyInfoService",  "SNProxyInfoObserver",
                              "CONNECT_SNPROXY"};

std::mutex& InstanceMutex() {
    static std::mutex m;
    return m;
}
boost::shared_ptr<SNProxyClientCommon>& Instance() {
    static boost::shared_ptr<SNProxyClientCommon> instance;
    return instance;
}

std::string UuidText(const tarvex::zem::UuidMsg& id) {
    return UUID(id.left(), id.right()).ToString();
}

}  // namespace

void SNProxyClientCommon::Init(const std::string& clientId, const std::string& endPoint) {
    Options options;
    options.clientId = clientId;
    options.endPoint = endPoint;
    Init(options);
}

void SNProxyClientCommon::Init(const Options& options) {
    SNP_LOG(LOG_LEVEL_INFO)
        .put("SNProxyClientCommon Init - (%s), (%s)", options.clientId.c_str(), options.endPoint.c_str());
    std::lock_guard<std::mutex> lock(InstanceMutex());
    if (Instance()) return;
    Instance() = boost::make_shared<SNProxyClientCommon>(options);
}

boost::shared_ptr<SNProxyClientCommon> SNProxyClientCommon::getInstance() {
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon getInstance ");
    std::lock_guard<std::mutex> lock(InstanceMutex());
    return Instance();
}

void SNProxyClientCommon::ResetInstanceForTest() {
    boost::shared_ptr<SNProxyClientCommon> old;
    {
        std::lock_guard<std::mutex> lock(InstanceMutex());
        old.swap(Instance());
    }
    if (old) old->Stop();
}

SNProxyClientCommon::SNProxyClientCommon(const Options& options) : ProxyClientCore(options, kNames) {
    stopProvidersOnDestruction_ = true;
    provider_.RunAsync(1);
    forwardingProvider_.RunAsync(1);
    int persona = SNUtil::GetNodePersona();
    if (persona == SNUtil::kPersonaHostWithSmartNICs)
        numRemoteProxies_ = SNUtil::GetNumSmartNICs();
    else if (persona == SNUtil::kPersonaSmartNIC)
        numRemoteProxies_ = 1;
}

// The providers run until the core's destructor stops them.
SNProxyClientCommon::~SNProxyClientCommon() = default;

void SNProxyClientCommon::GetStub() {
    CreateInfoStub<InfoStub>(this, &SNProxyClientCommon::StubCreateDone);
}

void SNProxyClientCommon::StubCreateDone(const boost::optional<InfoStub>& stub,
                                         rpc::StubCreationStatus status) {
    if (!StubCreated(status == rpc::STUB_CREATION_SUCCESS && stub)) return;
    InfoStub infoStub = *stub;
    SubscribeInfo<msg::SNProxyInfoReqMsg>(
        infoStub,
        new SNProxyInfoObserver(boost::static_pointer_cast<SNProxyClientCommon>(shared_from_this())));
}

void SNProxyClientCommon::HandleResponse(const msg::SNProxyInfoRspMsg& response) {
    if (response.has_local_uuid()) {
        std::string text = UuidText(response.local_uuid());
        StoreUuid(text);
        SNP_LOG(LOG_LEVEL_DEBUG).put("The local uuid received in SNProxyInfoRspMsg is: %s", text.c_str());
    }
    if (response.has_version()) {
        StoreVersion(response.version());
        SNP_LOG(LOG_LEVEL_INFO)
            .put("The prod version received in SNProxyInfoRspMsg is %s",
                 response.version().ShortDebugString().c_str());
    }
    SNP_LOG(LOG_LEVEL_INFO)
        .put("SNProxyInfoObserver::Receiving message: %s ", response.ShortDebugString().c_str());

    // The list is checked whole before it replaces the current one, so a malformed response
    // never leaves the clients a partial list. An empty list is a complete answer.
    SnUuidMap fresh;
    for (int i = 0; i < response.sn_proxy_info_size(); ++i) {
        const msg::SNProxyInfoMsg& entry = response.sn_proxy_info(i);
        if (!entry.has_id()) {
            SNP_LOG(LOG_LEVEL_ERROR)
                .tag(Logger::ErrorCodeTag("VEK00104").c_str())
                .put("snProxyInfoMsg does not have id field");
            return;
        }
        fresh[UuidText(entry.id())] = true;
    }
    StoreList(std::move(fresh));
    ListArrived();
}

void SNProxyClientCommon::Start() {
    SNP_LOG(LOG_LEVEL_INFO).put("SNProxyClientCommon Start");
    RequestConnections();
}

void SNProxyClientCommon::Stop() {
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon Stop, Begin");
    TeardownConnections();
    SNP_LOG(LOG_LEVEL_INFO).put("SNProxyClientCommon Stop, End");
}

}  // namespace zem
