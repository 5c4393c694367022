#include "app/ctxteng/idfw.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <new>

#include "app/ctxteng/ctxt_conversions.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/login_logoff_router.h"
#include "framework/logger.h"
#include "framework/util/uuid_msg.h"
#include "platform/snutil/sn_util.h"
#include "proto/tarndb.pb.h"

namespace Ctxt {
namespace {
namespace db = tarvex::zem::tarndb;
constexpr const char* kComp = "ctxteng";
constexpr uint32_t kOpChanged = 7;
constexpr uint32_t kOpDeleted = 8;
constexpr uint32_t kFeatureIdfw = 5;
}  // namespace

Idfw& Idfw::GetInstance() {
    static Idfw idfw;
    return idfw;
}

Idfw::Idfw() = default;

Idfw::~Idfw() {
    ReleaseRouter();
}

bool Idfw::IsSupportedOnNode() {
    const int persona = SNUtil::GetNodePersona();
    return persona != SNUtil::kPersonaHostWithSmartNICs && persona != SNUtil::kPersonaSmartNIC;
}

void Idfw::UpdateEventMask(bool enabled) {
    const uint64_t mask = enabled ? kIdfwEventMask : 0;
    // Held across the store and the VMs' update: a power-on reads and sets the mask under it
    // too, so it cannot set the old mask after every VM took the new one.
    std::lock_guard<std::mutex> guard(maskLock_);
    eventMask_ = mask;
    CtxtCore::GetInstance().SetEventMaskForAllVms(kClientTypeIdfw, mask);
}

bool Idfw::IsUserIgnored(const std::string& sid) const {
    for (const auto& ignored : ignoredUsers_) {
        if (ignored == sid) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Idfw: User %s is in ignored list", sid.c_str());
            return true;
        }
    }
    return false;
}

void Idfw::HandleSecurityFeatureToggle(bool enabled, const std::string& uuid) {
    if (enabled_.exchange(enabled) == enabled) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("Idfw: mode remains unchanged with newly parsed SecFeatureToggleMsg");
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("Idfw: Idfw enable update detected, new config = %s, UUID: %s", enabled ? "enabled" : "disabled",
             uuid.c_str());
    UpdateEventMask(enabled);
}

void Idfw::HandleSecurityFeatureToggle(const db::MonitorUpdateMsg& update) {
    if (update.object_type() != db::SECURITY_FEATURE_TOGGLE) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX354")
            .put("Idfw: TarnDB returned an incorrect msg type: %d, expecting %d",
                 static_cast<int>(update.object_type()), static_cast<int>(db::SECURITY_FEATURE_TOGGLE));
        return;
    }
    db::SecurityFeatureToggleMsg toggle;
    db::SecurityFeatureToggleOpMsg op;
    const std::string& record = update.new_value().empty() ? update.old_value() : update.new_value();
    const bool parsed = toggle.ParseFromString(record);
    if (!parsed) toggle.Clear();
    uint32_t kind = 0;
    if (op.ParseFromString(update.operation())) {
        kind = op.operation().op_code();
    } else {
        op.Clear();
        // The simulated database names the operation instead of sending its message.
        if (update.operation() == "put") kind = kOpChanged;
        if (update.operation() == "delete") kind = kOpDeleted;
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Idfw: sec feature data - %s, op data: %s", toggle.ShortDebugString().c_str(),
             op.ShortDebugString().c_str());
    // A record that does not parse says nothing about the feature: taking it as an empty toggle
    // would switch the identity firewall off (or clear a stored all-zero id).
    if (!parsed && (kind == kOpChanged || kind == kOpDeleted)) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX551")
            .put(
                "Idfw: mode not set, SecurityFeatureToggleMsg of %zu bytes does not parse; identity firewall "
                "stays %s",
                record.size(), enabled_.load() ? "enabled" : "disabled");
        return;
    }
    const std::string uuid = Util::UuidMsgToString(toggle.id());
    bool enabled = false;
    {
        std::lock_guard<std::mutex> guard(uuidLock_);
        if (kind == kOpDeleted) {
            if (uuid != featureUuid_) {
                ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                    .put("Idfw: Ignore idfw status clear for UUID: %s, stored: %s", uuid.c_str(),
                         featureUuid_.c_str());
                return;
            }
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Idfw: Clear idfw status for UUID: %s", uuid.c_str());
            featureUuid_.clear();
        } else if (kind == kOpChanged) {
            bool found = false;
            for (const db::FeatureMsg& feature : toggle.features()) {
                if (feature.has_feature_type() && feature.has_enabled() &&
                    feature.feature_type() == kFeatureIdfw) {
                    enabled = feature.enabled();
                    found = true;
                    break;
                }
            }
            if (found) {
                ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                    .put("Idfw: Updating status to : %d, stored UUID: %s, prev: %s", enabled ? 1 : 0,
                         uuid.c_str(), featureUuid_.c_str());
            } else {
                ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                    .put("Idfw: Resetting status to false, stored UUID: %s, prev: %s", uuid.c_str(),
                         featureUuid_.c_str());
            }
            featureUuid_ = uuid;
        } else {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX551")
                .put("Idfw: mode not set from SecurityFeatureToggleMsg, unknown OP type");
            return;
        }
    }
    HandleSecurityFeatureToggle(enabled, uuid);
}

