#include "app/zema/common/options.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "app/zema/common/util.h"
#include "framework/logger.h"

namespace zem::zema {

namespace {

using boost::property_tree::ptree;
using D = ZemaOptionsData;

constexpr const char* kComp = "zema";
constexpr const char* kParse = "ParseOptionsInternal";
constexpr int32_t kMinVifOperationTimeout = 25;
constexpr int32_t kNewHostVifOperationTimeout = 55;

// The value node of a dotted key, or null when the key is absent or names an object or array.
const ptree* ValueNode(const ptree& tree, const char* key) {
    boost::optional<const ptree&> node = tree.get_child_optional(key);
    if (!node || !node->empty()) return nullptr;
    return &*node;
}

// A JSON number, or a text that reads wholly as a decimal integer (blanks around allowed).
int32_t ReadInt(const ptree& tree, const char* key, int32_t fallback) {
    const ptree* node = ValueNode(tree, key);
    if (node == nullptr) return fallback;
    const std::string& text = node->data();
    size_t begin = text.find_first_not_of(" \t");
    size_t end = text.find_last_not_of(" \t");
    if (begin == std::string::npos) return fallback;
    const char* first = text.data() + begin;
    const char* last = text.data() + end + 1;
    if (*first == '+') ++first;
    int64_t value = 0;
    std::from_chars_result rc = std::from_chars(first, last, value);
    if (rc.ec != std::errc() || rc.ptr != last || value < INT32_MIN || value > INT32_MAX) return fallback;
    return static_cast<int32_t>(value);
}

bool ReadBool(const ptree& tree, const char* key, bool fallback) {
    const ptree* node = ValueNode(tree, key);
    if (node == nullptr) return fallback;
    const std::string& text = node->data();
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
    return fallback;
}

std::string ReadText(const ptree& tree, const char* key, const std::string& fallback) {
    const ptree* node = ValueNode(tree, key);
    return node != nullptr ? node->data() : fallback;
}

enum class Kind {
    kInt,
    kBool,
    kText,
    kVifTimeout,  // an int whose default depends on the host (GetVifOperationTimeout)
    kUnsetText,   // absent or "unset" keeps the field
    kUnsetBool,   // absent or "unset" keeps the field; otherwise true only for "true"
};

// One key of the file: where it goes, its default, and what is logged or checked once it is
// read (false from `after` fails the parse).
struct OptionKey {
    const char* key;
    Kind kind;
    int32_t intDefault;
    bool boolDefault;
    const char* textDefault;
    int32_t& (*intField)(D&);
    bool& (*boolField)(D&);
    std::string& (*textField)(D&);
    bool (*after)(const D&, const ptree&);
};

#define ZEMA_INT_KEY(key, def, member, after)                                                               \
    {                                                                                                       \
        key, Kind::kInt, def, false, "", [](D& d) -> int32_t& { return d.member; }, nullptr, nullptr, after \
    }
#define ZEMA_BOOL_KEY(key, def, member, after)                                                        \
    {                                                                                                 \
        key, Kind::kBool, 0, def, "", nullptr, [](D& d) -> bool& { return d.member; }, nullptr, after \
    }
#define ZEMA_TEXT_KEY(key, def, member, after)                                                            \
    {                                                                                                     \
        key, Kind::kText, 0, false, def, nullptr, nullptr, [](D& d) -> std::string& { return d.member; }, \
            after                                                                                         \
    }

// Whether an "unset"-able key is set in the file.
bool IsSet(const ptree& tree, const char* key) {
    return ReadText(tree, key, "unset") != "unset";
}

// The keys in the order they are read.
const OptionKey kKeys[] = {
    ZEMA_INT_KEY("hostConfig.HostConfigReplyTimeout", 20, zema.hostConfigReplyTimeout,
                 [](const D& d, const ptree&) {
                     ZEM_LOG(LOG_LEVEL_INFO, kComp)
                         .put("[%s] hostConfigReplyTimeout = [%d] sec", kParse,
                              d.zema.hostConfigReplyTimeout);
                     return true;
                 }),
    ZEMA_TEXT_KEY("hostConfig.brakTypesToCheckOnRemovingPnic", "management",
                  zema.brakTypesToCheckOnRemovingPnic,
                  [](const D& d, const ptree&) {
                      ZEM_LOG(LOG_LEVEL_INFO, kComp)
                          .put("[%s] brakTypesToCheckOnRemovingPnic = %s", kParse,
                               d.zema.brakTypesToCheckOnRemovingPnic.c_str());
                      return true;
                  }),
    ZEMA_INT_KEY("hostConfig.dvsReadyPollTimeout", 90, zema.dvsReadyPollTimeout,
                 [](const D& d, const ptree&) {
                     ZEM_LOG(LOG_LEVEL_INFO, kComp)
                         .put("[%s] dvsReadyPollTimeout = [%d] sec", kParse, d.zema.dvsReadyPollTimeout);
                     return true;
                 }),
    ZEMA_INT_KEY("hostConfig.daxoHotSwapInitDelay", 5, zema.daxoHotSwapInitDelay,
                 [](const D& d, const ptree&) {
                     ZEM_LOG(LOG_LEVEL_INFO, kComp)
                         .put("[%s] daxoHotSwapInitDelay = [%d] sec", kParse, d.zema.daxoHotSwapInitDelay);
                     return true;
                 }),
    ZEMA_INT_KEY("hostConfig.daxoHotSwapRetryInterval", 30, zema.daxoHotSwapRetryInterval,
                 [](const D& d, const ptree&) {
                     ZEM_LOG(LOG_LEVEL_INFO, kComp)
                         .put("[%s] daxoHotSwapRetryInterval = [%d] sec", kParse,
                              d.zema.daxoHotSwapRetryInterval);
                     return true;
                 }),
    ZEMA_INT_KEY("zema.HealthUpdateRetryCount", 5, zema.healthUpdateRetryCount,
                 [](const D& d, const ptree&) {
                     ZEM_LOG(LOG_LEVEL_INFO, kComp)
                         .put("[%s] zemaHealthUpdateRetryCount = [%d]", kParse,
                              d.zema.healthUpdateRetryCount);
                     return true;
                 }),
    ZEMA_INT_KEY("vtepDhcpIpTimeoutConfig.vtepDhcpIpFetchingTimeout", 8, zema.vtepDhcpIpFetchingTimeout,
                 [](const D& d, const ptree&) {
                     ZEM_LOG(LOG_LEVEL_INFO, kComp)
                         .put("[%s] vtepDhcpIpFetchingTimeout = [%d] sec", kParse,
                              d.zema.vtepDhcpIpFetchingTimeout);
                     return true;
                 }),
    ZEMA_INT_KEY("hostConfig.snicHostConfigReplyTimeout", 120, zema.snicHostConfigReplyTimeout,
                 [](const D& d, const ptree&) {
                     ZEM_LOG(LOG_LEVEL_INFO, kComp)
                         .put("[%s] snicHostConfigReplyTimeout = [%d] sec", kParse,
                              d.zema.snicHostConfigReplyTimeout);
                     return true;
                 }),
    ZEMA_INT_KEY("vtepOperations.snicVtepOperationsRpcTimeout", 120, zema.snicVtepOperationsRpcTimeout,
                 [](const D& d, const ptree&) {
                     ZEM_LOG(LOG_LEVEL_INFO, kComp)
                         .put("[%s] snicVtepOperationsRpcTimeout = [%d] sec", kParse,
                              d.zema.snicVtepOperationsRpcTimeout);
                     return true;
                 }),
    ZEMA_TEXT_KEY("hostConfig.hostSwitchModeStandardRealization", "auto",
                  zema.hostSwitchModeStandardRealization,
                  [](const D& d, const ptree&) {
                      ZEM_LOG(LOG_LEVEL_INFO, kComp)
                          .put("[%s] hostSwitchModeStandardRealization = [%s] sec", kParse,
                               d.zema.hostSwitchModeStandardRealization.c_str());
                      return true;
                  }),
    ZEMA_INT_KEY("highPerformanceProfile.retryIntervalSec", 60, zema.hppRetryIntervalSec,
                 [](const D& d, const ptree&) {
                     ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                         .put("[%s] high performance profile retry interval set to [%d] sec", kParse,
                              d.zema.hppRetryIntervalSec);
                     return true;
                 }),
    ZEMA_INT_KEY("zema.IfupTimeoutInSec", 60, zema.ifupTimeoutInSec, nullptr),
    ZEMA_BOOL_KEY("zema.runAsRoot", false, zema.runAsRoot, nullptr),
    ZEMA_TEXT_KEY("zema.group", "cfgagent", zema.group, nullptr),
    ZEMA_BOOL_KEY("zema.controller-info", false, zema.controllerInfo, nullptr),
    ZEMA_BOOL_KEY("zema.preCheckHealth", true, zema.preCheckHealth,
                  [](const D& d, const ptree&) {
                      ZEM_LOG(LOG_LEVEL_INFO, kComp)
                          .put("[%s] zemaIfupTimeoutInSec = [%d]", kParse, d.zema.ifupTimeoutInSec);
                      return true;
                  }),
    {"mp.vifOperationTimeout", Kind::kVifTimeout, 0, false, "",
     [](D& d) -> int32_t& { return d.zema.vifOperationTimeout; }, nullptr, nullptr,
     [](const D& d, const ptree&) {
         ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] vifTimeout = [%d] sec", kParse, d.zema.vifOperationTimeout);
         return true;
     }},
    ZEMA_INT_KEY("mp.lsAckBatchInterval", 0, zema.lsAckBatchInterval, nullptr),
    ZEMA_INT_KEY("mp.lsIncomingWaitInBatch", 0, zema.lsIncomingWaitInBatch,
                 [](const D& d, const ptree&) {
                     ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                         .put("[%s] lsAckBatchInterval = [%d] sec, lsIncomingWaitInBatch = [%d] sec", kParse,
                              d.zema.lsAckBatchInterval, d.zema.lsIncomingWaitInBatch);
                     if (d.zema.lsIncomingWaitInBatch <= d.zema.lsAckBatchInterval) return true;
                     ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                         .tag(Logger::ErrorCodeTag("41013").c_str())
                         .put("[%s] lsIncomingWaitInBatch(%d) cannot be greater than lsAckBatchInterval(%d)",
                              kParse, d.zema.lsIncomingWaitInBatch, d.zema.lsAckBatchInterval);
                     return false;
                 }),
    ZEMA_INT_KEY("mp.lsMsgBatchInterval", 60, zema.lsMsgBatchInterval, nullptr),
    ZEMA_INT_KEY(
        "mp.lsMsgIncomingWaitInBatch", 5, zema.lsMsgIncomingWaitInBatch,
        [](const D& d, const ptree&) {
            ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                .put("[%s] lsMsgBatchInterval = [%d] sec, lsMsgIncomingWaitInBatch = [%d] sec", kParse,
                     d.zema.lsMsgBatchInterval, d.zema.lsMsgIncomingWaitInBatch);
            if (d.zema.lsMsgIncomingWaitInBatch <= d.zema.lsMsgBatchInterval) return true;
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag(Logger::ErrorCodeTag("41014").c_str())
                .put("[%s] lsMsgIncomingWaitInBatch(%d) cannot be greater than lsMsgBatchInterval(%d)",
                     kParse, d.zema.lsMsgIncomingWaitInBatch, d.zema.lsMsgBatchInterval);
            return false;
        }),
    ZEMA_INT_KEY("mp.lsDbRetryInterval", 30, zema.lsDbRetryInterval,
                 [](const D& d, const ptree&) {
                     ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                         .put("[%s] _lsDbRetryInterval = [%d] sec", kParse, d.zema.lsDbRetryInterval);
                     return true;
                 }),
    ZEMA_INT_KEY("resync.intervalInSec", 3600, zema.resyncIntervalInSec,
                 [](const D& d, const ptree&) {
                     ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                         .put("[%s] resync interval set to [%d] sec", kParse, d.zema.resyncIntervalInSec);
                     return true;
                 }),
    ZEMA_INT_KEY("resync.intervalInSecForFasc", 900, zema.resyncIntervalInSecForFasc,
                 [](const D& d, const ptree&) {
                     ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                         .put("[%s] resync interval for FASC is set to [%d] sec", kParse,
                              d.zema.resyncIntervalInSecForFasc);
                     return true;
                 }),
    ZEMA_BOOL_KEY("resync.disabled", false, zema.resyncDisabled,
                  [](const D& d, const ptree&) {
                      ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                          .put("[%s] resync disabled set to %s", kParse,
                               d.zema.resyncDisabled ? "true" : "false");
                      return true;
                  }),
    ZEMA_INT_KEY("resync.vmCheckFrequency", 200, zema.vmCheckFrequency,
                 [](const D& d, const ptree&) {
                     ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                         .put("[%s] resync check VMs set to [%d] iterations of resync", kParse,
                              d.zema.vmCheckFrequency);
                     return true;
                 }),
    {"zema.logLevel", Kind::kUnsetText, 0, false, "unset", nullptr, nullptr,
     [](D& d) -> std::string& { return d.lumo.logLevel; },
     [](const D& d, const ptree& tree) {
         if (IsSet(tree, "zema.logLevel")) {
             ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                 .put("[%s] zemaLumo.py log level is overrided to [%s]", kParse, d.lumo.logLevel.c_str());
         }
         return true;
     }},
    {"lumo.noVxlanStack", Kind::kUnsetBool, 0, false, "unset", nullptr,
     [](D& d) -> bool& { return d.lumo.noVxlanStack; }, nullptr,
     [](const D& d, const ptree& tree) {
         if (IsSet(tree, "lumo.noVxlanStack")) {
             ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                 .put("[%s] zemaLumo.py no-vxlan-stack is overrided to [%s]", kParse,
                      d.lumo.noVxlanStack ? "true" : "false");
         }
         return true;
     }},
    ZEMA_INT_KEY("lumo.brakPingTryTimes", 4, lumo.brakPingTryTimes,
                 [](const D& d, const ptree&) {
                     if (d.lumo.brakPingTryTimes < 1) {
                         ZEM_LOG(LOG_LEVEL_WARNING, kComp)
                             .put("[%s] BRAK-post-migration-ping is disabled because brakPingTryTimes is %d",
                                  kParse, d.lumo.brakPingTryTimes);
                     }
                     return true;
                 }),
    ZEMA_INT_KEY("lumo.opaqueNetworkApplyMax", 1000, lumo.opaqueNetworkApplyMax, nullptr),
    ZEMA_INT_KEY(
        "lumo.opaqueNetworkDeleteMax", 1000, lumo.opaqueNetworkDeleteMax,
        [](const D& d, const ptree&) {
            if (d.lumo.opaqueNetworkApplyMax >= 1 && d.lumo.opaqueNetworkDeleteMax >= 1) return true;
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag(Logger::ErrorCodeTag("41015").c_str())
                .put("[%s] opaqueNetworkApplyMax(%d) and opaqueNetworkDeleteMax(%d) cannot be less than 1",
                     kParse, d.lumo.opaqueNetworkApplyMax, d.lumo.opaqueNetworkDeleteMax);
            return false;
        }),
    ZEMA_INT_KEY("lumo.maxRetryZemaLumoReady", 60, lumo.maxRetryZemaLumoReady,
                 [](const D& d, const ptree&) {
                     ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                         .put(
                             "[%s] zemaLumo.py opaqueNetworkApplyMax=%d opaqueNetworkDeleteMax=%d "
                             "brakPingTryTimes=%d maxRetryZemaLumoReady=%d",
                             kParse, d.lumo.opaqueNetworkApplyMax, d.lumo.opaqueNetworkDeleteMax,
                             d.lumo.brakPingTryTimes, d.lumo.maxRetryZemaLumoReady);
                     return true;
                 }),
    ZEMA_TEXT_KEY("ravlinInterface.deviceName", "", ravlin.deviceName, nullptr),
    ZEMA_TEXT_KEY("ravlinInterface.ip", "", ravlin.ip, nullptr),
    ZEMA_TEXT_KEY("ravlinInterface.netmask", "", ravlin.netmask,
                  [](const D& d, const ptree&) {
                      ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                          .put("[%s] RavlinIntercace deviceName =%s ipAddress=%s netMask=%s", kParse,
                               d.ravlin.deviceName.c_str(), d.ravlin.ip.c_str(), d.ravlin.netmask.c_str());
                      return true;
                  }),
    ZEMA_TEXT_KEY("scaleSimulation.state", "", scaleSim.state, nullptr),
    ZEMA_INT_KEY("scaleSimulation.numLp", 2, scaleSim.numLp, nullptr),
    ZEMA_INT_KEY("scaleSimulation.batchSize", 18, scaleSim.batchSize, nullptr),
    ZEMA_INT_KEY("scaleSimulation.batchIntervalSec", 12, scaleSim.batchIntervalSec, nullptr),
    ZEMA_TEXT_KEY("scaleSimulation.tzUuid", "", scaleSim.tzUuid, nullptr),
    ZEMA_TEXT_KEY(
        "scaleSimulation.lsList", "", scaleSim.lsList,
        [](const D& d, const ptree&) {
            const ScaleSimOptions& s = d.scaleSim;
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put(
                    "[%s] ScaleSimulation state = %s numLp=%d batchSize=%d batchInterval=%d tzUuid=%s "
                    "lsList=%s",
                    kParse, s.state.c_str(), s.numLp, s.batchSize, s.batchIntervalSec, s.tzUuid.c_str(),
                    s.lsList.c_str());
            return true;
        }),
};

#undef ZEMA_INT_KEY
#undef ZEMA_BOOL_KEY
#undef ZEMA_TEXT_KEY

static_assert(sizeof(kKeys) / sizeof(kKeys[0]) == 41, "zema.json has 41 keys");

void Apply(const OptionKey& k, const ptree& tree, D& data) {
    switch (k.kind) {
        case Kind::kInt:
            k.intField(data) = ReadInt(tree, k.key, k.intDefault);
            break;
        case Kind::kBool:
            k.boolField(data) = ReadBool(tree, k.key, k.boolDefault);
            break;
        case Kind::kText:
            k.textField(data) = ReadText(tree, k.key, k.textDefault);
            break;
        case Kind::kVifTimeout:
            k.intField(data) = GetVifOperationTimeout(tree);
            break;
        case Kind::kUnsetText: {
            std::string text = ReadText(tree, k.key, k.textDefault);
            if (text != "unset") k.textField(data) = text;
            break;
        }
        case Kind::kUnsetBool: {
            std::string text = ReadText(tree, k.key, k.textDefault);
            if (text != "unset") k.boolField(data) = text == "true";
            break;
        }
    }
}

// Reads the file into `data`; 0, or -1 after an error line.
int ParseOptionsFile(const std::string& path, D& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open() || in.peek() == std::ifstream::traits_type::eof()) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag(Logger::ErrorCodeTag("41006").c_str())
            .put("[%s] ConfigFile [%s] is empty or does not exist", kParse, path.c_str());
        return -1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseOptionsText(text.str(), path, data);
}

}  // namespace

