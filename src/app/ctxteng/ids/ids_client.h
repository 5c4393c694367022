// Ctxt::Ids: the context client of the intrusion-detection feature (bit 4 of the client
// handler's bitmap). It owns the IDS event engine and the Kafka producer of IDS events and
// captures, and holds what they consult: whether IDS is enabled (the security-feature toggle),
// the external-logging switch, the site id, the IDS rule-to-section and section-to-tenant
// tables and the capture directory. It follows the configuration database's toggle, global
// configuration, rule and rule-section tables and the transport node's profiles (common agent
// host configuration: Kafka brokers, certificate and site id; metrics-mux profile: site id).
// One per process (`GetInstance`).
//
// Threads: the handlers run on the database client's monitor thread and the profile service's
// callback thread, the queries on the engine's threads and the command line's. `kafkaLock_`
// (shared) guards the Kafka configuration and client: exclusive for changes and around every
// send, shared for the status; a replaced producer is moved out under it and let go (its final
// flush, up to 10 s) on a thread of its own after it is released (`KafkaClient::Release`), so
// the intake and the senders never wait for a flush. It may be held while taking `siteIdLock_`, never the
// reverse; `ruleMapLock_` is held alone. The flags are atomics.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/ctxteng/ctxt_client.h"
#include "app/ctxteng/ids/kafka_client.h"
#include "platform/olk/profile_update.h"
#include "proto/common.pb.h"
#include "proto/tarndb.pb.h"

namespace IdsEvtEng {
class IdsEvtEngine;
}

namespace Ctxt {

// The 36-character lower-case text of a UUID's two halves, and back (throws
// std::invalid_argument for a text that is no UUID).
std::string UuidMsgToString(uint64_t high, uint64_t low);
void UuidStringToMsg(const std::string& text, uint64_t* high, uint64_t* low);

class Ids : public ICtxtClient {
  public:
    static Ids& GetInstance();
    ~Ids() override;

    void Initialize(CtxtClientParamBlock& params, boost::shared_ptr<zem::tarndb::TarnDbClient>& db) override;
    void RegisterOlkMonitor(boost::shared_ptr<zem::olk::OLKService>& profiles) override;
    void VmPowerOnEventHandler(VmData* vm) override;
    void VmPowerOffEventHandler(VmData*) override {}
    void TimerEventHandler(VmData*) override {}
    bool NetworkEventHandler(std::shared_ptr<ConnInfo>&, VmData*) override { return true; }
    void SystemEventHandler(std::shared_ptr<UserSessionInfo>&, VmData*) override {}
    void Shutdown() override;

    bool IsEnabled() const { return idsEnabled_.load(); }
    // Whether IDS runs: enabled by the toggle and its event engine started (an engine that could
    // not be made or started takes no alert, whatever the toggle says). "get/idsStatus" shows it.
    bool IsRunning() const;
    bool IsExtLogEnabled() const { return extLogEnabled_.load(); }
    bool IsPcapPublishEnabled() const { return pcapPublishEnabled_.load(); }
    static bool IsSupportedOnNode() { return true; }
    std::string GetPcapDirPath() const;
    // Fills 14 values (capacities, then sizes) when the engine exists; else leaves them.
    void GetQueueStats(int32_t out[14]) const;
    int GetKafkaStatus() const;
    // The producer's `KafkaClient::RecordLimit` (0 without a producer): the largest message a
    // send to Kafka takes whole.
    size_t GetKafkaRecordLimit() const;
    // 0 when the producer took the record over (it applies the tally at the delivery report); 1
    // when it refused it (no such topic, too large, queue full: its tally's failure applied and
    // the refusal logged at once); -1 when there is no producer (the tally is not applied: the
    // caller counts it).
    int SendEventToKafka(const google::protobuf::MessageLite& msg,
                         const KiralClient::DeliveryTally& tally = {});
    int SendPcapToKafka(const google::protobuf::MessageLite& msg,
                        const KiralClient::DeliveryTally& tally = {});
    bool GetTnUuid(tarvex::zem::UuidMsg* out) const;
    bool GetSiteId(tarvex::zem::UuidMsg* out) const;
    void GetTenantContext(uint32_t ruleId, tarvex::zem::TenantContextMsg* out) const;
    void GetTenantStr(uint32_t ruleId, std::string* out) const;
    int GetRuleCount() const;
    void UpdateEventMask(bool enabled);
    uint64_t EventMask() const { return idsEventMask_.load(); }
    std::string ToggleUuid() const;

    // The configuration handlers.
    void HandleSecurityFeatureToggle(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void HandleGlobalConfig(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void HandleRule(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void HandleRuleSection(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void HandleProfileUpdate(const std::vector<zem::olk::ProfileUpdate>& updates, bool fullSync);

    // A copy of the Kafka configuration, and whether a producer exists.
    KiralClient::KafkaConfig KafkaConfigCopy() const;
    bool HasKafkaClient() const;
    // The engine while it runs (tests); null otherwise.
    IdsEvtEng::IdsEvtEngine* Engine() const;
    // Back to the state of a new object (tests); the engine must be shut down.
    void ResetForTest();

  private:
    Ids();
    void ApplyEventConfig(const tarvex::zem::tarndb::IdsEventConfigMsg& cfg);
    void DisableKafkaTopics();
    void DisableKafka();
    void ApplyCommonAgentHostConfig(const tarvex::zem::tarndb::CommonAgentHostConfigMsg& cfg);
    void SetSiteIdFromMetricsProfile(const tarvex::zem::tarndb::MetricsMuxProfileMsg& cfg);
    void ResetSiteId();
    // Makes a producer from `kafkaConfig_` (kafkaLock_ held exclusively); returns the old one,
    // which the caller hands to `KafkaClient::Release` once the lock is released.
    [[nodiscard]] std::shared_ptr<KiralClient::KafkaClient> RebuildKafkaClientLocked();
    void ResetAllAlarms();
    // The tenancy of a rule's section, or null (logged); ruleMapLock_ held.
    const tarvex::zem::tarndb::TenantContextMsg* FindTenantLocked(uint32_t ruleId) const;
    // The host alarm reporter, the sampling state, the Kafka alarm hook and the alarm manager.
    void StartAlarms();

    std::atomic<bool> idsEnabled_{false};
    std::atomic<bool> extLogEnabled_{false};
    std::atomic<uint64_t> idsEventMask_{0};
    mutable std::mutex engineLock_;  // guards evtEngine_ against the command line's reads
    std::unique_ptr<IdsEvtEng::IdsEvtEngine> evtEngine_;
    mutable std::mutex toggleLock_;  // guards toggleUuid_ and pcapDirPath_
    std::string toggleUuid_;
    std::string pcapDirPath_;
    mutable std::shared_mutex kafkaLock_;
    KiralClient::KafkaConfig kafkaConfig_;
    std::shared_ptr<KiralClient::KafkaClient> kafkaClient_;
    mutable std::mutex ruleMapLock_;
    std::unordered_map<uint32_t, std::string> ruleSectionMap_;
    std::unordered_map<std::string, tarvex::zem::tarndb::TenantContextMsg> sectionTenantMap_;
    std::atomic<bool> pcapPublishEnabled_{false};
    mutable std::shared_mutex siteIdLock_;
    tarvex::zem::UuidMsg siteId_;
    boost::shared_ptr<zem::olk::OLKService> profiles_;
    int olkRegistration_ = 0;
};

}  // namespace Ctxt
