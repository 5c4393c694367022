#include "app/ctxteng/ids/ids_client.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ids/alarm_idps.h"
#include "app/ctxteng/ids/alarm_mgr.h"
#include "app/ctxteng/ids/ids_evt_engine.h"
#include "app/ctxteng/ids/ids_poll_alarm.h"
#include "framework/logger.h"
#include "framework/uuid.h"
#include "platform/olk/olk_service.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

namespace Ctxt {

namespace {

namespace db = tarvex::zem::tarndb;

constexpr const char* kComp = "ctxteng";
constexpr uint32_t kOpChanged = 7;
constexpr uint32_t kOpDeleted = 8;
constexpr uint32_t kFeatureIds = 4;
constexpr uint32_t kRuleTypeIds = 6;
constexpr uint32_t kSectionTypeIds = 5;
constexpr int kProfileCommonAgentHostConfig = 15;
constexpr int kProfileMetricsMux = 17;
constexpr uint64_t kIdsEventMask = 0x48;
constexpr const char* kDefaultEventTopic = "ids-data";
constexpr const char* kDefaultPcapTopic = "ids-data-pcap";

template <typename... A>
std::string Fmt(const char* fmt, A... args) {
    char buf[2048];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

void Log(int level, const std::string& text) {
    ZEM_LOG(level, kComp).put("%s", text.c_str());
}

void LogTagged(int level, const char* tag, const std::string& text) {
    ZEM_LOG(level, kComp).tag(tag).put("%s", text.c_str());
}

bool CheckType(const db::MonitorUpdateMsg& update, uint32_t expected) {
    const uint32_t got = static_cast<uint32_t>(update.object_type());
    if (got == expected) return true;
    LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX354",
              Fmt("Ids: TarnDB returned an incorrect msg type: %d, expecting %d", static_cast<int>(got),
                  static_cast<int>(expected)));
    return false;
}

// The update's object: the new value, or the old one of a deletion.
template <typename M>
bool ParseObject(const db::MonitorUpdateMsg& update, M* msg) {
    return msg->ParseFromString(update.new_value().empty() ? update.old_value() : update.new_value());
}

// The operation code; the simulated database names the operation ("put", "delete") in place of
// its message. False when neither reads.
template <typename Op>
bool ParseOp(const db::MonitorUpdateMsg& update, Op* op, uint32_t* code) {
    if (update.operation() == "put" || update.operation() == "delete") {
        *code = update.operation() == "put" ? kOpChanged : kOpDeleted;
        op->mutable_operation()->set_op_code(*code);
        return true;
    }
    if (!op->ParseFromString(update.operation())) return false;
    *code = op->operation().op_code();
    return true;
}

void ParseFailure(const char* text) {
    LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:IDSERR_FAIL_PARSE_TARNDB", text);
}

// Runs a handler's body; exceptions are logged CTX351 with the handler's texts.
template <typename F>
void Guarded(const char* withError, const char* unknown, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX351", Fmt(withError, e.what()));
    } catch (...) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX351", unknown);
    }
}

tarvex::zem::UuidMsg ToCommon(const db::UuidMsg& id) {
    tarvex::zem::UuidMsg out;
    out.set_left(id.left());
    out.set_right(id.right());
    return out;
}

}  // namespace

std::string UuidMsgToString(uint64_t high, uint64_t low) {
    return ::UUID(high, low).ToString();
}

void UuidStringToMsg(const std::string& text, uint64_t* high, uint64_t* low) {
    ::UUID uuid;
    if (!::UUID::FromString(text, &uuid)) throw std::invalid_argument("not a UUID: " + text);
    *high = uuid.High();
    *low = uuid.Low();
}

Ids& Ids::GetInstance() {
    static Ids ids;
    return ids;
}

Ids::Ids() = default;

Ids::~Ids() {
    std::lock_guard<std::mutex> guard(engineLock_);
    if (evtEngine_) evtEngine_->Stop();
    evtEngine_.reset();
    // The process is ending: the producer's final flush does not wait for its brokers.
    std::unique_lock<std::shared_mutex> kafka(kafkaLock_);
    if (kafkaClient_) kafkaClient_->CutFinalFlush();
}

bool Ids::IsRunning() const {
    if (!idsEnabled_.load()) return false;
    std::lock_guard<std::mutex> guard(engineLock_);
    return evtEngine_ && evtEngine_->Running();
}

