// The aggregator's profiles: collection on and off, interval, filter lists and topics (8), the
// Kafka brokers, certificate and site id (15), the site id as text (17), and the reset.
#include <exception>
#include <string>
#include <utility>

#include "app/ctxteng/aggregator/kiral.h"

#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ids/ids_client.h"
#include "framework/logger.h"
#include "platform/olk/olk_service.h"
#include "proto/tarndb.pb.h"

namespace Ctxt::KiralClient {

namespace {

constexpr const char* kComp = "ctxteng";
namespace db = tarvex::zem::tarndb;

constexpr int kProfileKiralHostConfig = 8;
constexpr int kProfileCommonAgentHostConfig = 15;
constexpr int kProfileMetricsMux = 17;

std::vector<std::string> Strings(const google::protobuf::RepeatedPtrField<std::string>& list) {
    return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

void Kiral::RegisterOlkMonitor(boost::shared_ptr<zem::olk::OLKService>& profiles) {
    if (!profiles) return;
    profiles_ = profiles;
    auto callback = [this](const std::vector<zem::olk::ProfileUpdate>& updates, bool fullSync) {
        OnOlkProfileUpdate(updates, fullSync);
    };
    registrations_.push_back(profiles->RegisterProfileCallback(
        callback, zem::olk::ENTITY_TRANSPORT_NODE,
        {kProfileKiralHostConfig, kProfileCommonAgentHostConfig, kProfileMetricsMux}, true));
    registrations_.push_back(profiles->RegisterProfileCallback(callback, zem::olk::ENTITY_LOGICAL_SWITCH_PORT,
                                                               {kProfileKiralHostConfig}, true));
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put(
            "Quelt: Registered entity: ENTITY_TRANSPORT_NODE with OLK for profile: KIRAL_HOST_CONFIG, "
            "COMMON_AGENT_HOST_CONFIG,METRICS_MUX_ON_UA_PROFILE.");
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("Quelt: Registered entity: ENTITY_LOGICAL_SWITCH_PORT with OLK for profile: KIRAL_HOST_CONFIG");
}

void Kiral::OnOlkProfileUpdate(const std::vector<zem::olk::ProfileUpdate>& updates, bool fullSync) {
    try {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("Quelt: Received Olk callback, profileUpdateList size: %zu, fullSync: %s", updates.size(),
                 fullSync ? "TRUE" : "FALSE");
        if (fullSync && updates.empty()) {
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                .put("Quelt: Full sync true and update size zero; ignore config");
            return;
        }
        for (const zem::olk::ProfileUpdate& u : updates) {
            if (u.entityType != zem::olk::ENTITY_LOGICAL_SWITCH_PORT &&
                u.entityType != zem::olk::ENTITY_TRANSPORT_NODE) {
                ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                    .put("Quelt: OLK service callback with invalid entity type: %d. Ignored", u.entityType);
                return;
            }
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: Processing entity id: %s", u.entityId.c_str());
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                .put("Quelt: Size of new_profiles: %lu, old_profiles: %lu",
                     static_cast<unsigned long>(u.newProfiles.size()),
                     static_cast<unsigned long>(u.oldProfiles.size()));
            if (u.newProfiles.empty()) {
                ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: Delete profile case, resetting config");
                ResetConfiguration();
                continue;
            }
            for (const zem::olk::ProfilePtr& p : u.newProfiles) {
                if (p) HandleProfile(*p);
            }
        }
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX351")
            .put("Quelt: Exception in processing TN config updates. error: %s", e.what());
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX351")
            .put("Quelt: Unknown exception in processing TN config updates");
    }
}

void Kiral::HandleProfile(const db::ProfileMsg& p) {
    if (!p.has_profile_type()) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("Quelt: Config msg does not have a profile type");
        return;
    }
    const int type = p.profile_type();
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: profile type: %d; received.", type);
    if (type == kProfileKiralHostConfig) {
        const db::KiralHostConfigMsg& cfg = p.kiral_host_config();
        DumpHostConfig(cfg);
        if (IsCollectionEnabledInConfig(cfg)) {
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                .put("Quelt: Data coll in recvd config is enabled so updating local config");
            UpdateKiralConfig(cfg);
        } else if (enabled_.load()) {
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                .put(
                    "Quelt: Data coll in recvd config is disabled and local config coll is enabled so "
                    "resetting "
                    "local config");
            ResetConfiguration();
        } else {
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                .put(
                    "Quelt: Data coll in recvd config is disabled and local config coll is disabled so "
                    "nothing to do");
        }
    } else if (type == kProfileCommonAgentHostConfig) {
        const db::CommonAgentHostConfigMsg& c = p.common_agent_host_config();
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("Quelt: DumpConfigKafka: --- <End point: %s, Trust store: %s",
                 c.kafka_end_points_size() > 0 ? "Present" : "Absent",
                 c.has_trust_store() ? "Present" : "Absent");
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("%s > --- Quelt DumpConfigKafka",
                 (std::string("Site Id: ") + (c.has_site_id() ? "Present" : "Absent")).c_str());
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: updating kafka end point and certificate");
        UpdateCommonAgentHostConfig(c);
    } else if (type == kProfileMetricsMux) {
        const db::MetricsMuxProfileMsg& m = p.metrics_mux_profile();
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("%s > --- Quelt: DumpMetricsMux",
                 ("Quelt: DumpMetricsMux: --- <site id: " + m.site_id()).c_str());
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: updating site id from mux ua profile");
        SetSiteIdFromMetricsMux(m);
    } else {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("Quelt: Unexpected profile type: %d; ignored.", type);
    }
}

bool Kiral::IsCollectionEnabledInConfig(const db::KiralHostConfigMsg& cfg) {
    if (!cfg.enabled_collection()) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("Quelt: Data coll is disabled for context and flow in config msg");
        return false;
    }
    for (const db::KiralKafkaTopicMsg& t : cfg.topics()) {
        if ((t.topic_type() == KafkaClient::kTopicGuest ||
             t.topic_type() == KafkaClient::kTopicGuestMetrics) &&
            !t.name().empty()) {
            ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: Non-empty topic found in config msg");
            return true;
        }
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: No topics found in config msg or both topics are empty");
    return false;
}

void Kiral::UpdateKiralConfig(const db::KiralHostConfigMsg& cfg) {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Quelt: Update KIRAL configuration");
    // Switching on from off first queues the VMs already powered on and asks for their network
    // events. Both call into the context core, so they run before the configuration lock is
    // taken: no lock of ours is ever held while the core's VM-map lock is. Profile callbacks
    // come one at a time, so the flag read here is still current below.
    if (!enabled_.load()) {
        CollectPoweredOnVms();
        SetNetworkEventsForAllVms(true);
    }
    {
        std::unique_lock<std::shared_mutex> lock(configLock_);
        if (cfg.has_enabled_collection()) config_.enabled = cfg.enabled_collection();
        if (cfg.has_collection_interval()) config_.collectionInterval = cfg.collection_interval() * 60000u;
        config_.processNames = Strings(cfg.context_process_name());
        config_.processHashes = Strings(cfg.context_process_hash());
        config_.filterUsers = Strings(cfg.context_user_sid());
        config_.filterUserIds = Strings(cfg.context_user_uid());
        enabled_ = config_.enabled;
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put(
                "Quelt: Initialize Data Collection Enabled: %s, Interval: %u Process Name List: %lu,         "
                "   "
                "Process Hash List: %lu, Filter User List: %lu, Filter User Id List: %lu",
                config_.enabled ? "True" : "False", config_.collectionInterval,
                static_cast<unsigned long>(config_.processNames.size()),
                static_cast<unsigned long>(config_.processHashes.size()),
                static_cast<unsigned long>(config_.filterUsers.size()),
                static_cast<unsigned long>(config_.filterUserIds.size()));
    }
    std::vector<std::pair<int, std::string>> topics;
    for (const db::KiralKafkaTopicMsg& t : cfg.topics()) topics.emplace_back(t.topic_type(), t.name());
    std::unique_lock<std::shared_mutex> lock(kafkaLock_);
    KafkaClient::SetTopics(&kafkaConfig_, topics);
    auto old = std::exchange(producer_, std::make_shared<KafkaClient>(kafkaConfig_));
    lock.unlock();
    KafkaClient::Release(std::move(old));  // its flush runs off this thread, without the lock
}

void Kiral::UpdateCommonAgentHostConfig(const db::CommonAgentHostConfigMsg& cfg) {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Quelt: Update Common Agent Host configuration");
    std::unique_lock<std::shared_mutex> lock(kafkaLock_);
    KafkaClient::SetBrokerConfig(&kafkaConfig_, Strings(cfg.kafka_end_points()), cfg.broker_certificate(),
                                 cfg.trust_store());
    KafkaClient::SaveBrokerCertFile(kafkaConfig_);
    auto old = std::exchange(producer_, std::make_shared<KafkaClient>(kafkaConfig_));
    SetSiteIdFromCommonAgent(cfg);
    lock.unlock();
    KafkaClient::Release(std::move(old));  // its flush runs off this thread, without the lock
}

void Kiral::SetSiteIdFromCommonAgent(const db::CommonAgentHostConfigMsg& cfg) {
    if (!cfg.has_site_id()) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("Quelt: missing site id in CommonAgentHostConfigMsg");
        return;
    }
    std::unique_lock<std::shared_mutex> lock(siteIdLock_);
    siteId_.set_left(cfg.site_id().left());
    siteId_.set_right(cfg.site_id().right());
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("Quelt: site id: %s has been set", UuidMsgToString(siteId_.left(), siteId_.right()).c_str());
}

void Kiral::SetSiteIdFromMetricsMux(const db::MetricsMuxProfileMsg& cfg) {
    if (!cfg.has_site_id()) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("Quelt: missing site id in MetricsMuxUaProfileProtoMsg");
        return;
    }
    uint64_t high = 0, low = 0;
    UuidStringToMsg(cfg.site_id(), &high, &low);  // throws for a text that is no UUID
    {
        std::unique_lock<std::shared_mutex> lock(siteIdLock_);
        siteId_.set_left(high);
        siteId_.set_right(low);
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("Quelt: MetricsMuxUaProfileProtoMsg site id: %s has been set", cfg.site_id().c_str());
}

void Kiral::ResetConfiguration() {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Quelt: Reset Configuration");
    {
        std::unique_lock<std::shared_mutex> lock(configLock_);
        config_ = KiralCollectionConfig();
        enabled_ = false;
    }
    // Into the core with no lock of ours held.
    SetNetworkEventsForAllVms(false);
    std::unique_lock<std::shared_mutex> lock(kafkaLock_);
    kafkaConfig_.contextTopic.clear();
    kafkaConfig_.metricsTopic.clear();
    ResetSiteId();
    auto old = std::move(producer_);
    lock.unlock();
    KafkaClient::Release(std::move(old));  // its flush runs off this thread, without the lock
}

void Kiral::ClearKafkaConfig() {
    std::unique_lock<std::shared_mutex> lock(kafkaLock_);
    // The file goes from where it was written, before the directory is forgotten.
    KafkaClient::DeleteBrokerCertFile(kafkaConfig_);
    kafkaConfig_.brokerList.clear();
    kafkaConfig_.brokerCert.clear();
    kafkaConfig_.certDir.clear();
    kafkaConfig_.brokerCertWritten = Util::WrittenFile{};
}

void Kiral::CollectPoweredOnVms() {
    CtxtCore& core = CtxtCore::GetInstance();
    const std::set<std::string> ids = core.GetPoweredOnVmIds();
    for (const std::string& id : ids) {
        const boost::shared_ptr<VmData> vm = core.GetPoweredOnVmData(id);
        if (!vm) continue;
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("Quelt: Collecting power-ons for KQ UUID: %s, pendoPath: %s", vm->kqUuid.c_str(),
                 vm->pendoPath.c_str());
        try {
            AddVmEvent(kVmPowerOn, *vm);
        } catch (const std::exception& e) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX601")
                .put("Quelt: Failed to add power-on event for VM: %s, error %s", vm->kqUuid.c_str(),
                     e.what());
        }
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("Quelt: Collected %d powered on VMs", static_cast<int>(ids.size()));
}

bool Kiral::GetSiteId(tarvex::zem::UuidMsg* out) const {
    std::shared_lock<std::shared_mutex> lock(siteIdLock_);
    if (siteId_.left() == 0 && siteId_.right() == 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX735")
            .put("Quelt: Error during retreiving site id. Getting default value 0");
        return false;
    }
    *out = siteId_;
    return true;
}

void Kiral::ResetSiteId() {
    std::unique_lock<std::shared_mutex> lock(siteIdLock_);
    siteId_.set_left(0);
    siteId_.set_right(0);
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: reset site id done");
}

void Kiral::DumpHostConfig(const db::KiralHostConfigMsg& cfg) {
    std::string text = "HostConfigMsg dump --- <enabled_collection ";
    text += cfg.enabled_collection() ? "TRUE, " : "FALSE, ";
    text += "collection_interval " + std::to_string(cfg.collection_interval()) + " mins, ";
    auto list = [&text](const char* name, const google::protobuf::RepeatedPtrField<std::string>& values) {
        for (int i = 0; i < values.size(); ++i)
            text += std::string(name) + "[" + std::to_string(i) + "]" + values.Get(i) + ", ";
    };
    list("context_process_name", cfg.context_process_name());
    list("context_process_hash", cfg.context_process_hash());
    list("context_user_sid", cfg.context_user_sid());
    list("context_user_uid", cfg.context_user_uid());
    for (const db::KiralKafkaTopicMsg& t : cfg.topics())
        if (t.topic_type() == KafkaClient::kTopicGuest) text += "KAFKA_TOPIC_GUEST " + t.name() + ", ";
    for (const db::KiralKafkaTopicMsg& t : cfg.topics())
        if (t.topic_type() == KafkaClient::kTopicGuestMetrics)
            text += "KAFKA_TOPIC_GUEST_METRICS " + t.name() + ">";
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Quelt: %s > --- End Quelt HostConfigMsg dump", text.c_str());
}

uint32_t Kiral::CollectionInterval() const {
    std::shared_lock<std::shared_mutex> lock(configLock_);
    return config_.collectionInterval;
}

KiralCollectionConfig Kiral::CollectionConfigCopy() const {
    std::shared_lock<std::shared_mutex> lock(configLock_);
    return config_;
}

KafkaConfig Kiral::KafkaConfigCopy() const {
    std::shared_lock<std::shared_mutex> lock(kafkaLock_);
    return kafkaConfig_;
}

bool Kiral::HasProducer() const {
    std::shared_lock<std::shared_mutex> lock(kafkaLock_);
    return producer_ != nullptr;
}

}  // namespace Ctxt::KiralClient
