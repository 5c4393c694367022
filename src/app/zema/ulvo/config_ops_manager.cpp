#include "app/zema/ulvo/config_ops_manager.h"

#include <dlfcn.h>
#include <string.h>

#include <mutex>

#include "app/zema/ulvo/ops_helper.h"
#include "framework/logger.h"

namespace zem::zema {

namespace sw = ::tarvex::zem::switching;

namespace {

struct ConfigOpsTable {
    DVSBRAK_GlobalPropSet_t GlobalPropSet = nullptr;
    DVSBRAK_GlobalPropGet_t GlobalPropGet = nullptr;
    DVSBRAK_GlobalPropClear_t GlobalPropClear = nullptr;
    DVSBRAK_HostPropSet_t HostPropSet = nullptr;
    DVSBRAK_HostPropClear_t HostPropClear = nullptr;
};

ConfigOpsTable table;
ConfigOpsManager* instance = nullptr;

std::mutex ecmpLock;
std::map<std::string, int32_t> ecmpModes;

constexpr uint32_t kLinkCriteria = 640;
constexpr uint32_t kFlags = 52;
constexpr uint32_t kFlagRollingOrder = 0x08;
constexpr uint32_t kNoReplicate = 0x10;

// Helper functions of the PRP steps.
constexpr uint32_t kHelperPrpDisable = 24;
constexpr uint32_t kHelperPrpEnable = 25;
constexpr uint32_t kHelperPrpTeamingClear = 26;
constexpr uint32_t kHelperPrpTeamingSet = 27;

// Offsets in VSTeamPolicy and in an LSTeamTable entry.
constexpr size_t kVSUplinks = 24;
constexpr size_t kLSLoadBalance = kLSTeamNameSize;
constexpr size_t kLSUplinks = kLSTeamNameSize + 20;

void Put32(std::string& rec, size_t off, uint32_t v) {
    memcpy(rec.data() + off, &v, 4);
}
void Put16(std::string& rec, size_t off, uint16_t v) {
    memcpy(rec.data() + off, &v, 2);
}

uint32_t Get32(const uint8_t* p, size_t off) {
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
}

void LogNotBound(const char* code) {
    ZEM_LOG(LOG_LEVEL_ERROR, kZemaComp)
        .tag(Logger::ErrorCodeTag(code).c_str())
        .put("Config ops manager methods are not initialized.");
}

void LogError(const char* code, const char* format, const std::string& a, const std::string& b = "",
              const std::string& c = "") {
    ZEM_LOG(LOG_LEVEL_ERROR, kZemaComp)
        .tag(Logger::ErrorCodeTag(code).c_str())
        .put(format, a.c_str(), b.c_str(), c.c_str());
}

// Removes `propName` from the switch through `clear`, the library's `entry`; a property that
// was not there counts as removed. -1 when the entry is not bound or the library failed.
int ClearProperty(DVSBRAK_PropClear_t clear, const char* entry, const std::string& dvsId,
                  const std::string& propName) {
    if (clear == nullptr) {
        LogNotBound("44205");
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[ConfigOp] Deleting [%s] from dvs:[%s]", propName.c_str(), dvsId.c_str());
    const uint32_t status = clear(dvsId.c_str(), propName.c_str());
    if (status != kDvsStatusOk && status != kDvsStatusNotFound) {
        LogError("44205", "[ConfigOp] %s for extraConfig property [%s] operation failed, error code [%s]",
                 entry, propName, DvsStatusToHex(status));
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[ConfigOp] Successfully updated dvs:[%s] to remove extraConfig [%s]", dvsId.c_str(),
             propName.c_str());
    return 0;
}

// The flags word of a teaming record.
uint32_t TeamFlags(bool rollingOrder) {
    return rollingOrder ? kFlags | kFlagRollingOrder : kFlags;
}

// Copies the uplink names into the 32 slots at `off`: active first, each cut at 81 bytes.
void PutUplinks(std::string& rec, size_t off, const std::vector<std::string>& active,
                const std::vector<std::string>& standby) {
    size_t slot = 0;
    for (const auto* list : {&active, &standby}) {
        for (const std::string& name : *list) {
            memcpy(rec.data() + off + slot * kTeamUplinkNameSize, name.data(),
                   std::min(name.size(), kTeamUplinkNameSize));
            ++slot;
        }
    }
}

// The text form shared by both records, up to the uplink names.
std::string TeamText(size_t size, uint32_t loadBalance, uint32_t flags,
                     const std::vector<std::string>& active, const std::vector<std::string>& standby) {
    std::string t = "Teaming=size: " + std::to_string(size) + " loadBalance: " + std::to_string(loadBalance) +
                    " linkCriteria: " + std::to_string(kLinkCriteria) + " flags: " + std::to_string(flags) +
                    " numActive: " + std::to_string(active.size()) +
                    " numStandby: " + std::to_string(standby.size()) + " uplinks: ";
    for (const auto* list : {&active, &standby}) {
        for (const std::string& name : *list) t += name.substr(0, kTeamUplinkNameSize) + ", ";
    }
    return t;
}

bool TooManyUplinks(const std::string& dvsId, const std::vector<std::string>& active,
                    const std::vector<std::string>& standby, std::string& error) {
    if (active.size() + standby.size() <= kTeamUplinkSlots) return false;
    error = "more than 32 uplinks";
    ZEM_LOG(LOG_LEVEL_ERROR, kZemaComp)
        .tag(Logger::ErrorCodeTag("44300").c_str())
        .put("Teaming on dvs [%s] has %zu uplinks; the switch takes at most 32", dvsId.c_str(),
             active.size() + standby.size());
    return true;
}

std::string LSEntryText(const std::string& name, uint32_t teamingType, bool rollingOrder,
                        const std::vector<std::string>& active, const std::vector<std::string>& standby) {
    return TeamText(kLSTeamEntrySize, ConfigOpsManager::LoadBalanceOf(teamingType), TeamFlags(rollingOrder),
                    active, standby) +
           " NamedTeaming: " + name.substr(0, kLSTeamNameSize);
}

// An LSTeamTable of `entries` entries: the count, then entries of zeros.
std::string NewLSTeamTable(uint32_t entries) {
    std::string rec(4 + kLSTeamEntrySize * static_cast<size_t>(entries), '\0');
    Put32(rec, 0, entries);
    return rec;
}

// Fills entry `index` of the LSTeamTable `rec`; returns the entry's text form for the log.
std::string PutLSEntry(std::string& rec, size_t index, const std::string& name, uint32_t teamingType,
                       bool rollingOrder, const std::vector<std::string>& active,
                       const std::vector<std::string>& standby) {
    const size_t off = 4 + kLSTeamEntrySize * index;
    memcpy(rec.data() + off, name.data(), std::min(name.size(), kLSTeamNameSize));
    Put32(rec, off + kLSLoadBalance, ConfigOpsManager::LoadBalanceOf(teamingType));
    Put32(rec, off + kLSLoadBalance + 4, kLinkCriteria);
    Put32(rec, off + kLSLoadBalance + 8, TeamFlags(rollingOrder));
    Put32(rec, off + kLSLoadBalance + 12, static_cast<uint32_t>(active.size()));
    Put32(rec, off + kLSLoadBalance + 16, static_cast<uint32_t>(standby.size()));
    PutUplinks(rec, off + kLSUplinks, active, standby);
    return LSEntryText(name, teamingType, rollingOrder, active, standby);
}

// Calls helper function `id` with the switch id; the reply goes to `reply`.
int HelperCall(uint32_t id, const std::string& dvsId, std::string& reply) {
    return OpsHelperInvokeRPC(id, dvsId, reply);
}

int HelperCall(uint32_t id, const std::string& dvsId) {
    std::string discarded;
    return HelperCall(id, dvsId, discarded);
}

}  // namespace

void ConfigOpsManager::Create() {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Initializing config ops manager");
    instance = new ConfigOpsManager();
}

void ConfigOpsManager::Destroy() {
    delete instance;
    instance = nullptr;
}

ConfigOpsManager* ConfigOpsManager::Instance() {
    return instance;
}

void ConfigOpsManager::InitMethods() {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Initializing config ops methods");
    void* h = OpsManager::LibraryHandle();
    auto resolve = [h](auto& entry, const char* name) {
        entry = h != nullptr ? reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(h, name))
                             : nullptr;
    };
    resolve(table.GlobalPropSet, "DVSBRAK_GlobalPropSet");
    resolve(table.GlobalPropGet, "DVSBRAK_GlobalPropGet");
    resolve(table.GlobalPropClear, "DVSBRAK_GlobalPropClear");
    resolve(table.HostPropSet, "DVSBRAK_HostPropSet");
    resolve(table.HostPropClear, "DVSBRAK_HostPropClear");
}

void ConfigOpsManager::ResetMethods() {
    table = ConfigOpsTable{};
}

uint32_t ConfigOpsManager::LoadBalanceOf(uint32_t teamingType) {
    switch (teamingType) {
        case 0:
            return 4;
        case 1:
            return 3;
        case 2:
            return 2;
        default:
            return 0;
    }
}

std::string ConfigOpsManager::BuildVSTeamPolicy(uint32_t teamingType, const std::vector<std::string>& active,
                                                const std::vector<std::string>& standby, bool rollingOrder) {
    std::string rec(kVSTeamPolicySize, '\0');
    Put32(rec, 0, LoadBalanceOf(teamingType));
    Put32(rec, 4, kLinkCriteria);
    rec[8] = 0;  // percentError
    rec[9] = 1;  // fullDuplex
    Put16(rec, 10, 10);
    Put32(rec, 12, TeamFlags(rollingOrder));
    Put32(rec, 16, static_cast<uint32_t>(active.size()));
    Put32(rec, 20, static_cast<uint32_t>(standby.size()));
    PutUplinks(rec, kVSUplinks, active, standby);
    return rec;
}

std::string ConfigOpsManager::BuildPrpTunables(const sw::PrpConfigMsg& prp) {
    std::string rec(kPrpTunablesSize, '\0');
    if (prp.has_supervision_mac()) {
        const uint64_t mac = prp.supervision_mac().mac();
        for (int i = 0; i < 6; ++i) rec[i] = static_cast<char>((mac >> (40 - 8 * i)) & 0xff);
    }
    Put16(rec, 6, static_cast<uint16_t>(prp.life_check_interval()));
    Put16(rec, 8, static_cast<uint16_t>(prp.node_forget_time()));
    Put16(rec, 10, static_cast<uint16_t>(prp.entry_forget_time()));
    Put16(rec, 12, static_cast<uint16_t>(prp.node_reboot_interval()));
    return rec;
}

std::string ConfigOpsManager::BuildLatencyValue(const sw::LatencyMeasurementConfigMsg& latency) {
    std::string rec(4, '\0');
    Put16(rec, 0, static_cast<uint16_t>(latency.threshold()));
    Put16(rec, 2, static_cast<uint16_t>(latency.interval()));
    return rec;
}

bool ConfigOpsManager::ParseVSTeamPolicy(const void* data, size_t len, std::vector<std::string>& active,
                                         std::vector<std::string>& standby, uint32_t& loadBalance) {
    if (data == nullptr || len < kVSUplinks) return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    loadBalance = Get32(p, 0);
    const uint64_t numActive = Get32(p, 16);
    const uint64_t total = numActive + Get32(p, 20);
    // The slots are bounded by the record's 32 and by the bytes that came back.
    const uint64_t slots =
        std::min<uint64_t>({total, kTeamUplinkSlots, (len - kVSUplinks) / kTeamUplinkNameSize});
    for (uint64_t i = 0; i < slots; ++i) {
        const char* name = reinterpret_cast<const char*>(p + kVSUplinks + i * kTeamUplinkNameSize);
        std::string n(name, BoundedTextLength(name, kTeamUplinkNameSize));
        if (n.empty()) continue;
        (i < numActive ? active : standby).push_back(n);
    }
    return true;
}

bool ConfigOpsManager::ParseLacpNames(const void* data, size_t len, std::vector<std::string>& names) {
    if (data == nullptr || len < 4) return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint64_t count = Get32(p, 0);
    if (len < 4 + kLacpRecordSize * count) return false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* rec = p + 4 + i * kLacpRecordSize;
        if (Get32(rec, kLacpNameSize) == 0) continue;
        const char* name = reinterpret_cast<const char*>(rec);
        names.emplace_back(name, BoundedTextLength(name, kLacpNameSize));
    }
    return true;
}