IdsEvtEng::IdsEvtEngine* Ids::Engine() const {
    std::lock_guard<std::mutex> guard(engineLock_);
    return evtEngine_.get();
}

void Ids::Initialize(CtxtClientParamBlock& params, boost::shared_ptr<zem::tarndb::TarnDbClient>&) {
    try {
        idsEnabled_ = false;
        extLogEnabled_ = false;
        idsEventMask_ = 0;
        // The profiles may be delivered before this start (the profile service sends changes
        // only): their brokers, producer and site id are kept. A producer made before the
        // plaintext key was known is made again.
        std::shared_ptr<KiralClient::KafkaClient> old;
        {
            std::unique_lock<std::shared_mutex> kafka(kafkaLock_);
            const bool changed = kafkaConfig_.plaintextLoopback != params.ids.kafkaPlaintextLoopback;
            kafkaConfig_.plaintextLoopback = params.ids.kafkaPlaintextLoopback;
            if (kafkaClient_ && changed) old = RebuildKafkaClientLocked();
        }
        KiralClient::KafkaClient::Release(std::move(old));
        pcapPublishEnabled_ = true;
        Log(zem::LOG_LEVEL_INFO, "Ids: Start Alarm");
        StartAlarms();
        Log(zem::LOG_LEVEL_INFO, "Ids: Starting IDS event reporting");
        auto engine = std::make_unique<IdsEvtEng::IdsEvtEngine>(params.ids);
        IdsEvtEng::IdsEvtEngine* started = engine.get();
        {
            std::lock_guard<std::mutex> guard(engineLock_);
            evtEngine_ = std::move(engine);
        }
        started->Start();
        std::lock_guard<std::mutex> guard(toggleLock_);
        pcapDirPath_ = params.ids.pcapDirPath;
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX701")
            .put("Ids: Exception in IDS client initialization, behavior may be undefined %s", e.what());
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX701")
            .put("Ids: Unhandled exception in IDS client initialization, behavior may be undefined");
    }
}

void Ids::Shutdown() {
    Log(zem::LOG_LEVEL_INFO, "Ids: Shutting down IDPS alarm");
    Alarm::AlarmMgrRegistry::Remove(Alarm::kIdsFeatureId);
    Log(zem::LOG_LEVEL_INFO, "Ids: Shutting down IDS event reporting");
    std::unique_ptr<IdsEvtEng::IdsEvtEngine> engine;
    {
        std::lock_guard<std::mutex> guard(engineLock_);
        engine = std::move(evtEngine_);
    }
    if (engine) engine->Stop();
    // Producers replaced earlier may still be in their final flush (up to 10 s each). They get a
    // moment to end it; then the stop cuts it short, so this share of the take-down stays at
    // most kReleaseGrace + kReleaseCutWait whatever the brokers do.
    using KiralClient::KafkaClient;
    const bool ended =
        KafkaClient::EndReleases(KafkaClient::kReleaseGrace, KafkaClient::kReleaseCutWait, [](size_t cut) {
            const char* text = "Ids: the stop cuts short the final flush of %zu replaced kafka producer(s)";
            Log(zem::LOG_LEVEL_WARNING, Fmt(text, cut));
        });
    if (!ended) Log(zem::LOG_LEVEL_WARNING, "Ids: a replaced kafka producer is still closing");
}

void Ids::ResetForTest() {
    Shutdown();
    idsEnabled_ = false;
    extLogEnabled_ = false;
    idsEventMask_ = 0;
    pcapPublishEnabled_ = false;
    std::shared_ptr<KiralClient::KafkaClient> old;
    {
        std::unique_lock<std::shared_mutex> kafka(kafkaLock_);
        old = std::move(kafkaClient_);
        kafkaConfig_ = KiralClient::KafkaConfig();
    }
    old.reset();
    {
        std::unique_lock<std::shared_mutex> site(siteIdLock_);
        siteId_.Clear();
    }
    {
        std::lock_guard<std::mutex> guard(ruleMapLock_);
        ruleSectionMap_.clear();
        sectionTenantMap_.clear();
    }
    std::lock_guard<std::mutex> guard(toggleLock_);
    toggleUuid_.clear();
    pcapDirPath_.clear();
}

