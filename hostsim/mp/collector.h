// zem::hostsim::mp::Collector: the management plane's alarms collector, played by a zira
// (Zira::SetRole). It reads the alarms provider's CollectorMpMsg from each message on
// CollectorMpService, answers reset and source-sync requests as scripted (success, false, or
// withheld), records every message by its type (reports, heartbeats, responses), and builds the
// collector's own requests (sync, full sync, status full sync) for Zira::CallHost.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hostsim/mp/zira.h"
#include "proto/monitoring.pb.h"

namespace zem::hostsim::mp {

class Collector {
  public:
    static constexpr const char* kMpService = "tarvex.zem.monitoring.CollectorMpService";
    static constexpr const char* kHostService = "tarvex.zem.monitoring.CollectorHostService";
    static constexpr const char* kHostMsgType = "com.tarvex.zem.monitoring.CollectorHostMsg";

    enum class Answer { kSuccess, kFalse, kWithhold };

    struct Record {
        std::string tracking;  // the request's correlation id (the envelope's tracking id)
        std::string method;    // RpcMsgHandler or MsgHandler
        tarvex::zem::monitoring::CollectorMpMsg msg;
    };

    // The role to hand to Zira::SetRole; the collector must outlive the zira's use of it.
    Zira::Role AsRole();
    void SetResetAnswer(Answer answer);
    void SetSourceSyncAnswer(Answer answer);

    std::vector<Record> Records();
    std::vector<Record> OfType(int msgType);
    // Waits until `count` messages of `msgType` have arrived.
    bool WaitFor(int msgType, size_t count, std::chrono::milliseconds limit);
    void Clear();

    // The collector's requests, as the host call of a zira to CollectorHostService.
    static HostCall SyncRequest(const std::string& agent, const std::string& correlationId,
                                const std::string& source, uint32_t feature, uint32_t eventType,
                                const std::string& entityUuid);
    static HostCall Request(const std::string& agent, const std::string& correlationId,
                            tarvex::zem::monitoring::CollectorHostMsgType type);
    // The collector message in a host call's reply; false when there is none.
    static bool ReplyOf(const HostCallResult& result, tarvex::zem::monitoring::CollectorMpMsg* out);

    // The "collector ..." control commands of zem-mp-sim, for the first zira playing the role:
    // "collector reset|source-sync success|false|withhold", "collector records",
    // "collector sync SOURCE FEATURE TYPE ENTITY", "collector full-sync",
    // "collector status-full-sync". The reply ends with a newline.
    std::string Run(Zira& zira, const std::string& line);

  private:
    std::optional<Zira::RoleAnswer> OnMessage(const ReceivedMessage& record);

    std::mutex mu_;
    std::condition_variable cv_;
    Answer reset_ = Answer::kSuccess;
    Answer sourceSync_ = Answer::kSuccess;
    std::vector<Record> records_;
};

}  // namespace zem::hostsim::mp
