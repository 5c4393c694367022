#include "app/ctxteng/ctxt_eng.h"

#include <atomic>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdio>
#include <cstring>
#include <exception>

#include "app/ctxteng/ctxt_core_slots.h"
#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/ctxt_start_signal.h"
#include "framework/logger.h"

namespace pt = boost::property_tree;

CtxtClientParamBlock& CtxtClientParam() {
    static CtxtClientParamBlock block;
    return block;
}

CtxtEngSettings& CtxtSettings() {
    static CtxtEngSettings settings;
    return settings;
}

namespace Ctxt {
CtxtCoreSlots& CoreSlots() {
    static CtxtCoreSlots slots;
    return slots;
}
}  // namespace Ctxt

namespace {

constexpr const char* kComp = "ctxteng";
constexpr const char* kIdsComp = "idsevt";

// The core's slots are empty while the core is not part of the build: said once.
void LogNoCoreOnce() {
    static std::atomic<bool> logged{false};
    if (logged.exchange(true)) return;
    ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("CtxtEng: context core is not part of this build");
}

// Copies `value` into a buffer of `size` bytes. False (nothing written) when it does not fit.
template <size_t N>
bool CopySetting(const std::string& key, const std::string& value, char (&buffer)[N]) {
    if (value.size() >= N) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1")
            .put("CtxtEng: Value of %s is longer than %zu characters", key.c_str(), N - 1);
        return false;
    }
    memcpy(buffer, value.c_str(), value.size() + 1);
    return true;
}

// One IDS key: a number (`number` set) or a path (`text` set).
struct IdsKey {
    const char* key;
    int32_t CtxtIdsConfig::*number;
    std::string CtxtIdsConfig::*text;
    bool required;
    const char* warning;  // logged with the default when the value is replaced
};

// In file order, which is also the order of the warning lines.
const IdsKey kIdsKeys[] = {
    {"criticalQSize", &CtxtIdsConfig::criticalQSize, nullptr, true,
     "Critical queue size must be greater than 0, using default of %d"},
    {"nonCriticalQSize", &CtxtIdsConfig::nonCriticalQSize, nullptr, true,
     "Non critical queue size must be greater than 0, using default of %d"},
    {"kafkaQSize", &CtxtIdsConfig::kafkaQSize, nullptr, true,
     "Kafka queue size must be greater than 0, using default of %d"},
    {"extLogQSize", &CtxtIdsConfig::extLogQSize, nullptr, true,
     "External logging  queue size must be greater than 0, using default of %d"},
    {"criticalPcapQSize", &CtxtIdsConfig::criticalPcapQSize, nullptr, false,
     "Critical pcap queue size must be greater than 0, using default of %d"},
    {"nonCriticalPcapQSize", &CtxtIdsConfig::nonCriticalPcapQSize, nullptr, false,
     "Non critical pcap queue size must be greater than 0, using default of %d"},
    {"pcapKafkaQSize", &CtxtIdsConfig::pcapKafkaQSize, nullptr, false,
     "Kafka pcap queue size must be greater than 0, using default of %d"},
    {"criticalSendFreqS", &CtxtIdsConfig::criticalSendFreqS, nullptr, true,
     "Critical queue send frequency must be greater than 0, using default of %d"},
    {"nonCriticalSendFreqS", &CtxtIdsConfig::nonCriticalSendFreqS, nullptr, true,
     "Non critical queue send frequency must be greater than 0, using default of %d"},
    {"criticalSendPcapFreqS", &CtxtIdsConfig::criticalSendPcapFreqS, nullptr, false,
     "pcap critical sending frequency must be greater than 0, using default of %d"},
    {"nonCriticalSendPcapFreqS", &CtxtIdsConfig::nonCriticalSendPcapFreqS, nullptr, false,
     "pcap sending frequency must be greater than 0, using default of %d"},
    {"maxPcapsPerProto", &CtxtIdsConfig::maxPcapsPerProto, nullptr, false,
     "pcap per proto must be greater than 0, using default of %d"},
    {"pcapDirPath", nullptr, &CtxtIdsConfig::pcapDirPath, false,
     "IDS engine pcap directory must be provided, using default path %s"},
    {"sendKafkaFreqS", &CtxtIdsConfig::sendKafkaFreqS, nullptr, true,
     "Kafka queue send frequency must be greater than 0, using default of %d"},
    {"sendPcapKafkaFreqS", &CtxtIdsConfig::sendPcapKafkaFreqS, nullptr, true,
     "Pcap kafka queue send frequency must be greater than 0, using default of %d"},
    {"extLogSendFreqS", &CtxtIdsConfig::extLogSendFreqS, nullptr, true,
     "External log queue send frequency must be greater than 0, using default of %d"},
    {"pcapCleanFreq", &CtxtIdsConfig::pcapCleanFreq, nullptr, true,
     "Pcap stale file cleanup frequency must be greater than 0, using default of %d"},
    {"idsCriticalSeverity", &CtxtIdsConfig::idsCriticalSeverity, nullptr, true,
     "Ids critical severity must be greater than 0, using default of %d"},
    {"idsSocketName", nullptr, &CtxtIdsConfig::idsSocketName, true,
     "IDS engine socket name must be provided, using default path %s"},
    {"idsSocketRecvLen", &CtxtIdsConfig::idsSocketRecvLen, nullptr, true,
     "Ids engine socket receive len must be greater than 0, using default of %d"},
    {"extLogSocketName", nullptr, &CtxtIdsConfig::extLogSocketName, true,
     "IDS engine external socket name must be provided, using default path %s"},
    {"rateLimitThresholdCrit", &CtxtIdsConfig::rateLimitThresholdCrit, nullptr, false,
     "Threshold for rate limiting critical events must be greater than 0, using default of %d"},
    {"rateLimitThresholdNonCrit", &CtxtIdsConfig::rateLimitThresholdNonCrit, nullptr, false,
     "Threshold for rate limiting non-critical events must be greater than 0, using default of %d"},
    {"rateLimitExpirationSecs", &CtxtIdsConfig::rateLimitExpirationSecs, nullptr, false,
     "Expiration time of rate limiting slots must be greater than 0, using default of %d"},
};

}  // namespace