void Ids::RegisterOlkMonitor(boost::shared_ptr<zem::olk::OLKService>& profiles) {
    if (!profiles) return;
    profiles_ = profiles;
    olkRegistration_ = profiles->RegisterProfileCallback(
        [this](const std::vector<zem::olk::ProfileUpdate>& updates, bool fullSync) {
            HandleProfileUpdate(updates, fullSync);
        },
        zem::olk::ENTITY_TRANSPORT_NODE, {kProfileCommonAgentHostConfig, kProfileMetricsMux}, true);
    Log(zem::LOG_LEVEL_INFO,
        "Ids: Registered with OLK for profile: COMMON_AGENT_HOST_CONFIG,METRICS_MUX_ON_UA_PROFILE and "
        "ENTITY_TRANSPORT_NODE.");
}

void Ids::VmPowerOnEventHandler(VmData* vm) {
    if (vm == nullptr) return;
    CtxtCore::GetInstance().SetEventMaskForVm(vm->kqUuid, kClientTypeIds, idsEventMask_.load());
}

std::string Ids::GetPcapDirPath() const {
    std::lock_guard<std::mutex> guard(toggleLock_);
    return pcapDirPath_;
}

std::string Ids::ToggleUuid() const {
    std::lock_guard<std::mutex> guard(toggleLock_);
    return toggleUuid_;
}

void Ids::GetQueueStats(int32_t out[14]) const {
    std::lock_guard<std::mutex> guard(engineLock_);
    if (evtEngine_) evtEngine_->GetQueueStats(out);
}

int Ids::GetKafkaStatus() const {
    std::shared_lock<std::shared_mutex> lock(kafkaLock_);
    if (!kafkaClient_) {
        Log(zem::LOG_LEVEL_DEBUG, "Ids: kafka client doesnt exist");
        return 0;
    }
    return kafkaClient_->IsConfigured() ? 1 : 0;
}

size_t Ids::GetKafkaRecordLimit() const {
    std::shared_lock<std::shared_mutex> lock(kafkaLock_);
    return kafkaClient_ ? kafkaClient_->RecordLimit() : 0;
}

bool Ids::HasKafkaClient() const {
    std::shared_lock<std::shared_mutex> lock(kafkaLock_);
    return kafkaClient_ != nullptr;
}

KiralClient::KafkaConfig Ids::KafkaConfigCopy() const {
    std::shared_lock<std::shared_mutex> lock(kafkaLock_);
    return kafkaConfig_;
}

int Ids::SendEventToKafka(const google::protobuf::MessageLite& msg, const KiralClient::DeliveryTally& tally) {
    std::unique_lock<std::shared_mutex> lock(kafkaLock_);
    if (!kafkaClient_) {
        Log(zem::LOG_LEVEL_WARNING, "Quelt: Kafka client for ids event not configured yet, dropping msg");
        return -1;
    }
    return kafkaClient_->SendEventMsg(msg, tally) ? 0 : 1;
}

int Ids::SendPcapToKafka(const google::protobuf::MessageLite& msg, const KiralClient::DeliveryTally& tally) {
    std::unique_lock<std::shared_mutex> lock(kafkaLock_);
    if (!kafkaClient_) {
        Log(zem::LOG_LEVEL_WARNING, "Quelt: Kafka client for ids pcap not configured yet, dropping msg");
        return -1;
    }
    return kafkaClient_->SendPcapMsg(msg, tally) ? 0 : 1;
}

bool Ids::GetTnUuid(tarvex::zem::UuidMsg* out) const {
    auto proxy = zem::TnProxyClientCommon::getInstance();
    if (!proxy) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX734", "Ids: Failed to get Tn proxy client");
        return false;
    }
    try {
        const std::string text = proxy->getTnUuidStr();
        uint64_t high = 0, low = 0;
        UuidStringToMsg(text, &high, &low);
        out->set_left(high);
        out->set_right(low);
        Log(zem::LOG_LEVEL_DEBUG, Fmt("Ids: node tn uuid: %s", text.c_str()));
        return true;
    } catch (const std::exception& e) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX734",
                  Fmt("Ids: Exception retreiving tn uuid error: %s", e.what()));
        return false;
    }
}

bool Ids::GetSiteId(tarvex::zem::UuidMsg* out) const {
    std::shared_lock<std::shared_mutex> lock(siteIdLock_);
    if (siteId_.left() == 0 && siteId_.right() == 0) {
        Log(zem::LOG_LEVEL_DEBUG, "Ids: Error during retreiving site id. Getting default value 0");
        return false;
    }
    *out = siteId_;
    return true;
}