int CompareVersions(const std::string& a, const std::string& b) {
    auto parts = [](const std::string& text) {
        std::vector<int64_t> out;
        std::istringstream in(text);
        std::string part;
        while (std::getline(in, part, '.')) {
            int64_t value = 0;
            std::from_chars(part.data(), part.data() + part.size(), value);
            out.push_back(value);
        }
        return out;
    };
    std::vector<int64_t> pa = parts(a);
    std::vector<int64_t> pb = parts(b);
    const size_t n = std::max(pa.size(), pb.size());
    pa.resize(n, 0);
    pb.resize(n, 0);
    for (size_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    }
    return 0;
}

int32_t GetVifOperationTimeout(const ptree& tree) {
    const std::string version = GetUlvoVersion();
    const std::string banner = GetUlvoFullVersion();
    if (version.empty() || banner.empty()) return kMinVifOperationTimeout;
    const bool newHost =
        CompareVersions(version, "6.5.0") >= 0 && banner.find("6.5.0 Update 1") == std::string::npos;
    const int32_t value = ReadInt(tree, "mp.vifOperationTimeout",
                                  newHost ? kNewHostVifOperationTimeout : kMinVifOperationTimeout);
    return std::max(value, kMinVifOperationTimeout);
}

int ParseOptionsText(const std::string& text, const std::string& path, ZemaOptionsData& data) {
    ptree tree;
    try {
        std::istringstream in(text);
        boost::property_tree::read_json(in, tree);
    } catch (const boost::property_tree::ptree_error&) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag(Logger::ErrorCodeTag("41020").c_str())
            .put("[%s] Wrong json format ConfigFile [%s] ", kParse, path.c_str());
        return -1;
    }
    for (const OptionKey& key : kKeys) {
        Apply(key, tree, data);
        if (key.after != nullptr && !key.after(data, tree)) return -1;
    }
    return 0;
}

