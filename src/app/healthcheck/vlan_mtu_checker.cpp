#include "app/healthcheck/vlan_mtu_checker.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "app/healthcheck/healthcheck.h"
#include "app/healthcheck/vlan_mtu_parse.h"
#include "app/zema/ulvo/switch_state_mutex.h"
#include "framework/logger.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/snutil/sn_util.h"
#include "vekclient/core/vek_client.h"

#define HC_LOG(level) ZEM_LOG(::zem::level, "healthcheck")

namespace zem::Korvel {

namespace hc = tarvex::zem::healthcheck;

namespace {

// A buffer the library handed out, freed with free() when it goes.
struct LibraryBuffer {
    ~LibraryBuffer() { std::free(data); }
    void* data = nullptr;
    uint32_t len = 0;
};

template <typename F>
bool Resolve(void* handle, const char* name, F* out) {
    *out = reinterpret_cast<F>(::dlsym(handle, name));
    if (*out != nullptr) return true;
    HC_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS04008").put("Error in opening liblorxPublic.so [%s]", name);
    return false;
}

}  // namespace

VlanMtuChecker::VlanMtuChecker(AsioZemProvider* provider, boost::shared_ptr<VekClient> client,
                               std::string library)
    : client_(std::move(client)), provider_(provider), library_(std::move(library)) {
    rounds_.reserve(16);
    rounds_.max_load_factor(1.0f);
}

VlanMtuChecker::~VlanMtuChecker() {
    Stop();
    if (handle_ != nullptr) ::dlclose(handle_);
}

int64_t VlanMtuChecker::NowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(provider_->timers().Now()).count();
}

bool VlanMtuChecker::IsRequestSupported(const hc::HealthCheckRequestMsg* request) {
    if (request == nullptr || !request->has_vlan_mtu_check()) return false;
    // No round outlives the request table's age: a negative or longer duration would keep the
    // check deployed on the switch for ever.
    if (request->duration() < 0 || request->duration() > HealthCheck::kMaxAgeS) {
        HC_LOG(LOG_LEVEL_ERROR)
            .put("VLAN/MTU check duration %d is out of range (0 to %lld s)", request->duration(),
                 static_cast<long long>(HealthCheck::kMaxAgeS));
        return false;
    }
    return true;
}

bool VlanMtuChecker::IsReadyForRequest(const hc::HealthCheckRequestMsg* request) {
    return IsRequestSupported(request);
}

bool VlanMtuChecker::Init() {
    SNUtil::Init();
    nodePersona_ = SNUtil::GetNodePersona();
    if (nodePersona_ == SNUtil::kPersonaSmartNIC) snHostUuid_ = SNUtil::GetSNHostUUID();
    handle_ = ::dlopen(library_.c_str(), RTLD_LAZY);
    if (handle_ == nullptr) {
        const char* error = ::dlerror();
        HC_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:OPS04008")
            .put("Error in opening liblorxPublic.so [%s]", error != nullptr ? error : "unknown");
        return false;
    }
    const bool resolved = Resolve(handle_, "DVSBRAK_GlobalPropClear", &globalPropClear_) &&
                          Resolve(handle_, "DVSBRAK_GlobalPropSet", &globalPropSet_) &&
                          Resolve(handle_, "DVSBRAK_HostPropGet", &hostPropGet_) &&
                          Resolve(handle_, "DVSBRAK_PortDataGet", &portDataGet_) &&
                          Resolve(handle_, "DVSBRAK_StateGet", &stateGet_) &&
                          Resolve(handle_, "DVSState_ConfigReset", &configReset_) &&
                          Resolve(handle_, "DVSState_ConfigDeserialize", &configDeserialize_) &&
                          Resolve(handle_, "DVSState_SwitchFindByAlias", &switchFindByAlias_) &&
                          Resolve(handle_, "DVS_SwitchId", &switchIdOf_);
    if (!resolved) {
        ::dlclose(handle_);
        handle_ = nullptr;
        return false;
    }
    pollTimer_ =
        provider_->timers().ScheduleRepeated(std::chrono::nanoseconds(kPollPeriodNs),
                                             pollGate_.Wrap([this] { PollRounds(); }), TimerOptions::Default);
    return true;
}

void VlanMtuChecker::Stop() {
    if (pollTimer_) pollTimer_->Cancel();
    pollGate_.Close();
    pollTimer_.reset();
    client_.reset();
}

std::string VlanMtuChecker::GetSwitchIdByAlias(const std::string& alias) {
    return GetSwitchId(alias);
}