const db::TenantContextMsg* Ids::FindTenantLocked(uint32_t ruleId) const {
    auto rule = ruleSectionMap_.find(ruleId);
    if (rule == ruleSectionMap_.end()) {
        Log(zem::LOG_LEVEL_TRACE, Fmt("Ids: tenant context has no such rule ID: %u", ruleId));
        return nullptr;
    }
    auto section = sectionTenantMap_.find(rule->second);
    if (section == sectionTenantMap_.end()) {
        Log(zem::LOG_LEVEL_TRACE, "Ids: section ID not found in the rule");
        return nullptr;
    }
    return &section->second;
}

void Ids::GetTenantContext(uint32_t ruleId, tarvex::zem::TenantContextMsg* out) const {
    std::lock_guard<std::mutex> guard(ruleMapLock_);
    const db::TenantContextMsg* tenant = FindTenantLocked(ruleId);
    if (tenant == nullptr) return;
    out->set_org_id(tenant->org_id());
    out->set_project_id(tenant->project_id());
    out->set_vpc_id(tenant->vpc_id());
}

void Ids::GetTenantStr(uint32_t ruleId, std::string* out) const {
    std::lock_guard<std::mutex> guard(ruleMapLock_);
    const db::TenantContextMsg* tenant = FindTenantLocked(ruleId);
    if (tenant == nullptr) return;
    const db::TenantContextMsg& t = *tenant;
    if (t.org_id().empty()) {
        Log(zem::LOG_LEVEL_TRACE, "Ids: org details missing in tenant context");
        return;
    }
    std::string text = "[org=\"" + t.org_id() + "\"";
    if (!t.project_id().empty()) {
        text += " proj=\"" + t.project_id() + "\"";
        if (!t.vpc_id().empty()) text += " vpc=\"" + t.vpc_id() + "\"";
    }
    text += "]: ";
    *out = text;
    Log(zem::LOG_LEVEL_DEBUG, Fmt("Ids: tenant str: %s", text.c_str()));
}

int Ids::GetRuleCount() const {
    std::lock_guard<std::mutex> guard(ruleMapLock_);
    return static_cast<int>(ruleSectionMap_.size());
}

void Ids::UpdateEventMask(bool enabled) {
    const uint64_t mask = enabled ? kIdsEventMask : 0;
    idsEventMask_ = mask;
    CtxtCore::GetInstance().SetEventMaskForAllVms(kClientTypeIds, mask);
}

void Ids::ResetAllAlarms() {
    Alarm::ResetAllAlarms();
}

void Ids::StartAlarms() {
    IdsPollAlarm::IdsAlarmReporter::GetInstance().Init();
    Alarm::IdpsAlarm::IdpsInfo::GetInstance().Reset();
    KiralClient::KafkaClient::SetAlarmFunction(&Alarm::IdpsAlarm::RaiseKafkaAlarm);
    auto mgr =
        std::make_shared<Alarm::AlarmMgr<Alarm::kIdsFeatureId>>("IdpsHostAlarm", Alarm::GetEventCfgMap());
    Alarm::AlarmMgrRegistry::Add(Alarm::kIdsFeatureId, mgr);
    mgr->Start();
    Alarm::AlarmMgrRegistry::AddEntity(Alarm::kIdsFeatureId, Alarm::kNilEntity, 0);
}

// ---- Database handlers ----------------------------------------------------------------------