int ZemaOptionsStore::Parse(const std::string& path) {
    ZEMA_SYNCHRONIZE(reloadLock_);
    {
        // The standby starts as the live record, so that "unset" keys keep the live value.
        ZEMA_SYNCHRONIZE(optionsLock_);
        *standby_ = *active_;
    }
    if (ParseOptionsFile(path, *standby_) != 0) return -1;
    ZEMA_SYNCHRONIZE(optionsLock_);
    std::swap(active_, standby_);
    return 0;
}

std::string ZemaOptionsStore::Reload(const std::string& path) {
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("Reloading options from config file...");
    if (Parse(path) != 0) {
        const std::string failure = "Failed to reload options from config file";
        ZEM_LOG(LOG_LEVEL_INFO, kComp).put("%s", failure.c_str());
        return failure;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("Reloaded options from config file");
    return std::string();
}

ZemaOptions ZemaOptionsStore::GetZemaOptions() {
    ZEMA_SYNCHRONIZE(optionsLock_);
    return active_->zema;
}

LumoOptions ZemaOptionsStore::GetLumoOptions() {
    ZEMA_SYNCHRONIZE(optionsLock_);
    return active_->lumo;
}

RavlinInterfaceOptions ZemaOptionsStore::GetRavlinInterfaceOptions() {
    ZEMA_SYNCHRONIZE(optionsLock_);
    return active_->ravlin;
}

ScaleSimOptions ZemaOptionsStore::GetScaleSimOptions() {
    ZEMA_SYNCHRONIZE(optionsLock_);
    return active_->scaleSim;
}

ZemaOptionsData ZemaOptionsStore::GetAll() {
    ZEMA_SYNCHRONIZE(optionsLock_);
    return *active_;
}

int32_t ZemaOptionsStore::GetHealthUpdateRetryCount() {
    ZEMA_SYNCHRONIZE(optionsLock_);
    return active_->zema.healthUpdateRetryCount;
}

bool ZemaOptionsStore::IsResyncDisabled() {
    ZEMA_SYNCHRONIZE(optionsLock_);
    return active_->zema.resyncDisabled;
}

void ZemaOptionsStore::SetResyncDisabled(bool disabled) {
    ZEMA_SYNCHRONIZE(optionsLock_);
    active_->zema.resyncDisabled = disabled;
}

ZemaOptionsStore& AgentOptions() {
    static ZemaOptionsStore store;
    return store;
}

int ParseOptions(const std::string& path) {
    return AgentOptions().Parse(path);
}

std::string ReloadOptions(const std::string& path) {
    return AgentOptions().Reload(path);
}

ZemaOptions GetZemaOptions() {
    return AgentOptions().GetZemaOptions();
}

LumoOptions GetLumoOptions() {
    return AgentOptions().GetLumoOptions();
}

RavlinInterfaceOptions GetRavlinInterfaceOptions() {
    return AgentOptions().GetRavlinInterfaceOptions();
}

ScaleSimOptions GetScaleSimOptions() {
    return AgentOptions().GetScaleSimOptions();
}

int32_t GetHealthUpdateRetryCount() {
    return AgentOptions().GetHealthUpdateRetryCount();
}

bool IsResyncDisabled() {
    return AgentOptions().IsResyncDisabled();
}

void SetResyncDisabled(bool disabled) {
    AgentOptions().SetResyncDisabled(disabled);
}

namespace {

struct RunTimeFlag {
    Synchronizable lock;
    bool value = false;
};

RunTimeFlag& FascResyncFlag() {
    static RunTimeFlag flag;
    return flag;
}

RunTimeFlag& LorxDecoupledFlag() {
    static RunTimeFlag flag;
    return flag;
}

bool ReadFlag(RunTimeFlag& flag) {
    ZEMA_SYNCHRONIZE(flag.lock);
    return flag.value;
}

void WriteFlag(RunTimeFlag& flag, bool value) {
    ZEMA_SYNCHRONIZE(flag.lock);
    flag.value = value;
}

}  // namespace

bool GetUseFascResyncInterval() {
    return ReadFlag(FascResyncFlag());
}

void SetUseFascResyncInterval(bool use) {
    WriteFlag(FascResyncFlag(), use);
}

bool IsLorxStatusDecoupledFromHealth() {
    return ReadFlag(LorxDecoupledFlag());
}

void SetLorxStatusDecoupledFromHealth(bool decoupled) {
    WriteFlag(LorxDecoupledFlag(), decoupled);
}

}  // namespace zem::zema
