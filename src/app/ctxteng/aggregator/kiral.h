// Ctxt::KiralClient::Kiral: the guest-context aggregator, bit 8 of the client handler. Its
// handlers copy the guests' VM, connection and user-session events into three bounded lock-free
// queues and return at once; its aggregator thread wakes every minute, merges the queued events
// into one aggregate per VM and, once per collection interval, publishes them as one
// `tarvex::zem::kiral::KiralContextInfoMsg` to the context topic of its own Kafka producer (as
// several records of that message, each VM whole in one, when it passes the record limit).
// Collection, the interval, the brokers, the topics and the site id follow the transport node's
// profiles (KIRAL_HOST_CONFIG 8, COMMON_AGENT_HOST_CONFIG 15, METRICS_MUX_ON_UA_PROFILE 17);
// until a profile switches collection on every event is dropped.
//
// One per process in the agent (`GetInstance`); tests and benchmarks make their own.
//
// Threads: the handlers on the library's worker threads, several at once; the profile callback
// on the profile service's thread; the aggregator's pass on its own thread (or a test's, through
// `AggregateOnce`). Locks, each taken alone but for the one pair: `configLock_` (shared by the
// handlers' check, unique for a change of the collection settings); `kafkaLock_` (the Kafka
// configuration and producer; shared around a send, unique for a change), inside which
// `siteIdLock_` may be taken, never the reverse; `passLock_` (the VM map and the iteration
// counter) held by a pass, which takes `kafkaLock_` or `siteIdLock_` inside it. No lock of ours
// is held across a call into the context core, so the core's VM-map lock never meets ours.
#pragma once

#include <atomic>
#include <boost/lockfree/queue.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/ctxteng/aggregator/kiral_records.h"
#include "app/ctxteng/ctxt_client.h"
#include "app/ctxteng/ids/kafka_client.h"
#include "platform/olk/profile_update.h"
#include "proto/common.pb.h"

namespace tarvex::zem::kiral {
class KiralContextInfoMsg;
class OsInfoMsg;
}  // namespace tarvex::zem::kiral
namespace tarvex::zem::tarndb {
class KiralHostConfigMsg;
class CommonAgentHostConfigMsg;
class MetricsMuxProfileMsg;
}  // namespace tarvex::zem::tarndb

namespace Ctxt::KiralClient {

// The network-event mask this client asks of the core for a VM while it collects.
constexpr uint64_t kKiralNetworkEventMask = 142;
// The aggregator's broker-certificate file: its own, so that the IDS client's disable never
// deletes it (nor this client's the IDS client's).
constexpr const char* kKiralBrokerCertFile = "kafka-broker-cert-quelt.pem";

// The address text of an event into `out`. The empty text leaves `out` empty (CTX608); a text
// that is not an IPv4 or IPv6 address is logged (CTX610) and leaves `out` empty too, so one
// guest's bad value never costs the other VMs their publication.
void FillIpAddress(const std::string& text, tarvex::zem::IpAddressMsg* out);
// Dotted-decimal for ipv4, the usual text for ipv6, else empty.
std::string IpAddressToString(const tarvex::zem::IpAddressMsg& address);
// The decimal process key, the SID and the uid read as a signed 32-bit number, run together.
std::string MakeProcessMapKey(const ConnInfo& conn);
// The OS part of a VM event.
void FillOsInfo(const GuestInfo& guest, tarvex::zem::kiral::OsInfoMsg* out);

class Kiral : public ICtxtClient {
  public:
    static Kiral& GetInstance();
    Kiral();
    ~Kiral() override;
    Kiral(const Kiral&) = delete;
    Kiral& operator=(const Kiral&) = delete;

    // Queue maxima from the configuration, site id cleared, the pools filled, the aggregator
    // thread started (CTX612 and CtxtBoostThreadResourceError when it cannot be).
    void Initialize(CtxtClientParamBlock& params, boost::shared_ptr<zem::tarndb::TarnDbClient>& db) override;
    // Registers the profile callback for the transport node (8, 15, 17) and logical switch
    // ports (8).
    void RegisterOlkMonitor(boost::shared_ptr<zem::olk::OLKService>& profiles) override;
    void VmPowerOnEventHandler(VmData* vm) override;
    void VmPowerOffEventHandler(VmData* vm) override;
    void GiEventHandler(VmData* vm) override;
    void TimerEventHandler(VmData* vm) override;
    // False for an ICMP connection of an RDSH guest (its user context is not programmed); the
    // connection is queued whatever the answer when its process has a name.
    bool NetworkEventHandler(std::shared_ptr<ConnInfo>& conn, VmData* vm) override;
    void SystemEventHandler(std::shared_ptr<UserSessionInfo>& session, VmData* vm) override;
    // Network events off, thread ended, configuration reset, queues drained, aggregates gone.
    void Shutdown() override;
    // Hands one built message to the producer; a missing producer drops it with a warning. A
    // message larger than the producer's record limit goes as several records, each with the
    // site id and the whole context of some of the VMs (`msg` is left without its VMs); a VM's
    // context too large for a record of its own is dropped with its line (CTX663) and counted
    // as a dropped message. Each record counts as sent ("contextMsgsSent", its bytes) when its
    // delivery is reported, and as dropped when the delivery fails or the producer refuses it.
    virtual void SendMsg(tarvex::zem::kiral::KiralContextInfoMsg& msg);

    // The profile callback.
    void OnOlkProfileUpdate(const std::vector<zem::olk::ProfileUpdate>& updates, bool fullSync);