void Ids::HandleSecurityFeatureToggle(const db::MonitorUpdateMsg& update) {
    if (!CheckType(update, db::SECURITY_FEATURE_TOGGLE)) return;
    db::SecurityFeatureToggleMsg toggle;
    db::SecurityFeatureToggleOpMsg op;
    if (!ParseObject(update, &toggle)) toggle.Clear();
    uint32_t code = 0;
    if (!ParseOp(update, &op, &code)) op.Clear();
    Log(zem::LOG_LEVEL_DEBUG, Fmt("Ids: sec feature data - %s, op data: %s",
                                  toggle.ShortDebugString().c_str(), op.ShortDebugString().c_str()));
    const std::string uuid = UuidMsgToString(toggle.id().left(), toggle.id().right());
    bool status = false;
    {
        std::lock_guard<std::mutex> guard(toggleLock_);
        if (code == kOpDeleted) {
            if (uuid != toggleUuid_) {
                Log(zem::LOG_LEVEL_DEBUG, Fmt("Ids: Ignore ids status clear for UUID: %s, stored: %s",
                                              uuid.c_str(), toggleUuid_.c_str()));
                return;
            }
            Log(zem::LOG_LEVEL_DEBUG, Fmt("Ids: Clear ids status for UUID: %s", uuid.c_str()));
            toggleUuid_.clear();
        } else if (code == kOpChanged) {
            bool found = false;
            for (const auto& f : toggle.features()) {
                if (f.has_feature_type() && f.has_enabled() && f.feature_type() == kFeatureIds) {
                    status = f.enabled();
                    found = true;
                    break;
                }
            }
            if (found) {
                Log(zem::LOG_LEVEL_DEBUG, Fmt("Ids: Updating status to : %d, stored UUID: %s, prev: %s",
                                              status ? 1 : 0, uuid.c_str(), toggleUuid_.c_str()));
            } else {
                Log(zem::LOG_LEVEL_DEBUG, Fmt("Ids: Resetting status to false, stored UUID: %s, prev: %s",
                                              uuid.c_str(), toggleUuid_.c_str()));
            }
            toggleUuid_ = uuid;
        } else {
            LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX751",
                      "Ids: mode not set from SecurityFeatureToggleMsg, unknown OP type");
            return;
        }
    }
    if (status == idsEnabled_.load()) {
        Log(zem::LOG_LEVEL_DEBUG, "Ids: mode remains unchanged with newly parsed SecFeatureToggleMsg");
        return;
    }
    if (idsEnabled_.load() && !status) {
        Log(zem::LOG_LEVEL_INFO, "Reset all alarms. IDS was enabled now it has been disabled");
        ResetAllAlarms();
        std::unique_lock<std::shared_mutex> lock(kafkaLock_);
        // Only a producer that raised the host's Kafka alarm takes its part of it down: the
        // aggregator's producer may still be failing.
        if (kafkaClient_ && kafkaClient_->IsConfigured() && kafkaClient_->ResetAlarm()) {
            Alarm::IdpsAlarm::RaiseKafkaAlarm(kafkaConfig_.brokerList, false);
        }
    }
    idsEnabled_ = status;
    Log(zem::LOG_LEVEL_INFO, Fmt("Ids: Ids enable update detected, new config = %s, UUID: %s",
                                 status ? "enabled" : "disabled", uuid.c_str()));
    UpdateEventMask(status);
}

void Ids::HandleGlobalConfig(const db::MonitorUpdateMsg& update) {
    if (!CheckType(update, db::GLOBAL_CONFIG)) return;
    Guarded(
        "Ids: Exception in processing global config monitor updates. error: %s",
        "Ids: Unknown exception in processing common agent host config updates", [&] {
            Log(zem::LOG_LEVEL_TRACE, "Ids: Received a global config message");
            db::GlobalConfigMsg cfg;
            if (!ParseObject(update, &cfg)) {
                ParseFailure("Failed to parse Global Config message");
                return;
            }
            if (cfg.has_ids_global_config()) {
                if (!cfg.ids_global_config().has_ext_logging_enabled()) {
                    Log(zem::LOG_LEVEL_WARNING, "Ids: ids global cfg does not contain toggle info");
                    return;
                }
                extLogEnabled_ = cfg.ids_global_config().ext_logging_enabled();
                Log(zem::LOG_LEVEL_INFO,
                    Fmt("Ids: External logging switch set to: %s", extLogEnabled_.load() ? "true" : "false"));
                if (!cfg.has_ids_event_config()) return;
            } else if (!cfg.has_ids_event_config()) {
                Log(zem::LOG_LEVEL_TRACE, "Ids: ids global/event config absent from message");
                return;
            }
            const db::IdsEventConfigMsg& ev = cfg.ids_event_config();
            if (!ev.has_publish_events() && !ev.has_topic()) {
                Log(zem::LOG_LEVEL_WARNING, "Ids: ids event east-west cfg does not contain any info");
                return;
            }
            std::string dump;
            if (ev.has_publish_events())
                dump += std::string("publish ids events: ") + (ev.publish_events() ? "TRUE" : "FALSE") + " ";
            if (ev.has_topic()) dump += "data topic: " + ev.topic();
            if (!dump.empty()) Log(zem::LOG_LEVEL_INFO, Fmt("Ids::Dump Config Kafka: %s", dump.c_str()));
            ApplyEventConfig(ev);
        });
}

