// zem::hostsim::alarmlib::AlarmLibSim: alarm client libraries of a node, played against the
// alarms provider's MonitoringProviderService (default "tcp://127.0.0.1:9100").
//   - stub clients: each on a connection of its own that announces "ALARMSLIB_EP::<source>" and
//     serves MonitoringClientLibraryService; Sync is answered as scripted (true, false, no
//     result, or withheld: never answered), FullSync with true;
//   - stream clients: a Subscribe call per source; requests are answered at once, held (answered
//     on Release, newest first, so out of order) or never;
//   - the status source: RegisterStatusSource; full-sync requests are answered with a scripted
//     number of vertical reports; status reports on command;
//   - event reports: ProcessEventReport, a count of events in calls of a given size.
// Every request received and every answer of the provider is recorded. I/O runs on the sim's
// own threads; every public operation may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "platform/runtime/asio_zem_provider.h"
#include "proto/monitoring.zem.pb.h"

namespace zem::hostsim::alarmlib {

enum class SyncAnswer { kTrue, kFalse, kNoResult, kWithhold };
enum class StreamMode { kAtOnce, kHold, kNever };

class AlarmLibSim {
  public:
    using ProviderStub = tarvex::zem::monitoring::MonitoringProviderService::Stub;

    explicit AlarmLibSim(std::string providerEndpoint = "tcp://127.0.0.1:9100");
    ~AlarmLibSim();
    AlarmLibSim(const AlarmLibSim&) = delete;
    AlarmLibSim& operator=(const AlarmLibSim&) = delete;

    // Connects a stub client for `source`; false when it could not reach the provider.
    bool AddStubClient(const std::string& source);
    // Closes its connection (the provider sees its stream go down).
    void RemoveStubClient(const std::string& source);
    void SetSyncAnswer(const std::string& source, SyncAnswer answer, const std::string& message = "");

    // Starts a Subscribe call for `source`; false when the provider could not be reached.
    bool Subscribe(const std::string& source, StreamMode mode = StreamMode::kAtOnce);
    // Cancels the Subscribe call.
    void Unsubscribe(const std::string& source);
    void SetStreamMode(const std::string& source, StreamMode mode);
    // Answers every held request of `source`, newest first; returns how many.
    size_t ReleaseHeld(const std::string& source, SyncAnswer answer = SyncAnswer::kTrue);
    // The final status code of the source's Subscribe call (-1 while open, -2 when none).
    int SubscribeStatus(const std::string& source);

    // Opens the status-source stream; false without the provider.
    bool RegisterStatusSource();
    void EndStatusSource();
    // How the next full-sync requests are answered.
    void SetStatusFullSync(bool success, uint32_t verticalReports);
    // Sends `count` status reports (kind 0) or one heartbeat (kind 1).
    void SendStatusReports(uint32_t count);
    void SendStatusHeartbeat();
    // Asks for the configuration (a type-1 message).
    void AskConfiguration();
    int StatusSourceStatus();

    // Reports `count` events of `source` in calls of `perCall` instances; waits for every answer
    // and returns how many calls were accepted.
    size_t SendEvents(const std::string& source, uint32_t count, uint32_t perCall = 100,
                      uint32_t featureId = 7, uint32_t eventTypeId = 3);
    // One host-data request; the answer's text ("snic=<uuid> node=<uuid> alias=<text>").
    std::string GetSmartNicInfo(const std::string& address);
    // One SourceSync call.
    void SourceSync(const std::string& source);
    // One LeadershipChanged call for `source` (feature `featureId`, the given event types).
    void LeadershipChanged(const std::string& source, uint32_t featureId, bool leader,
                           const std::vector<uint32_t>& eventTypes);

    // Everything recorded, one line per event, in order.
    std::vector<std::string> Records();
    size_t CountRecords(const std::string& prefix);
    // Waits (wall time, bounded) until a record starting with `prefix` is there `count` times.
    bool WaitFor(const std::string& prefix, size_t count = 1, int timeoutMs = 10000);

    // Control commands (see Help), one per line; the reply ends with a newline.
    std::string Run(const std::string& line);
    static std::string Help();

    struct StubClient;
    struct StreamClient;
    struct StatusSource;
    void Record(const std::string& line);
    boost::optional<ProviderStub> MainStub();
    AsioZemProvider& main() { return main_; }

  private:
    const std::string endpoint_;
    AsioZemProvider main_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> records_;
    boost::optional<ProviderStub> mainStub_;
    std::map<std::string, std::shared_ptr<StubClient>> stubClients_;
    std::map<std::string, std::shared_ptr<StreamClient>> streamClients_;
    std::shared_ptr<StatusSource> statusSource_;
    bool fullSyncSuccess_ = true;
    uint32_t fullSyncVerticals_ = 1;
};

}  // namespace zem::hostsim::alarmlib