    // One wake-up of the aggregator thread: unless collection is off, merges the queues and,
    // at the end of a collection interval, builds and sends the message. The thread calls it
    // every wait interval; tests call it in place of the thread's sleep.
    void AggregateOnce();
    // The end of a collection interval, at once (the command line's "publish/guestContext"):
    // the queues are merged and the message is built and handed to the producer, the
    // aggregates go and the next interval starts. Nothing happens while collection is off or
    // before a profile has named the brokers and topics; a failed build is logged (CTX607).
    // Any thread; it waits for a pass under way.
    enum class PublishResult { kPublished, kCollectionOff, kNoProducer, kFailed };
    PublishResult PublishNow();
    // The message of the current aggregates (the caller owns it). Bad guest values are logged
    // and left out; only running out of memory throws.
    std::unique_ptr<tarvex::zem::kiral::KiralContextInfoMsg> BuildContextInfoMsg();
    void DumpContextInfoMsg(const tarvex::zem::kiral::KiralContextInfoMsg& msg);
    void ClearAggregates();

    bool GetSiteId(tarvex::zem::UuidMsg* out) const;
    void ResetSiteId();
    void ResetConfiguration();
    void ClearKafkaConfig();

    // Observers (tests, the command line).
    bool CollectionEnabled() const { return enabled_.load(); }
    uint32_t CollectionInterval() const;
    KiralCollectionConfig CollectionConfigCopy() const;
    KafkaConfig KafkaConfigCopy() const;
    bool HasProducer() const;
    const KiralStats& Stats() const { return stats_; }
    uint32_t ConnQueueSize() const { return connQueue_.count.load(); }
    uint32_t VmQueueSize() const { return vmQueue_.count.load(); }
    uint32_t UserQueueSize() const { return userQueue_.count.load(); }
    uint32_t IterationCount() const;
    size_t AggregatedVmCount() const;
    static constexpr uint32_t kWaitIntervalMs = 60000;

  private:
    template <typename T>
    struct EventQueue {
        explicit EventQueue(size_t pool) : queue(pool) {}
        boost::lockfree::queue<T*> queue;
        std::atomic<uint32_t> count{0};
        std::atomic<uint32_t> maximum{1000};
    };

    bool CheckCollectionDisabled(const char* line) const;
    void AddVmEvent(uint32_t type, const VmData& vm);
    void AddConnEvent(const ConnInfo& conn);
    void AddUserEvent(const UserSessionInfo& session);
    void VmHandler(uint32_t type, VmData* vm, const char* what);
    void EnableNetworkEventsForVm(const VmData& vm);
    void DisableNetworkEventsForAllVms();
    void SetNetworkEventsForAllVms(bool on);
    void AggregatorThread();
    void DrainQueues();
    void DumpStats();
    // One record to the producer, counted at its end (kafkaLock_ held shared, a producer set).
    void SendRecordLocked(const tarvex::zem::kiral::KiralContextInfoMsg& msg);
    // Build, send, clear and count again (passLock_ held).
    void PublishLocked();

    // The merge, on the pass (passLock_ held).
    void AggregateVmEvents();
    void AggregateConnEvents();
    void AggregateUserEvents();
    void AggregateVmEvent(const VmEvent& event);
    void AggregateConnEvent(const ConnInfo& conn);
    void AggregateUserEvent(const UserSessionInfo& session);
    void MergeProcessInfo(VmInfo& vm, const ConnInfo& conn);
    void MergeUserInfo(VmInfo& vm, const UserSessionInfo& session);
    VmInfo& VmEntry(const std::string& kqUuid);

    // The profiles.
    void HandleProfile(const tarvex::zem::tarndb::ProfileMsg& profile);
    bool IsCollectionEnabledInConfig(const tarvex::zem::tarndb::KiralHostConfigMsg& cfg);
    void UpdateKiralConfig(const tarvex::zem::tarndb::KiralHostConfigMsg& cfg);
    void UpdateCommonAgentHostConfig(const tarvex::zem::tarndb::CommonAgentHostConfigMsg& cfg);
    void SetSiteIdFromCommonAgent(const tarvex::zem::tarndb::CommonAgentHostConfigMsg& cfg);
    void SetSiteIdFromMetricsMux(const tarvex::zem::tarndb::MetricsMuxProfileMsg& cfg);
    void CollectPoweredOnVms();
    void DumpHostConfig(const tarvex::zem::tarndb::KiralHostConfigMsg& cfg);

    mutable std::mutex passLock_;  // guards vmMap_ and iterCount_
    std::unordered_map<std::string, std::shared_ptr<VmInfo>> vmMap_;
    uint32_t iterCount_ = 0;
    std::mutex threadLock_;  // guards aggregator_
    boost::thread aggregator_;
    EventQueue<ConnInfo> connQueue_{1000};
    EventQueue<VmEvent> vmQueue_{1000};
    EventQueue<UserSessionInfo> userQueue_{1000};
    mutable std::shared_mutex configLock_;
    KiralCollectionConfig config_;
    std::atomic<bool> enabled_{false};
    mutable std::shared_mutex kafkaLock_;
    KafkaConfig kafkaConfig_;
    std::shared_ptr<KafkaClient> producer_;
    // The counters, shared with the tallies of the records handed to the producer: a delivery
    // report may come after this client is gone.
    std::shared_ptr<KiralStats> sharedStats_ = std::make_shared<KiralStats>();
    KiralStats& stats_ = *sharedStats_;
    mutable std::shared_mutex siteIdLock_;
    tarvex::zem::UuidMsg siteId_;
    boost::shared_ptr<zem::olk::OLKService> profiles_;
    std::vector<int> registrations_;
};

}  // namespace Ctxt::KiralClient
