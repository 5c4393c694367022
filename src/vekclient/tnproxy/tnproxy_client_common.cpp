#include "vekclient/tnproxy/tnproxy_client_common.h"

#include <mutex>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "framework/uuid.h"
#include "vekclient/tnproxy/tnproxy_log.h"

namespace zem {

namespace msg = tarvex::zem::messaging;

namespace {

const ProxyClientNames kNames{"tnproxy-client",          "TnProxyClientCommon",  "TnProxy",
                              "appl-proxy-info-service", "ApplProxyInfoService", "ApplProxyInfoObserver",
                              "CONNECT_TNPROXY"};

// The process-wide client and the lock that guards its creation.
std::mutex& InstanceMutex() {
    static std::mutex m;
    return m;
}
boost::shared_ptr<TnProxyClientCommon>& Instance() {
    static boost::shared_ptr<TnProxyClientCommon> instance;
    return instance;
}

std::string UuidText(const tarvex::zem::UuidMsg& id) {
    return UUID(id.left(), id.right()).ToString();
}

using ExclusiveLock = boost::unique_lock<boost::shared_mutex>;

}  // namespace

void TnProxyClientCommon::Init(const std::string& clientId, const std::string& endPoint,
                               const std::string& stubsEndPoint) {
    TNP_LOG(LOG_LEVEL_INFO)
        .put("TnProxyClientCommon Init - clientId (%s), EndPoint (%s), StubsEndPoint (%s)", clientId.c_str(),
             endPoint.c_str(), stubsEndPoint.c_str());
    std::lock_guard<std::mutex> lock(InstanceMutex());
    if (Instance()) return;
    Options options;
    options.clientId = clientId;
    options.endPoint = endPoint;
    options.stubsEndPoint = stubsEndPoint;
    Instance() = boost::make_shared<TnProxyClientCommon>(options);
}

boost::shared_ptr<TnProxyClientCommon> TnProxyClientCommon::getInstance() {
    TNP_LOG(LOG_LEVEL_DEBUG).put("TnProxyClientCommon getInstance ");
    std::lock_guard<std::mutex> lock(InstanceMutex());
    return Instance();
}

void TnProxyClientCommon::ResetInstanceForTest() {
    boost::shared_ptr<TnProxyClientCommon> old;
    {
        std::lock_guard<std::mutex> lock(InstanceMutex());
        old.swap(Instance());
    }
    if (old) old->Stop();
}

TnProxyClientCommon::TnProxyClientCommon(const Options& options) : ProxyClientCore(options, kNames) {
    TNP_LOG(LOG_LEVEL_INFO)
        .put("TnProxyClientCommon endpoints %s %s", endPoint_.c_str(), stubsEndPoint_.c_str());
}

TnProxyClientCommon::~TnProxyClientCommon() = default;

void TnProxyClientCommon::GetStub() {
    CreateInfoStub<InfoStub>(this, &TnProxyClientCommon::StubCreateDone);
}

void TnProxyClientCommon::StubCreateDone(const boost::optional<InfoStub>& stub,
                                         rpc::StubCreationStatus status) {
    if (!StubCreated(status == rpc::STUB_CREATION_SUCCESS && stub)) return;
    InfoStub infoStub = *stub;
    SubscribeInfo<msg::ApplProxyInfoReqMsg>(
        infoStub,
        new ApplProxyInfoObserver(boost::static_pointer_cast<TnProxyClientCommon>(shared_from_this())));
}

void TnProxyClientCommon::HandleResponse(const msg::ApplProxyInfoRspMsg& response) {
    if (response.has_tn_uuid()) {
        std::string text = UuidText(response.tn_uuid());
        StoreUuid(text);
        TNP_LOG(LOG_LEVEL_DEBUG).put("The TN uuid received in ApplProxyInfoRspMsg is: %s", text.c_str());
    }
    if (response.has_mp_version()) StoreVersion(response.mp_version());
    if (response.appl_proxy_info_size() == 0) {
        TNP_LOG(LOG_LEVEL_INFO).put("ApplProxyInfoObserver: Empty Response.");
        return;
    }
    TNP_LOG(LOG_LEVEL_DEBUG).put("Receiving message: %s ", response.ShortDebugString().c_str());

    // The list is checked whole before it replaces the current one, so a malformed response
    // never costs the clients the last good list.
    ZiraMap fresh;
    for (int i = 0; i < response.appl_proxy_info_size(); ++i) {
        const msg::ApplProxyInfoMsg& entry = response.appl_proxy_info(i);
        if (!entry.has_id() || !entry.has_master()) {
            TNP_LOG(LOG_LEVEL_ERROR)
                .tag(Logger::ErrorCodeTag("VEK00104").c_str())
                .put("applProxyInfoMsg does not have %s field", entry.has_id() ? "master" : "id");
            return;
        }
        fresh[UuidText(entry.id())] = entry.master();
    }
    StoreList(std::move(fresh));
    ListArrived();
}

void TnProxyClientCommon::Start() {
    std::unique_lock<std::mutex> lifecycle(lifecycleMutex_, std::try_to_lock);
    if (!lifecycle.owns_lock()) {
        TNP_LOG(LOG_LEVEL_INFO).put("TnProxyClientCommon Start, Start or Stop under way");
        return;
    }
    {
        ExclusiveLock lock(stateMutex_);
        if (started_) {
            TNP_LOG(LOG_LEVEL_INFO).put("TnProxyClientCommon Start, Already started");
            return;
        }
        started_ = true;
    }
    TNP_LOG(LOG_LEVEL_INFO).put("TnProxyClientCommon Start");
    provider_.RunAsync(1);
    forwardingProvider_.RunAsync(1);
    RequestConnections();
}

void TnProxyClientCommon::Stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    {
        ExclusiveLock lock(stateMutex_);
        if (!started_) {
            TNP_LOG(LOG_LEVEL_INFO).put("TnProxyClientCommon Stop, Already stopped");
            return;
        }
        started_ = false;
    }
    TNP_LOG(LOG_LEVEL_DEBUG).put("TnProxyClientCommon Stop, Begin");
    TeardownConnections();
    forwardingProvider_.StopAndWait(false);
    provider_.StopAndWait(false);
    TNP_LOG(LOG_LEVEL_INFO).put("TnProxyClientCommon Stop, End");
}

}  // namespace zem