void Ids::ApplyEventConfig(const db::IdsEventConfigMsg& cfg) {
    if (!cfg.has_publish_events()) {
        Log(zem::LOG_LEVEL_INFO, "Ids: Trigger reset kafka topics");
        DisableKafkaTopics();
        return;
    }
    Log(zem::LOG_LEVEL_INFO,
        Fmt("Ids: Publish ids event east-west set to: %s", cfg.publish_events() ? "true" : "false"));
    if (!cfg.publish_events()) {
        Log(zem::LOG_LEVEL_INFO, "Ids: Trigger reset kafka topics");
        DisableKafkaTopics();
        return;
    }
    std::unique_lock<std::shared_mutex> lock(kafkaLock_);
    KiralClient::KafkaConfig next = kafkaConfig_;
    next.idsEventTopic = cfg.has_topic() ? cfg.topic() : kDefaultEventTopic;
    if (pcapPublishEnabled_.load()) next.idsPcapTopic = kDefaultPcapTopic;
    if (next.idsEventTopic.empty() || (pcapPublishEnabled_.load() && next.idsPcapTopic.empty())) {
        LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX354", "Ids: Empty kafka topic name. Ignore request.");
        return;
    }
    kafkaConfig_ = next;
    auto old = RebuildKafkaClientLocked();
    lock.unlock();
    KiralClient::KafkaClient::Release(std::move(old));
}

std::shared_ptr<KiralClient::KafkaClient> Ids::RebuildKafkaClientLocked() {
    KiralClient::KafkaClient::SaveBrokerCertFile(kafkaConfig_);
    // Sends hold the lock and never copy the pointer: this is the old producer's last reference.
    std::shared_ptr<KiralClient::KafkaClient> old = std::move(kafkaClient_);
    kafkaClient_ = std::make_shared<KiralClient::KafkaClient>(kafkaConfig_);
    return old;
}

void Ids::DisableKafkaTopics() {
    std::unique_lock<std::shared_mutex> lock(kafkaLock_);
    const bool pcaps = pcapPublishEnabled_.load();
    if (kafkaConfig_.idsEventTopic.empty() || (pcaps && kafkaConfig_.idsPcapTopic.empty())) {
        Log(zem::LOG_LEVEL_INFO, "Ids: kafka already disabled. Ignore..");
        return;
    }
    if (pcaps) {
        Log(zem::LOG_LEVEL_INFO, Fmt("Ids: kafka will be disabled for topic: %s, %s",
                                     kafkaConfig_.idsPcapTopic.c_str(), kafkaConfig_.idsEventTopic.c_str()));
    } else {
        Log(zem::LOG_LEVEL_INFO,
            Fmt("Ids: kafka will be disabled for topic: %s", kafkaConfig_.idsEventTopic.c_str()));
    }
    kafkaConfig_.contextTopic.clear();
    kafkaConfig_.metricsTopic.clear();
    kafkaConfig_.idsEventTopic.clear();
    if (pcaps) kafkaConfig_.idsPcapTopic.clear();
    auto old = std::move(kafkaClient_);
    lock.unlock();
    KiralClient::KafkaClient::Release(std::move(old));
}

void Ids::DisableKafka() {
    std::unique_lock<std::shared_mutex> lock(kafkaLock_);
    if (kafkaConfig_.brokerList.empty()) {
        Log(zem::LOG_LEVEL_INFO, "Ids: kafka has been already disabled. Ignore..");
        return;
    }
    Log(zem::LOG_LEVEL_INFO,
        Fmt("Ids: kafka will be disabled for brokers: %s", kafkaConfig_.brokerList.c_str()));
    // The file goes from where it was written, before the directory is forgotten.
    KiralClient::KafkaClient::DeleteBrokerCertFile(kafkaConfig_);
    kafkaConfig_.brokerList.clear();
    kafkaConfig_.brokerCert.clear();
    kafkaConfig_.certDir.clear();
    kafkaConfig_.brokerCertWritten = Util::WrittenFile{};
    ResetSiteId();
    auto old = std::move(kafkaClient_);
    lock.unlock();
    KiralClient::KafkaClient::Release(std::move(old));
}

void Ids::ResetSiteId() {
    std::unique_lock<std::shared_mutex> lock(siteIdLock_);
    siteId_.Clear();
    Log(zem::LOG_LEVEL_INFO, "Ids: reset site id done");
}