int ConfigOpsManager::SetGlobalProperty(const std::string& dvsId, const std::string& propName,
                                        const void* data, uint32_t len, std::string& error) {
    if (table.GlobalPropSet == nullptr) {
        LogNotBound("44300");
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("Invoking GlobalPropSet with dvsId %s, propName %s, dataLen %d", dvsId.c_str(), propName.c_str(),
             static_cast<int>(len));
    const uint32_t status = table.GlobalPropSet(dvsId.c_str(), propName.c_str(), data, len, kNoReplicate);
    if (status != kDvsStatusOk) {
        error = DvsStatusToHex(status);
        LogError("44300", "Failed to configure [%s] on dvs [%s]: %s", propName, dvsId, error);
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("Successfully configured [%s] on switch [%s]", propName.c_str(), dvsId.c_str());
    return 0;
}

int ConfigOpsManager::SetTeamingPolicy(const std::string& dvsId, uint32_t teamingType,
                                       const std::vector<std::string>& active,
                                       const std::vector<std::string>& standby, std::string& error,
                                       bool rollingOrder) {
    if (TooManyUplinks(dvsId, active, standby, error)) return -1;
    const std::string rec = BuildVSTeamPolicy(teamingType, active, standby, rollingOrder);
    const std::string text =
        TeamText(kVSTeamPolicySize, LoadBalanceOf(teamingType), TeamFlags(rollingOrder), active, standby) +
        " percentError: 0 fullDuplex: 1 speed: 10";
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("Teaming policy to be configured on the Switch [%s]: %s", dvsId.c_str(), text.c_str());
    return SetGlobalProperty(dvsId, kPropTeaming, rec.data(), static_cast<uint32_t>(rec.size()), error);
}

int ConfigOpsManager::SetNamedTeamingPolicy(const sw::UplinkProfileMsg& profile, const std::string& dvsId,
                                            uint32_t namingMode,
                                            const std::map<std::string, std::string>& uplinkMap,
                                            std::string& error) {
    const int n = profile.named_teamings_size();
    if (n == 0) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("Clearing Named Teaming policy on the Switch [%s]", dvsId.c_str());
        ClearNamedTeamingPolicy(dvsId, error);
        return 0;
    }
    std::string rec = NewLSTeamTable(static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i) {
        const sw::NamedUplinkProfileMsg& named = profile.named_teamings(i);
        const sw::UplinkTeamingPolicyMsg& teaming = named.teaming();
        auto names = [&](const google::protobuf::RepeatedPtrField<std::string>& in) {
            std::vector<std::string> out;
            for (const std::string& u : in) {
                if (namingMode != 2) {
                    out.push_back(u);
                    continue;
                }
                auto it = uplinkMap.find(u);
                out.push_back(it != uplinkMap.end() ? it->second : "");
            }
            return out;
        };
        const std::vector<std::string> active = names(teaming.active_uplinks());
        const std::vector<std::string> standby = names(teaming.standby_uplinks());
        if (TooManyUplinks(dvsId, active, standby, error)) return -1;
        const bool rolling = teaming.has_rolling_order() && teaming.rolling_order();
        const std::string text =
            PutLSEntry(rec, static_cast<size_t>(i), named.name(), teaming.policy(), rolling, active, standby);
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("Named Teaming policy to be configured on the Switch [%s]: %s", dvsId.c_str(), text.c_str());
    }
    return SetGlobalProperty(dvsId, kPropNamedTeaming, rec.data(), static_cast<uint32_t>(rec.size()), error);
}

uint32_t ConfigOpsManager::ClearNamedTeamingPolicy(const std::string& dvsId, std::string& error) {
    if (table.GlobalPropClear == nullptr) {
        LogNotBound("44302");
        return kConfigOpsNotBound;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("Invoking GlobalPropClear with dvsId %s, to clear named-teaming", dvsId.c_str());
    const uint32_t status = table.GlobalPropClear(dvsId.c_str(), kPropNamedTeaming);
    if (status != kDvsStatusOk && status != kDvsStatusNotFound) {
        error += DvsStatusToHex(status);
        LogError("44302", "Failed to clear LS teaming on dvs [%s]: error [%s]", dvsId,
                 DvsStatusToHex(status));
        return status;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Successfully cleared LS teaming on switch [%s]", dvsId.c_str());
    return status;
}

int ConfigOpsManager::SetPrpTeamingPolicy(const std::string& dvsId,
                                          const std::vector<std::string>& lanAActive,
                                          const std::vector<std::string>& lanAStandby,
                                          const std::vector<std::string>& lanBActive,
                                          const std::vector<std::string>& lanBStandby, std::string& error) {
    if (TooManyUplinks(dvsId, lanAActive, lanAStandby, error) ||
        TooManyUplinks(dvsId, lanBActive, lanBStandby, error)) {
        return -1;
    }
    std::string rec = NewLSTeamTable(2);
    const std::string lanA = PutLSEntry(rec, 0, "LAN1", 1, false, lanAActive, lanAStandby);
    const std::string lanB = PutLSEntry(rec, 1, "LAN2", 1, false, lanBActive, lanBStandby);
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("PRP Teaming policy to be configured on the Switch [%s]: LAN-A %s, LAN-B %s", dvsId.c_str(),
             lanA.c_str(), lanB.c_str());
    return SetHostProperty(dvsId, kPropPrpTeaming, rec.data(), static_cast<uint32_t>(rec.size()),
                           kNoReplicate, error);
}

uint32_t ConfigOpsManager::GetTeamingPolicy(const std::string& dvsId, std::vector<std::string>& active,
                                            std::vector<std::string>& standby, uint32_t& teamingType) {
    if (table.GlobalPropGet == nullptr) {
        LogNotBound("44301");
        return kConfigOpsNotBound;
    }
    DvsBuffer buf;
    uint32_t len = 0;
    const uint32_t status = table.GlobalPropGet(dvsId.c_str(), kPropTeaming, buf.out(), &len);
    if (status != kDvsStatusOk || buf.get() == nullptr) {
        LogError("44301", "Failed to get teaming for dvs [%s]: %s", dvsId, DvsStatusToHex(status));
        return status;
    }
    if (!ParseVSTeamPolicy(buf.get(), len, active, standby, teamingType)) {
        LogError("44301", "Failed to get teaming for dvs [%s]: %s: invalid size.", dvsId, "16");
        return kLacpInvalidSize;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("Fetched %lu active & %lu standby uplinks for teaming type %u of dvs %s",
             static_cast<unsigned long>(active.size()), static_cast<unsigned long>(standby.size()),
             teamingType, dvsId.c_str());
    return 0;
}

uint32_t ConfigOpsManager::GetLacpPolicy(const std::string& dvsId, std::vector<std::string>& names) {
    if (table.GlobalPropGet == nullptr) {
        LogNotBound("44301");
        return kConfigOpsNotBound;
    }
    DvsBuffer buf;
    uint32_t len = 0;
    const uint32_t status = table.GlobalPropGet(dvsId.c_str(), kPropLacp, buf.out(), &len);
    if (status == kDvsStatusNotFound) {
        ZEM_LOG(LOG_LEVEL_WARNING, kZemaComp).put("Lacp policy for dvs [%s] is not found.", dvsId.c_str());
        return status;
    }
    if (status != kDvsStatusOk) {
        LogError("44301", "Failed to get lacp policy for dvs [%s]: %s.", dvsId, DvsStatusToHex(status));
        return status;
    }
    if (!ParseLacpNames(buf.get(), len, names)) {
        LogError("44301", "Failed to get lacp policy for dvs [%s]: %s: invalid size.", dvsId, "16");
        return kLacpInvalidSize;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("Successfully fetched %lu LACP names on dvs %s", static_cast<unsigned long>(names.size()),
             dvsId.c_str());
    return 0;
}

int ConfigOpsManager::SetHostProperty(const std::string& dvsId, const std::string& propName, const void* data,
                                      uint32_t len, uint32_t noReplicateFlag, std::string& error) {
    if (table.HostPropSet == nullptr) {
        LogNotBound("44205");
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[ConfigOp] Setting host property [%s] on dvs [%s]", propName.c_str(), dvsId.c_str());
    const uint32_t status = table.HostPropSet(dvsId.c_str(), propName.c_str(), data, len, noReplicateFlag);
    if (status != kDvsStatusOk) {
        error = DvsStatusToHex(status);
        LogError("44205",
                 "[ConfigOp] Set host member property [%s] on dvs [%s] operation failed, error code [%s]",
                 propName, dvsId, error);
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[ConfigOp] Successfully updated dvs [%s] with property [%s]", dvsId.c_str(), propName.c_str());
    return 0;
}

int ConfigOpsManager::ClearHostProperty(const std::string& dvsId, const std::string& propName) {
    return ClearProperty(table.HostPropClear, "HostPropClear", dvsId, propName);
}

int ConfigOpsManager::ClearGlobalProperty(const std::string& dvsId, const std::string& propName) {
    return ClearProperty(table.GlobalPropClear, "GlobalPropClear", dvsId, propName);
}

int ConfigOpsManager::GetGlobalProperty(const std::string& dvsId, const std::string& propName,
                                        DvsBuffer& buffer, uint32_t& len) {
    if (table.GlobalPropGet == nullptr) {
        LogNotBound("44301");
        return -1;
    }
    len = 0;
    const uint32_t status = table.GlobalPropGet(dvsId.c_str(), propName.c_str(), buffer.out(), &len);
    if (status != kDvsStatusOk) {
        LogError("44301", "Failed to get [%s] for dvs [%s]: %s", propName, dvsId, DvsStatusToHex(status));
        return -1;
    }
    return 0;
}

bool ConfigOpsManager::IsPrpConfigured(const std::string& dvsId) {
    DvsBuffer buf;
    uint32_t len = 0;
    return GetGlobalProperty(dvsId, kPropPrpConfig, buf, len) == 0 && buf.get() != nullptr;
}

uint32_t ConfigOpsManager::ClearTeamingPolicy(const std::string& dvsId, std::string& error) {
    if (table.GlobalPropClear == nullptr) {
        LogNotBound("44302");
        return kConfigOpsNotBound;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("Invoking GlobalPropClear with dvsId %s, to clear teaming", dvsId.c_str());
    const bool prp = IsPrpConfigured(dvsId);
    if (prp) {
        HelperCall(kHelperPrpTeamingClear, dvsId);
        ClearHostProperty(dvsId, kPropPrpTeaming);
    }
    const uint32_t status = table.GlobalPropClear(dvsId.c_str(), kPropTeaming);
    if (status != kDvsStatusOk) {
        error = DvsStatusToHex(status);
        LogError("44302", "Failed to clear teaming on dvs [%s]: error [%s]", dvsId, error);
        return status;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Successfully cleared teaming on switch [%s]", dvsId.c_str());
    const uint32_t named = ClearNamedTeamingPolicy(dvsId, error);
    if (prp) HelperCall(kHelperPrpDisable, dvsId);
    return named;
}

int ConfigOpsManager::ClearRtVswitchConfig(const std::string& dvsId) {
    if (table.GlobalPropClear == nullptr || table.HostPropClear == nullptr) {
        LogNotBound("44302");
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("Invoking propClear with dvsId %s, to clear vswitch-RT", dvsId.c_str());
    ClearGlobalProperty(dvsId, kPropPrpConfig);
    for (const char* prop : {kPropPrpTunables, kPropUserMcast, kPropRTvswitch, kPropLatency}) {
        ClearHostProperty(dvsId, prop);
    }
    return 0;
}

int ConfigOpsManager::ApplyPrpAndRtVswitchConfig(const std::string& dvsId, const sw::FascRTConfigMsg& config,
                                                 std::string& error) {
    bool anyEnabled = false;
    if (config.has_prp() && config.prp().enable()) {
        anyEnabled = true;
        if (IsPrpConfigured(dvsId)) {
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("PRP already configured on the Switch [%s]. Updating...", dvsId.c_str());
        } else {
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("Setting PRP config as 'true' on the Switch [%s]", dvsId.c_str());
            if (SetGlobalProperty(dvsId, kPropPrpConfig, "true", 5, error) != 0) {
                LogError("44205", "Failed to set prp.enable property on dvs [%s], error code [%s]", dvsId,
                         error);
                return -1;
            }
        }
        if (HelperCall(kHelperPrpTeamingSet, dvsId, error) != 0) {
            LogError("44444", "Result: %s", error);
            return -1;
        }
        const std::string tunables = BuildPrpTunables(config.prp());
        if (SetHostProperty(dvsId, kPropPrpTunables, tunables.data(), kPrpTunablesSize, kNoReplicate,
                            error) != 0) {
            LogError("44205", "Failed to set prp.tunables property on dvs [%s], error code [%s]", dvsId,
                     error);
            return -1;
        }
        if (HelperCall(kHelperPrpEnable, dvsId, error) != 0) {
            LogError("44442", "Result: %s", error);
            return -1;
        }
    } else {
        ClearGlobalProperty(dvsId, kPropPrpConfig);
        ClearHostProperty(dvsId, kPropPrpTunables);
        HelperCall(kHelperPrpTeamingClear, dvsId);
        ClearHostProperty(dvsId, kPropPrpTeaming);
        HelperCall(kHelperPrpDisable, dvsId);
    }

    if (config.has_user_mcast() && config.user_mcast().enable()) {
        anyEnabled = true;
        const uint8_t keys[kUserMcastKeysSize] = {2, 0x01, 0x0e, 0xcf, 0, 0, 0, 0x01, 0x0e, 0xcf, 0, 0, 1};
        if (SetHostProperty(dvsId, kPropUserMcast, keys, kUserMcastKeysSize, kNoReplicate, error) != 0) {
            LogError("44205", "Failed to set profinet multicast addresses on dvs [%s], error code [%s]",
                     dvsId, error);
            return -1;
        }
    } else {
        ClearHostProperty(dvsId, kPropUserMcast);
    }

    if (config.has_rt_vswitch() && config.rt_vswitch().enable()) {
        anyEnabled = true;
        const uint8_t value[5] = {0, 0, 0, 0, 1};
        if (SetHostProperty(dvsId, kPropRTvswitch, value, sizeof(value), kNoReplicate, error) != 0) {
            LogError("44205", "Failed to set strict latency on dvs [%s], error code [%s]", dvsId, error);
            return -1;
        }
    } else {
        ClearHostProperty(dvsId, kPropRTvswitch);
    }

    if (config.has_latency_measurement() && config.latency_measurement().enable()) {
        anyEnabled = true;
        const std::string value = BuildLatencyValue(config.latency_measurement());
        if (SetHostProperty(dvsId, kPropLatency, value.data(), 4, kNoReplicate, error) != 0) {
            LogError("44205", "Failed to set latency measurement on dvs [%s], error code [%s]", dvsId, error);
            return -1;
        }
    } else {
        ClearHostProperty(dvsId, kPropLatency);
    }

    if (anyEnabled) ClearHostProperty(dvsId, kPropVelquistEnabled);
    return 0;
}

bool ConfigOpsManager::SetHostSwitchAttribute(const std::string& dvsId, int32_t ecmpMode) {
    std::lock_guard<std::mutex> lock(ecmpLock);
    const bool added = ecmpModes.insert_or_assign(dvsId, ecmpMode).second;
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put(added ? "[ConfigOp] Successfully added dvs:[%s] hostswitch attribute"
                   : "[ConfigOp] Successfully updated dvs:[%s] hostswitch attribute",
             dvsId.c_str());
    return true;
}

int32_t ConfigOpsManager::GetEcmpMode(const std::string& dvsId) {
    std::lock_guard<std::mutex> lock(ecmpLock);
    auto it = ecmpModes.find(dvsId);
    if (it == ecmpModes.end()) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("[ConfigOp] Failed to find ECMP mode for dvs:[%s]", dvsId.c_str());
        return 1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[ConfigOp] Successfully returned dvs:[%s] ECMP mode [%d]", dvsId.c_str(), it->second);
    return it->second;
}

bool ConfigOpsManager::DeleteHostSwitchAttribute(const std::string& dvsId) {
    std::lock_guard<std::mutex> lock(ecmpLock);
    if (ecmpModes.erase(dvsId) == 0) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("[ConfigOp] Unable to find dvs:[%s] hostswitch attribute", dvsId.c_str());
        return false;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[ConfigOp] Successfully deleted dvs:[%s] hostswitch attribute", dvsId.c_str());
    return true;
}

}  // namespace zem::zema