std::string VlanMtuChecker::GetSwitchId(const std::string& alias) {
    if (handle_ == nullptr) return AliasSwitchId(alias);
    LibraryBuffer state;
    const uint32_t status = stateGet_(&state.data, &state.len);
    if (status != 0) {
        HC_LOG(LOG_LEVEL_WARNING).put("Failed to load DVS data from brakos, errno: %x", status);
    } else {
        // The loaded configuration is the library's one for the whole process: another thread's
        // reset may not land between the load and the copy of the id.
        std::lock_guard<std::mutex> lock(zema::SwitchStateMutex);
        configReset_();
        const uint32_t result = configDeserialize_(state.data, state.len);
        if (result != 0) {
            HC_LOG(LOG_LEVEL_WARNING).put("Failed to deserialize DVS data, errno: %x", result);
        } else if (LorxSwitch* sw = switchFindByAlias_(alias.c_str())) {
            const char* id = switchIdOf_(sw);
            if (id != nullptr) {
                char out[kLorxSwitchIdLength];
                std::memcpy(out, id, kLorxSwitchIdLength);
                out[kLorxSwitchIdLength - 1] = '\0';
                return out;
            }
        }
    }
    return AliasSwitchId(alias);
}

uint32_t VlanMtuChecker::ClearCheckProperties(const std::string& switchId) {
    const uint32_t param = globalPropClear_(switchId.c_str(), kParamProp);
    const uint32_t deploy = globalPropClear_(switchId.c_str(), kDeployProp);
    if (param == kLorxStatusNotFound || deploy == kLorxStatusNotFound) return kLorxStatusNotFound;
    if (param == 0 || deploy == 0) return 0;
    return kLorxStatusBadParam;
}

void VlanMtuChecker::HandleRequest(std::unique_ptr<HealthCheckResponse> record) {
    if (!record || !record->request || !record->request->has_vlan_mtu_check() || handle_ == nullptr) return;
    const hc::HealthCheckRequestMsg& request = *record->request;
    const hc::VlanMtuCheckRequestMsg& part = request.vlan_mtu_check();
    const std::string& alias = part.switch_alias();
    const std::string switchId = GetSwitchId(alias);
    HC_LOG(LOG_LEVEL_INFO).put("Received VLAN-MTU check request for DVS %s", alias.c_str());
    ClearCheckProperties(switchId);
    const auto bitmap = BuildVlanBitmap(part.vlan_ranges());
    uint32_t status = globalPropSet_(switchId.c_str(), kParamProp, bitmap.data(), kVlanBitmapBytes, 8);
    const char* failed = nullptr;
    if (status != 0) {
        failed = kParamProp;
    } else {
        HC_LOG(LOG_LEVEL_INFO).put("Set VLAN range for VLAN/MTU check on LORX %s", switchId.c_str());
        static const uint8_t kDeploy[5] = {1, 0, 0, 0, 0};
        status = globalPropSet_(switchId.c_str(), kDeployProp, kDeploy, sizeof(kDeploy), 16);
        if (status != 0) {
            failed = kDeployProp;
        } else {
            HC_LOG(LOG_LEVEL_INFO).put("Deployed VLAN/MTU check for LORX %s", switchId.c_str());
        }
    }
    if (failed != nullptr) {
        HC_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:OPS04006")
            .put("Failed to set property %s for LORX %s, errno: %x", failed, switchId.c_str(), status);
        // A half-deployed check must not stay on the switch.
        ClearCheckProperties(switchId);
        HealthCheck::SendRequestStatus(client_, record.get(), HealthCheck::kStatusDeployFailed, true);
        return;
    }
    VlanMtuCheckRound round;
    round.startTimeUs = NowUs();
    round.roundId = request.round_id();
    round.duration = static_cast<uint32_t>(request.duration());
    round.switchId = switchId;
    std::lock_guard<std::mutex> lock(roundMutex_);
    rounds_[alias] = std::move(round);
}

void VlanMtuChecker::PollRounds() {
    std::lock_guard<std::mutex> lock(roundMutex_);
    const int64_t now = NowUs();
    for (auto it = rounds_.begin(); it != rounds_.end();) {
        const int64_t ageS = (now - it->second.startTimeUs) / 1000000;
        if (ageS <= static_cast<int64_t>(it->second.duration) && ageS > -1) {
            ++it;
            continue;
        }
        HC_LOG(LOG_LEVEL_DEBUG).put("Health check request round %s is COMPLETED", it->first.c_str());
        CollectResults(it->first, it->second);
        it = rounds_.erase(it);
    }
}

