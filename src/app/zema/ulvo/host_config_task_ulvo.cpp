#include "app/zema/ulvo/host_config_task_ulvo.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <set>

#include "app/zema/common/options.h"
#include "app/zema/common/util.h"
#include "app/zema/core/host_config_file.h"
#include "app/zema/core/slot_call.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_health.h"
#include "app/zema/core/zema_setup.h"
#include "app/zema/core/zema_util.h"
#include "app/zema/tarndb/tarndb_handler.h"
#include "app/zema/ulvo/config_ops_manager.h"
#include "app/zema/ulvo/host_config_apply_slots.h"
#include "app/zema/ulvo/host_config_lumo.h"
#include "app/zema/ulvo/host_config_validate.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/trevd_handler.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "platform/snutil/sn_util.h"

namespace zem::zema {

namespace sw = tarvex::zem::switching;
using Korvel::CallSlot;
using Korvel::CheckUnusedDaxo;
using Korvel::UpdateTnUuidInFile;
using Korvel::ZemaHealth;

namespace {

std::atomic<bool> firstIterationPostUpgrade{false};

constexpr const char* kSecurityOnlyProps[] = {"com.tarvex.extraconfig.opaqueDvs.vlan.pnicZone",
                                              "com.tarvex.zemData.velquist.enabled",
                                              "com.tarvex.zem.kcp.enable"};

void SetHealth(bool up) {
    ZemaHealth* health = ZemaHealth::GetInstance();
    if (health == nullptr) return;
    if (up) {
        health->setZemaStatusUp();
    } else {
        health->setZemaStatusDown();
    }
}

bool LumoReady() {
    ZemaHealth* health = ZemaHealth::GetInstance();
    return health != nullptr && health->isZemaLumoReady();
}

// The two 64-bit halves of a uuid text (dashes ignored); false when it is not 32 hex digits.
bool ParseUuidHalves(const std::string& text, uint64_t& first, uint64_t& second) {
    std::string hex;
    for (char c : text) {
        if (c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        hex.push_back(c);
    }
    if (hex.size() != 32) return false;
    first = std::stoull(hex.substr(0, 16), nullptr, 16);
    second = std::stoull(hex.substr(16), nullptr, 16);
    return true;
}

}  // namespace

HostConfigApplySlots& ApplySlots() {
    static HostConfigApplySlots slots;
    return slots;
}

bool FirstIterationPostUpgrade() {
    return firstIterationPostUpgrade.load();
}
void SetFirstIterationPostUpgrade(bool value) {
    firstIterationPostUpgrade.store(value);
}

HostConfigTaskUlvo::HostConfigTaskUlvo(VekMessageSender* sender, const std::string& correlationId,
                                       const std::string& replyTo, const sw::HostConfigMsg& msg)
    : HostConfigTask(sender, correlationId, replyTo), Thread(true, nullptr, 0) {
    request_ = msg;
    // The stored copy of the received message, as the local database keeps it.
    const std::string payload = msg.SerializeAsString();
    rawMessage_.payload = static_cast<char*>(std::malloc(payload.size() + 1));
    if (rawMessage_.payload != nullptr) {
        std::copy(payload.begin(), payload.end(), rawMessage_.payload);
        rawMessage_.payloadLen = payload.size();
    }
    rawMessage_.typeName = hostcfg::kHostConfigTypeName;
    rawMessage_.correlationId = correlationId;
    rawMessage_.replyTo = replyTo;
}

HostConfigTaskUlvo::HostConfigTaskUlvo() : Thread(true, nullptr, 0) {}

bool HostConfigTaskUlvo::KeepReceivedMessage(const pmqClientMessage& received) {
    const std::string correlationId = rawMessage_.correlationId;
    const std::string replyTo = rawMessage_.replyTo;
    if (!CopyPmqMessage(received, rawMessage_)) return false;
    rawMessage_.typeName = hostcfg::kHostConfigTypeName;
    rawMessage_.correlationId = correlationId;
    rawMessage_.replyTo = replyTo;
    return true;
}

HostConfigTaskUlvo::~HostConfigTaskUlvo() = default;

void HostConfigTaskUlvo::RaiseResult(int32_t code) {
    if (result_ < code) result_ = code;
}

void HostConfigTaskUlvo::RecordError(int32_t code, const std::string& text) {
    errorTexts_.push_back(text);
    RaiseResult(code);
}

bool HostConfigTaskUlvo::IsTnDelete() const {
    return request_.body() == hostcfg::kTnDeleteMarker;
}

bool HostConfigTaskUlvo::IsPhase(int32_t phase) const {
    return request_.has_config_phase() && request_.config_phase() == phase;
}

void HostConfigTaskUlvo::Run() {
    if (sender_ != nullptr) {
        // An exception that escapes the apply would leave the manager without an answer: it is
        // logged and answered as a failure.
        try {
            ApplyHostConfig(false, false);
        } catch (const std::exception& e) {
            ULVO_ERROR("41004").put("[%s] host configuration apply failed: %s", "HostConfigTaskUlvo::Run",
                                    e.what());
            RecordError(hostcfg::kGeneralFailure, std::string("Host configuration failed: ") + e.what());
        } catch (...) {
            ULVO_ERROR("41004").put("[%s] host configuration apply failed", "HostConfigTaskUlvo::Run");
            RecordError(hostcfg::kGeneralFailure, "Host configuration failed");
        }
        sender_->HostConfigReply(correlationId_, replyTo_, BuildReply());
    } else {
        ApplyHostConfig(false, false);
    }
    pthread_setname_np(pthread_self(), "zema:HstCfg");
    ClearPostHostSyncTasks();
    Korvel::VtepFetchRequest base;
    base.sender = sender_;
    base.correlationId = correlationId_;
    base.replyTo = replyTo_;
    base.report1 = request_.transport_node_id();
    base.report2 = request_.host_id();
    base.report3 = request_.msg_id();
    base.retryBudget = 20;
    base.sync = false;
    if (!pendingVtepIpv4_.empty()) {
        Korvel::VtepFetchRequest req = base;
        req.endpoints = pendingVtepIpv4_;
        Runnable* task = CallSlot(Korvel::AppSlots().makeVtepIpFetchingTask, "VtepIpFetchingTask",
                                  static_cast<Runnable*>(nullptr), req);
        if (task != nullptr) AddVtepIpFetchingTask(task);
    }
    if (!pendingVtepIpv6_.empty()) {
        Korvel::VtepFetchRequest req = base;
        req.ipv6Endpoints = pendingVtepIpv6_;
        Runnable* task = CallSlot(Korvel::AppSlots().makeVtepIpv6FetchingTask, "VtepIpv6FetchingTask",
                                  static_cast<Runnable*>(nullptr), req);
        if (task != nullptr) AddVtepIpv6FetchingTask(task);
    }
    if (hotSwapUnusedDaxo_) {
        const ZemaOptions options = GetZemaOptions();
        AddHotSwapUnusedDaxoTask(options.daxoHotSwapInitDelay, options.daxoHotSwapRetryInterval);
    }
}

sw::HostConfigMsg HostConfigTaskUlvo::BuildReply() {
    sw::HostConfigMsg reply = request_;
    std::string text;
    for (const std::string& e : errorTexts_) text += e + "; ";
    if (result_ != 0 && text.empty()) text = "ErrorCode=" + std::to_string(result_);
    reply.set_result_code(result_);
    reply.set_result_message(text);
    reply.set_error_message(text);
    reply.clear_reply_codes();
    for (int32_t code : resultCodes_) reply.add_reply_codes(code);
    if (result_ == 0 && reply.host_switches_size() > 0) {
        TrevdHandler::GetInstance().WaitForTrevdConnection(
            static_cast<uint32_t>(std::max(0, GetZemaOptions().hostConfigReplyTimeout)));
    }
    return reply;
}

void HostConfigTaskUlvo::ApplyHostConfig(bool upgradeCase, bool reset) {
    static const char* self = "ApplyHostConfig";
    Thread::ScopedLock lock(*this);
    sw::HostConfigMsg& msg = request_;

    // 1.
    const int persona = SNUtil::GetNodePersona();
    ULVO_LOG(LOG_LEVEL_INFO)
        .put(" In %s with upgradeCase : %d, reset : %d \n", self, upgradeCase ? 1 : 0, reset ? 1 : 0);

    // Values that reach helper commands must not hold the command's separators.
    const std::string unsafe = FindUnsafeHelperValue(msg);
    if (!unsafe.empty()) {
        ULVO_ERROR("42015").put("[%s] %s", self, unsafe.c_str());
        RecordError(hostcfg::kGeneralFailure, unsafe);
        return;
    }

    // 2.
    if (msg.has_zema_down() && msg.zema_down()) {
        ULVO_LOG(LOG_LEVEL_INFO).put("Updating zema health to DOWN as per zem_down = %d", 1);
        SetHealth(false);
    } else {
        ULVO_LOG(LOG_LEVEL_INFO).put("Updating zema health to UP");
        SetHealth(true);
    }

    // 3.
    const bool tnDelete = IsTnDelete();
    const bool phase2 = IsPhase(hostcfg::kPhase2Combined);
    bool extraConfigOnPorts = false;
    if (!tnDelete && !reset) {
        if (!phase2) {
            ResetHostSwitchType(msg);
            RetrieveVmsConnectedToDvpg(msg);
            if (msg.has_transport_node_id()) {
                SetHostId(msg.transport_node_id());
                UpdateTnUuidInFile(msg.transport_node_id());
            }
        } else {
            if (FirstIterationPostUpgrade()) {
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put("Upgrade was completed recently. Reset vifCollectionStatus to resend vmInformation");
                ResetVifCollectionStatus(msg);
                ULVO_LOG(LOG_LEVEL_INFO).put("firstIterationPostUpgrade set to false");
                SetFirstIterationPostUpgrade(false);
            }
            extraConfigOnPorts = !upgradeCase;
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] apply extra-config on discovered ports: %s", self,
                     extraConfigOnPorts ? "true" : "false");
            PublishSwitchSecurityProperty(msg);
            DisableRuntimeUpdates(msg);
        }
    }