std::string Idfw::ToggleUuid() {
    std::lock_guard<std::mutex> guard(uuidLock_);
    return featureUuid_;
}

void Idfw::Initialize(CtxtClientParamBlock& params, boost::shared_ptr<zem::tarndb::TarnDbClient>& db) {
    if (!IsSupportedOnNode()) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Idfw is not initialized on snic system");
        return;
    }
    try {
        db_ = db;
        enabled_ = false;
        eventMask_ = 0;
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("Idfw: LoginLogoffInfoRouter cacheLimit: %u", params.CacheLimit);
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("Idfw: LoginLogoffInfoRouter timerInterval: %u", params.TimerInterval);
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("Idfw: LoginLogoffInfoRouter ackTimeout: %u", params.AckTimeout);
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("Idfw: LoginLogoffInfoRouter cacheThreshold: %u", params.CacheThreshold);
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("Idfw: LoginLogoffInfoRouter maxBackoffCounter: %u", params.MaxBackoffCounter);
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("Idfw: #WellKnownSids: %zu, see zem-ctxteng.xml for details", params.WellKnownSids.size());
        ignoredUsers_ = params.WellKnownSids;
        std::lock_guard<std::mutex> guard(routerLock_);
        if (router_) return;
        auto router = std::make_shared<LoginLogoffInfoRouter>(params);
        router->Start();
        router_ = router;
    } catch (const CtxtFwInitError& e) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX501")
            .put("Idfw: Critical exception in IDFW, behavior may be undefined - %s", e.what());
    } catch (const CtxtBoostThreadResourceError& e) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX501")
            .put("Idfw: Critical exception in IDFW, behavior may be undefined - %s", e.what());
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX501")
            .put("Idfw: Exception in IDFW client initialization, behavior may be undefined %s", e.what());
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX501")
            .put("Idfw: Unhandled exception in IDFW client initialization, behavior may be undefined");
    }
}

void Idfw::VmPowerOnEventHandler(VmData* vm) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Idfw: VmPowerOnEventHandler for VM %s", vm->kqUuid.c_str());
    std::lock_guard<std::mutex> guard(maskLock_);
    CtxtCore::GetInstance().SetEventMaskForVm(vm->kqUuid, kClientTypeIdfw, eventMask_.load());
}

void Idfw::VmPowerOffEventHandler(VmData* vm) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Idfw: VmPowerOffEventHandler for VM %s", vm->kqUuid.c_str());
}

void Idfw::SystemEventHandler(std::shared_ptr<UserSessionInfo>& session, VmData* vm) {
    if (!enabled_.load()) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("Idfw: master switch is off, ignoring system event for VM %s", vm->kqUuid.c_str());
        return;
    }
    std::shared_ptr<LoginLogoffInfoRouter> router = Router();
    if (!router) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("Idfw: No login/logoff router on this node, dropping system event for VM %s",
                 vm->kqUuid.c_str());
        return;
    }
    std::unique_ptr<LoginLogoffInfo> record(new (std::nothrow) LoginLogoffInfo);
    if (!record) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1054")
            .put("Idfw: Failed to allocate memory for Login/logoff info, dropping event");
        return;
    }
    record->userName = session->userName;
    record->domainName = session->domainName;
    record->sessionId = session->sessionId;
    // At most 39 characters and the terminator.
    snprintf(record->clientAddress, sizeof(record->clientAddress), "%s", session->clientIp.c_str());
    record->clientAddressType = session->ipVersion;
    record->eventType = ToLoginLogoffEventType(session->type);
    record->kqUuid = vm->kqUuid;
    record->biosUuid = vm->biosUuid;
    record->timestamp = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Idfw: Received system event for VM of kq.uuid: %s and bios uuid: %s", vm->kqUuid.c_str(),
             vm->biosUuid.c_str());
    router->GetListener()->OnLoginLogoffEvent(std::move(record));
}

bool Idfw::NetworkEventHandler(std::shared_ptr<ConnInfo>& conn, VmData* vm) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Idfw NetworkEventHandler for VM %s", vm->kqUuid.c_str());
    if (conn->osType == 2) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Idfw: Linux OS not supported, ignoring event");
        return false;
    }
    if ((conn->protocol == 1 || conn->protocol == 58) && vm->rdsh) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Idfw: ICMP not supported for RDSH, ignoring event");
        return false;
    }
    if (IsUserIgnored(conn->user.sid)) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("Idfw: User %s is in ignored list, ignoring event", conn->user.sid.c_str());
        return false;
    }
    return true;
}

void Idfw::Shutdown() {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Idfw: Idfw Shutdown complete");
}

std::shared_ptr<LoginLogoffInfoRouter> Idfw::Router() const {
    std::lock_guard<std::mutex> guard(routerLock_);
    return router_;
}

void Idfw::ReleaseRouter() {
    std::shared_ptr<LoginLogoffInfoRouter> router;
    {
        std::lock_guard<std::mutex> guard(routerLock_);
        router.swap(router_);
    }
    router.reset();
}

}  // namespace Ctxt