const std::string& CtxtEng::ConfigPath() {
    static const std::string path = std::string(kConfigDir) + kConfigBase + kConfigExt;
    return path;
}

CtxtEng::CtxtEng(zem::AgentContext* context, boost::shared_ptr<zem::tarndb::TarnDbClient> db,
                 boost::shared_ptr<zem::olk::OLKService> profiles, std::string configPath)
    : context_(context),
      db_(std::move(db)),
      profiles_(std::move(profiles)),
      configPath_(std::move(configPath)) {}

void CtxtEng::PrintUsage() {
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:CTX1")
        .put(
            "CtxtEng: Usage: Put configuration in zem-ctxteng.xml. At least one client and listen port needs "
            "to be "
            "specified.");
}

void CtxtEng::LoadIdsConfig() {
    CtxtIdsConfig& ids = CtxtClientParam().ids;
    const CtxtIdsConfig defaults;
    for (const IdsKey& k : kIdsKeys) {
        const std::string path = std::string("IdsConfig.") + k.key;
        boost::optional<pt::ptree&> child = engineTree_.get_child_optional(path);
        if (!child && !k.required) continue;
        if (k.number) {
            ids.*k.number = k.required ? engineTree_.get<int32_t>(path) : child->get_value<int32_t>();
        } else {
            ids.*k.text = k.required ? engineTree_.get<std::string>(path) : child->get_value<std::string>();
        }
    }
    ids.kafkaPlaintextLoopback = engineTree_.get<bool>("IdsConfig.kafkaPlaintextLoopback", false);
    if (ids.kafkaPlaintextLoopback) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kIdsComp)
            .put(
                "IdsConfig.kafkaPlaintextLoopback is on: Kafka brokers on loopback addresses are spoken to "
                "without TLS");
    }
    // An event queue holds at most kMaxIdsEventQueueSize entries: a larger size would keep the
    // IDS event engine from being made, and every alert would be lost.
    for (int32_t CtxtIdsConfig::*size : {&CtxtIdsConfig::criticalQSize, &CtxtIdsConfig::nonCriticalQSize,
                                         &CtxtIdsConfig::kafkaQSize, &CtxtIdsConfig::extLogQSize}) {
        if (ids.*size <= kMaxIdsEventQueueSize) continue;
        const char* key = "";
        for (const IdsKey& k : kIdsKeys) {
            if (k.number == size) key = k.key;
        }
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kIdsComp)
            .put("IdsConfig.%s %d is more than a queue holds (%d), using default of %d", key, ids.*size,
                 kMaxIdsEventQueueSize, defaults.*size);
        ids.*size = defaults.*size;
    }
    for (const IdsKey& k : kIdsKeys) {
        if (k.number && ids.*k.number <= 0) {
            ids.*k.number = defaults.*k.number;
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kIdsComp).put(k.warning, ids.*k.number);
        } else if (k.text && (ids.*k.text).empty()) {
            ids.*k.text = defaults.*k.text;
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kIdsComp).put(k.warning, (ids.*k.text).c_str());
        }
    }
}