bool VlanMtuChecker::ReadResult(const std::string& switchId, const std::string& port, const std::string& name,
                                const char* prop, const char* what,
                                std::vector<std::pair<uint16_t, uint16_t>>* ranges, bool firstList) {
    LibraryBuffer value;
    const uint32_t status = portDataGet_(switchId.c_str(), port.c_str(), prop, &value.data, &value.len);
    if (status != 0) {
        HC_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:OPS04003")
            .put("Failed to get %s results for uplink %s, LORX %s, errno: %x", what, name.c_str(),
                 switchId.c_str(), status);
        return false;
    }
    std::vector<VlanRange> first, second;
    if (!ParseCheckResult(value.data, value.len, &first, &second)) {
        HC_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:OPS04003")
            .put("Got incorrect %s results for uplink %s, LORX %s", what, name.c_str(), switchId.c_str());
        return false;
    }
    *ranges = firstList ? first : second;
    return true;
}

void VlanMtuChecker::CollectResults(const std::string& alias, const VlanMtuCheckRound& round) {
    const std::string& switchId = round.switchId;
    LibraryBuffer list;
    std::vector<std::string> ports;
    const uint32_t status = hostPropGet_(switchId.c_str(), kUplinkPortsProp, &list.data, &list.len);
    bool listed = false;
    if (status != 0) {
        HC_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:OPS04002")
            .put("Failed to get uplink ports for LORX %s, errno: %x", switchId.c_str(), status);
    } else if (!ParseUplinkPorts(list.data, list.len, &ports)) {
        HC_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:OPS04002")
            .put("Got incorrect uplink ports for LORX %s", switchId.c_str());
    } else {
        listed = true;
    }
    if (listed) {
        std::vector<Entry> entries;
        for (const std::string& port : ports) {
            Entry entry;
            LibraryBuffer aliasValue;
            const uint32_t aliasStatus =
                portDataGet_(switchId.c_str(), port.c_str(), kAliasProp, &aliasValue.data, &aliasValue.len);
            if (aliasStatus != 0) {
                HC_LOG(LOG_LEVEL_ERROR)
                    .tag("errorCode:OPS04003")
                    .put("Failed to get port alias for uplink %s, LORX %s, errno: %x", port.c_str(),
                         switchId.c_str(), aliasStatus);
                entry.name = port;
            } else {
                entry.name = ParsePortAlias(aliasValue.data, aliasValue.len);
                if (ReadResult(switchId, port, entry.name, kMtuResultProp, "MTU", &entry.mtu, true) &&
                    ReadResult(switchId, port, entry.name, kVlanResultProp, "VLAN", &entry.vlan, false))
                    entry.status = kEntryRead;
            }
            if (entry.status != kEntryRead) {
                entry.mtu.clear();
                entry.vlan.clear();
            }
            entries.push_back(std::move(entry));
        }
        SendResults(alias, round, entries);
    }
    // Also after an unreadable uplink list: the check must not stay deployed.
    if (ClearCheckProperties(switchId) != 0)
        HC_LOG(LOG_LEVEL_WARNING)
            .put("Failed to remove health check instance from LORX %s", switchId.c_str());
    HC_LOG(LOG_LEVEL_INFO).put("Cleaned up VLAN/MTU LORX properties for LORX %s", switchId.c_str());
}

void VlanMtuChecker::SendResults(const std::string& alias, const VlanMtuCheckRound& round,
                                 const std::vector<Entry>& entries) {
    hc::HealthCheckReportMsg report;
    *report.mutable_round_id() = round.roundId;
    hc::VlanMtuCheckReportMsg* results = report.mutable_vlan_mtu_check_report();
    for (const Entry& e : entries) {
        hc::VlanMtuCheckResultEntryMsg* out = results->add_entries();
        out->set_uplink_name(e.name);
        out->set_status(e.status);
        for (const auto& [first, last] : e.mtu) {
            auto* r = out->add_mtu_ranges();
            r->set_first(first);
            r->set_last(last);
        }
        for (const auto& [first, last] : e.vlan) {
            auto* r = out->add_vlan_ranges();
            r->set_first(first);
            r->set_last(last);
        }
    }
    bool sent = false;
    if (nodePersona_ == SNUtil::kPersonaSmartNIC) {
        HealthCheckResponse toHost;
        toHost.persona = SNUtil::kPersonaSmartNIC;
        toHost.replyTo = snHostUuid_;
        sent = HealthCheck::SendMessageToMP(client_, &toHost, report, true);
    } else {
        sent = HealthCheck::SendMessageToMP(client_, nullptr, report, true);
    }
    if (sent)
        HC_LOG(LOG_LEVEL_INFO).put("Succeeded in sending VLAN-MTU check results for DVS %s", alias.c_str());
}

size_t VlanMtuChecker::RunningRounds() const {
    std::lock_guard<std::mutex> lock(roundMutex_);
    return rounds_.size();
}

}  // namespace zem::Korvel