void Ids::HandleRule(const db::MonitorUpdateMsg& update) {
    if (!CheckType(update, db::RULE)) return;
    Guarded(
        "Ids: Exception in processing rule updates. error: %s",
        "Ids: Unknown exception in processing rule updates", [&] {
            Log(zem::LOG_LEVEL_DEBUG, "Ids: Received a rule message");
            db::RuleMsg rule;
            db::RuleOpMsg op;
            uint32_t code = 0;
            if (!ParseObject(update, &rule) || !ParseOp(update, &op, &code)) {
                ParseFailure("Failed to parse rule message");
                return;
            }
            Log(zem::LOG_LEVEL_TRACE, Fmt("Ids: rule data - %s, op data: %s", rule.ShortDebugString().c_str(),
                                          op.ShortDebugString().c_str()));
            if (!rule.has_rule_id() || !rule.has_rule_type()) {
                Log(zem::LOG_LEVEL_TRACE, "Ids: rule id/type missing from tarndb message");
                return;
            }
            if (rule.rule_type() != kRuleTypeIds) return;
            if ((rule.has_enabled() && rule.enabled() == 0) || code == kOpDeleted) {
                std::lock_guard<std::mutex> guard(ruleMapLock_);
                ruleSectionMap_.erase(rule.rule_id());
                return;
            }
            if (code == kOpChanged && rule.has_section_id()) {
                const std::string section =
                    UuidMsgToString(rule.section_id().left(), rule.section_id().right());
                {
                    std::lock_guard<std::mutex> guard(ruleMapLock_);
                    ruleSectionMap_[rule.rule_id()] = section;
                }
                Log(zem::LOG_LEVEL_INFO, Fmt("Ids: Stored rule, section mapping for rule: %u, section: %s",
                                             rule.rule_id(), section.c_str()));
                return;
            }
            LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX354",
                      "Ids: rule missing section ID or wrong op, return");
        });
}

void Ids::HandleRuleSection(const db::MonitorUpdateMsg& update) {
    if (!CheckType(update, db::RULE_SECTION)) return;
    Guarded("Ids: Exception in processing rule section updates. error: %s",
            "Ids: Unknown exception in processing rule sections updates", [&] {
                Log(zem::LOG_LEVEL_DEBUG, "Ids: Received a rule section message");
                db::RuleSectionMsg section;
                db::RuleSectionOpMsg op;
                uint32_t code = 0;
                if (!ParseObject(update, &section) || !ParseOp(update, &op, &code)) {
                    ParseFailure("Failed to parse rule section message");
                    return;
                }
                if (section.section_type() != kSectionTypeIds) {
                    Log(zem::LOG_LEVEL_DEBUG, "Ids: rule section is not of type IDS skipping");
                    return;
                }
                Log(zem::LOG_LEVEL_TRACE,
                    Fmt("Ids: rule section data - %s, op data: %s", section.ShortDebugString().c_str(),
                        op.ShortDebugString().c_str()));
                if (!section.has_id()) {
                    Log(zem::LOG_LEVEL_TRACE, "Ids: rule section id missing from tarndb message");
                    return;
                }
                const std::string id = UuidMsgToString(section.id().left(), section.id().right());
                if (code == kOpDeleted) {
                    std::lock_guard<std::mutex> guard(ruleMapLock_);
                    sectionTenantMap_.erase(id);
                    return;
                }
                if (code == kOpChanged && section.has_tenant_context()) {
                    {
                        std::lock_guard<std::mutex> guard(ruleMapLock_);
                        sectionTenantMap_[id] = section.tenant_context();
                    }
                    Log(zem::LOG_LEVEL_INFO,
                        Fmt("Ids: Stored rule section, tenant context mapping for section: %s", id.c_str()));
                    return;
                }
                LogTagged(zem::LOG_LEVEL_ERROR, "errorCode:CTX354",
                          "Ids: rule section missing tenant ctx or wrong op");
            });
}

// ---- Profiles -------------------------------------------------------------------------------