int CtxtEng::LoadConfig(const std::string& path) {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("CtxtEng: Try loading config file: %s", path.c_str());
    CtxtEngSettings& settings = CtxtSettings();
    settings = CtxtEngSettings();
    CtxtClientParamBlock& param = CtxtClientParam();
    param = CtxtClientParamBlock();
    try {
        fileTree_.clear();
        pt::read_xml(path, fileTree_, pt::xml_parser::trim_whitespace | pt::xml_parser::no_comments);
        engineTree_ = fileTree_.get_child("config.ctxteng");
    } catch (const std::exception&) {
        return -1;
    }

    if (!CopySetting("metrics.numWorkerThreads", engineTree_.get<std::string>("metrics.numWorkerThreads"),
                     settings.numWorkerThreads) ||
        settings.numWorkerThreads[0] == '\0') {
        PrintUsage();
        return -1;
    }
    if (!CopySetting("metrics.maxEventsPerVm", engineTree_.get<std::string>("metrics.maxEventsPerVm"),
                     settings.maxEventsPerVm) ||
        settings.maxEventsPerVm[0] == '\0') {
        PrintUsage();
        return -1;
    }

    param.UserMetadataCacheSize = engineTree_.get<uint32_t>("CoreConfig.UserMetadataCacheSize");
    param.EnableProcessHash = engineTree_.get<bool>("CoreConfig.EnableProcessHash");
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("CtxtEng: EnableProcessHash: %s", param.EnableProcessHash ? "true" : "false");
    param.UseOldProcessHashMethod = engineTree_.get<bool>("CoreConfig.UseOldProcessHashMethod");
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("CtxtEng: useOldProcessHashMethod: %s", param.UseOldProcessHashMethod ? "true" : "false");

    if (engineTree_.get<bool>("clients.sampleClient")) settings.clientBitmap |= 1;

    if (engineTree_.get<bool>("clients.IdfwClient")) {
        settings.clientBitmap |= 2;
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtEng: IDFW client is enabled");
        param.CacheLimit = engineTree_.get<uint32_t>("IdfwConfig.CacheLimit");
        param.TimerInterval = engineTree_.get<uint32_t>("IdfwConfig.TimerInterval");
        param.AckTimeout = engineTree_.get<uint32_t>("IdfwConfig.AckTimeout");
        param.CacheThreshold = static_cast<uint8_t>(engineTree_.get<int>("IdfwConfig.CacheThreshold") & 0xff);
        param.MaxBackoffCounter = engineTree_.get<uint32_t>("IdfwConfig.MaxBackoffCounter");
        // A zero interval ends the router's every wait at once (its thread spins while the cache
        // is empty) and a zero limit drops every record: both take their defaults.
        const CtxtClientParamBlock defaults;
        if (param.CacheLimit == 0) {
            param.CacheLimit = defaults.CacheLimit;
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                .put("CtxtEng: IdfwConfig.CacheLimit must be greater than 0, using default of %u",
                     param.CacheLimit);
        }
        if (param.TimerInterval == 0) {
            param.TimerInterval = defaults.TimerInterval;
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                .put("CtxtEng: IdfwConfig.TimerInterval must be greater than 0, using default of %u",
                     param.TimerInterval);
        }
        if (auto sids = engineTree_.get_child_optional("IdfwConfig.WellKnownSids")) {
            for (const auto& child : *sids) {
                if (child.first == "<xmlattr>") continue;
                param.WellKnownSids.push_back(child.second.data());
            }
        }
    } else {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtEng: IDFW client is disabled");
    }

    if (engineTree_.get<bool>("clients.IdsClient")) {
        settings.clientBitmap |= 4;
        LoadIdsConfig();
        param.agentContext = context_;
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtEng: IDS client is enabled");
    } else {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtEng: IDS client is disabled");
    }

    if (engineTree_.get<bool>("clients.QueltClient")) {
        settings.clientBitmap |= 8;
        param.NetworkEventQueueSize = engineTree_.get<uint32_t>("KiralConfig.NetworkEventQueueSize");
        param.VmEventQueueSize = engineTree_.get<uint32_t>("KiralConfig.VmEventQueueSize");
        param.UserEventQueueSize = engineTree_.get<uint32_t>("KiralConfig.UserEventQueueSize");
        param.kiralKafkaPlaintextLoopback =
            engineTree_.get<bool>("KiralConfig.kafkaPlaintextLoopback", false);
        if (param.kiralKafkaPlaintextLoopback) {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                .put(
                    "KiralConfig.kafkaPlaintextLoopback is on: the guest-context producer speaks to Kafka "
                    "brokers on loopback addresses without TLS");
        }
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("CtxtEng: QUELT client enabled, conn queue size: %d, vm queue size: %d, user queue size: %d",
                 static_cast<int>(param.NetworkEventQueueSize), static_cast<int>(param.VmEventQueueSize),
                 static_cast<int>(param.UserEventQueueSize));
    } else {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtEng: QUELT client is disabled\n");
    }

    if (settings.clientBitmap == 0) {
        fputs("No client enabled\n", stderr);
        PrintUsage();
        return -1;
    }
    const std::string port = engineTree_.get<std::string>("metrics.listenPort");
    if (port.empty()) {
        fputs("Missing port\n", stderr);
        PrintUsage();
        return -1;
    }
    if (!CopySetting("metrics.listenPort", port, settings.listenPort)) {
        PrintUsage();
        return -1;
    }
    return 0;
}