    // 4.
    for (int i = 0; i < msg.host_switches_size(); ++i) {
        const sw::HostSwitchMsg& hs = msg.host_switches(i);
        if (!hs.has_pnic_to_lag_migration() || hs.lag_migration_pnics_size() == 0 ||
            hs.lag_migration_lag_uplinks_size() == 0) {
            continue;
        }
        if (MigratePnicToLag(msg)) {
            RaiseResult(hostcfg::kGeneralFailure);
            return;
        }
    }

    // 5.
    if (upgradeCase) {
        SetFirstIterationPostUpgrade(true);
        ULVO_LOG(LOG_LEVEL_INFO).put("firstIterationPostUpgrade set to true");
    }

    // 6.
    SetResyncFrequency(msg);

    // 7.
    if (GetZemaOptions().preCheckHealth && msg.has_health_pre_check() && msg.health_pre_check()) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Running health pre-checks.", self);
        if (!LumoReady()) {
            ULVO_ERROR("42019").put("[%s] ZEMA Lumo not ready", self);
            RecordError(hostcfg::kGeneralFailure, "ZEMA Lumo not ready");
            return;
        }
        if (!reset && !upgradeCase && !tnDelete && phase2) {
            std::string unused;
            ConfigOpsManager* config = ConfigOpsManager::Instance();
            for (const std::string& id : GetSecurityEnabledNonDaxoSwitches(unused)) {
                if (config == nullptr) break;
                for (const char* prop : kSecurityOnlyProps) config->ClearHostProperty(id, prop);
            }
            const std::string data = msg.SerializeAsString();
            std::string reply;
            if (InvokeLumoRpc(kLumoPortDataValidation, data, reply) != 0) {
                ULVO_ERROR("42083").put("[%s] %s", self, reply.c_str());
                RecordError(
                    hostcfg::kGeneralFailure,
                    "Cannot perform install due to an existing VM on the host. Please put ULVO in the "
                    "maintenance mode and retry.");
                return;
            }
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] Reply from call to validate port data is %s", self, reply.c_str());
            std::vector<std::string> ids;
            SplitString(reply, '|', ids);
            std::string failed;
            PortOpsManager* ports = PortOpsManager::Instance();
            for (const std::string& id : ids) {
                if (id.empty()) continue;
                if (ports == nullptr || ports->ClearSwitchSecurityPortProperties(id) != 0) {
                    ULVO_ERROR("42085").put("[%s] Failed to clear switch security properties for DVS [%s]",
                                            self, id.c_str());
                    failed += (failed.empty() ? "" : ", ") + id;
                }
            }
            if (!failed.empty()) {
                ULVO_ERROR("42085").put(
                    "[%s] Port security property cleanups failed for DVS(s): [%s], failing HostConfig", self,
                    failed.c_str());
                RecordError(
                    hostcfg::kGeneralFailure,
                    "Failed to clear switch security properties on DVS(s): [" + failed + "]. " +
                        "Security properties that need to be cleared: " +
                        SwitchSecurityPropertyListToString() + ". " +
                        "Please manually clear these properties on all ports of the affected DVS(s) " +
                        "and try again.");
                return;
            }
        }
    }

    // 8, 9.
    BrakMigrationMap migrationMap;
    if (ConvertDvsUuidsAndPopulateBrakMigrationMap(msg, migrationMap)) return;
    if (!ValidateHostConfigMsgForMigration(msg, migrationMap, reset)) return;

    // 10.
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] create Ravlin interface.", self);
    const RavlinInterfaceOptions ravlin = GetRavlinInterfaceOptions();
    InitRavlinInterfaceSettings(ravlin.deviceName, ravlin.ip, ravlin.netmask);

    // 11. DPU offload checks (filled with the SmartNIC offload work).
    const HostConfigApplySlots& slots = ApplySlots();
    for (const auto* check : {&slots.fetchSmartNicEnabledInfo, &slots.validateSmartNicOffloadingConfig,
                              &slots.validateNoSharedDpu}) {
        const std::string error =
            CallSlot(*check, "HostConfigTaskUlvo DPU offload check", std::string(), *this);
        if (!error.empty()) {
            ULVO_ERROR("42015").put("[%s] %s", self, error.c_str());
            RecordError(hostcfg::kGeneralFailure, error);
            return;
        }
    }

    // 12, 13.
    MarkOffloadedSwitches(msg);
    PersistHostConfig();

    // 14.
    if (tnDelete) {
        uint64_t first = 0;
        uint64_t second = 0;
        if (ParseUuidHalves(msg.host_id(), first, second)) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("Writing TransportNodeConfigDeleteMsg for Host %s (hostUuid = %s)",
                     msg.host_id().c_str(), msg.host_id().c_str());
            auto handler = GetTarnDbHandler();
            if (handler) handler->WriteTransportNodeConfigDeleteMsg(first, second);
        } else {
            ULVO_ERROR("42015").put("[%s] host uuid [%s] is not a uuid; no delete marker written", self,
                                    msg.host_id().c_str());
        }
    }
    hotSwapUnusedDaxo_ = CheckUnusedDaxo();

    // 15.
    bool processStatelessUlvo70NetworkPlugin = false;
    bool migrateZvsBraks = false;
    if (CheckStatelessUlvoRebootFlags(processStatelessUlvo70NetworkPlugin, migrateZvsBraks) != 0) return;

    // 16.
    bool hasBraksToMigrate = false;
    if (!IsMigrationToSecurityOnlyOrDvpg(msg)) {
        if (!PrepareAndMigrate(migrateZvsBraks, &hasBraksToMigrate, reset)) return;
    }

    // 17.
    std::string listError;
    const std::vector<std::string> present = GetHostSwitchList(listError, reset);
    if (!listError.empty()) {
        RecordError(hostcfg::kGeneralFailure, listError);
        return;
    }

    // 18. One shared error text for both clean-ups, appended after each that leaves it set.
    std::string cleanupError;
    ClearRemovedSwitchTeaming(cleanupError, present);
    if (!cleanupError.empty()) RecordError(hostcfg::kRemovedSwitchCleanupFailed, cleanupError);
    ClearRemovedSwitchRtConfig(cleanupError, present);
    if (!cleanupError.empty()) RecordError(hostcfg::kRemovedSwitchCleanupFailed, cleanupError);

    // 19.
    KavoPortMap switchMap;
    GetDvsConfigInfo(switchMap, present);

    // 20.
    std::map<std::string, std::string> routerMacs;
    std::vector<std::string> macChanging;
    if (DisconnectKavoPortsAndResetHostSwitches(*this, reset, switchMap, routerMacs, macChanging,
                                                upgradeCase))
        return;

    // 21.
    const int configured = ConfigureDvses(upgradeCase, processStatelessUlvo70NetworkPlugin, migrateZvsBraks,
                                          migrationMap, hasBraksToMigrate);
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("ConfigureDvses() processStatelessUlvo70NetworkPlugin = %d, returned %d",
             processStatelessUlvo70NetworkPlugin ? 1 : 0, configured);

    KavoPortMap messageMap;
    for (const sw::HostSwitchMsg& hs : msg.host_switches())
        messageMap[hs.uuid()] = KavoPortInfo{hs.uuid(), "", 0, 1};
    if (configured == 0) {
        // 22.
        if (extraConfigOnPorts) applyOpaqueDataOnPort(msg);
        // 23.
        std::vector<std::string> removed;
        GetDvsIdsNotInMap(switchMap, messageMap, removed);
        if (!removed.empty() && !errorTexts_.empty()) {
            auto benign = [](const std::string& e) {
                return e.find("kavo port disconnect for host switch [") != std::string::npos;
            };
            for (const std::string& e : errorTexts_) {
                if (benign(e)) {
                    ULVO_LOG(LOG_LEVEL_INFO)
                        .put(
                            "HostSwitch delete/hotswap successful, Removing benign DisconnectKavoPort error "
                            "%s",
                            e.c_str());
                }
            }
            errorTexts_.erase(std::remove_if(errorTexts_.begin(), errorTexts_.end(), benign),
                              errorTexts_.end());
            if (errorTexts_.empty() && result_ == hostcfg::kKavoPortError) {
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put("Clearing EC_HOST_CFG_KAVO_ERRO and setting errorCode as EC_SUCCESS");
                result_ = hostcfg::kSuccess;
            }
        }
    }

    // 24.
    if (!tnDelete && !reset) {
        ReconnectKavoPorts(*this, switchMap, messageMap, routerMacs, macChanging, upgradeCase);
    } else {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("Skipping ReconnectKavoPorts()...reason, TN Delete case %d, del zem cli case %d",
                 tnDelete ? 1 : 0, reset ? 1 : 0);
    }

    // 25.
    if (!(msg.has_config_phase() && msg.config_phase() != hostcfg::kPhase2Combined) && configured == 0) {
        UpdateTnIdToTrevd(msg.has_transport_node_id() ? msg.transport_node_id() : std::string());
    }

    // 26. A backing map the agent could not keep is answered as failed, with what refused it.
    std::string why;
    if (persona == hostcfg::kPersonaSmartNicHost &&
        CallSlot(slots.persistSmartNicBackingMap, "SmartNICManager::PersistHostSwitchSmartNICBackingMap", 0,
                 why) != 0) {
        RaiseResult(hostcfg::kGeneralFailure);
        const std::string text = why.empty() ? std::string("Failed to persist smartnic backing info")
                                             : "Failed to persist smartnic backing info: " + why;
        ULVO_LOG(LOG_LEVEL_WARNING).put("%s", text.c_str());
        errorTexts_.push_back(text);
    }
}

}  // namespace zem::zema