void Ids::HandleProfileUpdate(const std::vector<zem::olk::ProfileUpdate>& updates, bool fullSync) {
    Guarded(
        "Ids: Exception in processing common agent host config updates. error: %s",
        "Ids: Unknown exception in processing common agent host config updates", [&] {
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                .put("Ids: Received Olk callback, profileUpdateList size: %zu, fullSync: %s", updates.size(),
                     fullSync ? "TRUE" : "FALSE");
            if (fullSync && updates.empty()) {
                Log(zem::LOG_LEVEL_INFO, "Ids: Full sync true and update size zero; ignore config");
                return;
            }
            for (const auto& u : updates) {
                if (u.entityType != zem::olk::ENTITY_TRANSPORT_NODE) {
                    Log(zem::LOG_LEVEL_WARNING,
                        Fmt("Ids: OLK service callback with invalid entity type: %d. Ignored", u.entityType));
                    return;
                }
                ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                    .put("Ids: Size of new_profiles: %lu, old_profiles: %lu",
                         static_cast<unsigned long>(u.newProfiles.size()),
                         static_cast<unsigned long>(u.oldProfiles.size()));
                if (u.newProfiles.empty()) {
                    Log(zem::LOG_LEVEL_INFO, "Ids: Delete profile case, resetting config");
                    DisableKafka();
                    return;
                }
                for (const auto& p : u.newProfiles) {
                    if (!p || !p->has_profile_type()) {
                        Log(zem::LOG_LEVEL_WARNING, "Ids: Config msg does not have a profile type");
                        continue;
                    }
                    const int type = static_cast<int>(p->profile_type());
                    Log(zem::LOG_LEVEL_INFO, Fmt("Ids: updating local config profile type: %d", type));
                    if (type == kProfileCommonAgentHostConfig) {
                        const auto& c = p->common_agent_host_config();
                        Log(zem::LOG_LEVEL_INFO,
                            Fmt("Ids: %s",
                                (std::string("Ids Config Kafka: --- <End point: ") +
                                 (c.kafka_end_points_size() > 0 ? "Present" : "Absent") +
                                 ", Trust store: " + (c.trust_store().empty() ? "Absent" : "Present"))
                                    .c_str()));
                        Log(zem::LOG_LEVEL_INFO,
                            Fmt("%s > --- Ids Config Kafka",
                                (std::string("site id: ") + (c.has_site_id() ? "Present" : "Absent"))
                                    .c_str()));
                        ApplyCommonAgentHostConfig(c);
                    } else if (type == kProfileMetricsMux) {
                        const auto& m = p->metrics_mux_profile();
                        Log(zem::LOG_LEVEL_INFO,
                            Fmt("%s > --- Metrics Mux Profile",
                                ("Metrics Mux Profile: --- <Site id: " + m.site_id()).c_str()));
                        SetSiteIdFromMetricsProfile(m);
                    } else {
                        Log(zem::LOG_LEVEL_WARNING, Fmt("Ids: Unexpected profile type: %d; ignored.", type));
                    }
                }
            }
        });
}

void Ids::ApplyCommonAgentHostConfig(const db::CommonAgentHostConfigMsg& cfg) {
    std::unique_lock<std::shared_mutex> lock(kafkaLock_);
    const std::vector<std::string> endPoints(cfg.kafka_end_points().begin(), cfg.kafka_end_points().end());
    const KiralClient::KafkaConfig previous = kafkaConfig_;
    KiralClient::KafkaClient::SetBrokerConfig(&kafkaConfig_, endPoints, cfg.broker_certificate(),
                                              cfg.trust_store());
    // A certificate written into another trust store goes: nothing would remove it later.
    if (!previous.brokerCert.empty() && !previous.certDir.empty() &&
        KiralClient::KafkaClient::BrokerCertPath(previous) !=
            KiralClient::KafkaClient::BrokerCertPath(kafkaConfig_)) {
        KiralClient::KafkaClient::DeleteBrokerCertFile(previous);
    }
    auto old = RebuildKafkaClientLocked();
    if (cfg.has_site_id()) {
        std::unique_lock<std::shared_mutex> site(siteIdLock_);
        siteId_ = ToCommon(cfg.site_id());
        Log(zem::LOG_LEVEL_INFO, Fmt("Ids: set site id: %s has been set",
                                     UuidMsgToString(siteId_.left(), siteId_.right()).c_str()));
    } else {
        Log(zem::LOG_LEVEL_WARNING, "Ids: missing site id in Common Agent Message");
    }
    lock.unlock();
    KiralClient::KafkaClient::Release(std::move(old));
}

void Ids::SetSiteIdFromMetricsProfile(const db::MetricsMuxProfileMsg& cfg) {
    if (!cfg.has_site_id()) {
        Log(zem::LOG_LEVEL_WARNING, "Ids: missing site id in Metrics Profile Msg");
        return;
    }
    uint64_t high = 0, low = 0;
    UuidStringToMsg(cfg.site_id(), &high, &low);
    {
        std::unique_lock<std::shared_mutex> lock(siteIdLock_);
        siteId_.set_left(high);
        siteId_.set_right(low);
    }
    Log(zem::LOG_LEVEL_INFO, Fmt("Ids: Metrics Profile Msg site id: %s has been set", cfg.site_id().c_str()));
}

}  // namespace Ctxt