int CtxtEng::Start() {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtEng: Starting Context Engine");
    Ctxt::CtxtStartSignal& signal = Ctxt::CtxtStartSignal::Instance();
    signal.Reset();
    int loaded = -1;
    try {
        loaded = LoadConfig(configPath_);
    } catch (const std::exception& e) {
        // An absent or unconvertible required key: the file is not usable.
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX2").put("CtxtEng: %s", e.what());
        loaded = -1;
    }
    if (loaded != 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX2")
            .put("CtxtEng: Failed to load config file %s", configPath_.c_str());
        signal.NotifyFailed();
        return -1;
    }

    CtxtEngSettings& settings = CtxtSettings();
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtEng: Configuration:");
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("\tListen port: %s", settings.listenPort);
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("\tnumWorkerThreads: %s", settings.numWorkerThreads);
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("\tmaxEventsPerVm: %s", settings.maxEventsPerVm);
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("\tclients: %u", settings.clientBitmap);

    try {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("CtxtEng: Initializing Context core client bmap :: %x ", settings.clientBitmap);
        auto& slot = Ctxt::CoreSlots().initialize;
        if (slot) {
            slot(settings.listenPort, settings.numWorkerThreads, settings.maxEventsPerVm,
                 settings.clientBitmap, CtxtClientParam(), context_, db_, profiles_);
        } else {
            LogNoCoreOnce();
            signal.NotifyFailed();
        }
    } catch (const Ctxt::CtxtInvalidParameterError& e) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX3")
            .put("CtxtEng: Critical exception, %s", e.what());
    } catch (const Ctxt::CtxtException& e) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX3")
            .put("CtxtEng: Crtical exception, %s", e.what());
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX3")
            .put("CtxtEng: Crtical exception : %s", e.what());
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX3")
            .put("CtxtEng: Unhandled critical exception during init");
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtEng: Waiting for events from guest agents...");
    return 0;
}

void CtxtEng::WaitForStart() {
    Ctxt::CtxtStartSignal::Instance().Wait();
}

bool CtxtEng::WaitForStart(const std::function<bool(const std::function<bool()>&)>& waitUntil) {
    Ctxt::CtxtStartSignal& signal = Ctxt::CtxtStartSignal::Instance();
    waitUntil([&signal] { return signal.Done(); });
    bool started = false;
    signal.Done(&started);
    return started;
}

void CtxtEng::Stop() {
    auto& slot = Ctxt::CoreSlots().shutdown;
    if (slot) {
        slot(CtxtSettings().clientBitmap);
    } else {
        LogNoCoreOnce();
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtEng: Exiting Context Engine");
}
