// The logical-switch tasks. LogicalSwitchMsgTask checks, traces and logs the per-switch updates of
// a LogicalSwitchMsg that concern this host (from the manager, or from the local database with
// the source "tarndb"); its callers drop it at once. LogicalSwitchFullSyncTask hands a
// manager's LogicalSwitchBulkMsg to the helper (RPC 11) and answers the manager.
// LogicalSwitchBatchMsgTask is the batch of "lsBatchAckThread": it gathers LogicalSwitchAckTask
// acknowledgements into one LogicalSwitchMsg per reply key.
//
// Threads: LogicalSwitchMsgTask is made and dropped on the thread that delivers the message;
// LogicalSwitchFullSyncTask runs on "hostSyncTaskThread"; the batch is used only by its thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "app/zema/common/batch_task_thread.h"
#include "app/zema/common/runnable.h"
#include "app/zema/common/vek_message_sender.h"
#include "app/zema/common/vek_message_task.h"
#include "platform/rix/trace_info.h"
#include "proto/switching.pb.h"

namespace zem::zema {

class LogicalSwitchMsgTask : public Runnable {
  public:
    struct UpdateRecord {
        std::string name;
        std::string path;
        int64_t revision = 0;
    };

    // Null when the node is no host of the host OS or no entry concerns this host.
    static LogicalSwitchMsgTask* CreateTask(const tarvex::zem::switching::LogicalSwitchMsg& msg,
                                            VekMessageSender* sender, const std::string& source,
                                            uint64_t value);
    // True when the entry was valid for this host and was recorded.
    static bool AddLogicalSwitchUpdate(
        LogicalSwitchMsgTask* task,
        const tarvex::zem::switching::LogicalSwitchMsg::LogicalSwitchInfoMsg& entry);
    static void AddLsUpdateInt(LogicalSwitchMsgTask* task, const std::string& uuid, const std::string& name,
                               const std::string& path, const std::string& zone, int64_t revision,
                               bool createOrUpdate);

    void Run() override {}
    bool IsBatchable() override { return true; }

    const std::map<std::string, std::map<std::string, UpdateRecord>>& ZoneUpdates() const {
        return zoneUpdates_;
    }
    const std::set<std::string>& Deletes() const { return deletes_; }
    const std::string& Source() const { return source_; }
    uint64_t Value() const { return value_; }

  private:
    LogicalSwitchMsgTask(VekMessageSender* sender, const std::string& source, uint64_t value);

    std::map<std::string, std::map<std::string, UpdateRecord>> zoneUpdates_;
    std::set<std::string> deletes_;
    std::string source_;
    VekMessageSender* sender_;
    rix::TraceInfo trace_;
    uint64_t value_;
};

// Destroys the task without running it; null is ignored.
void HandOffLogicalSwitchTask(Runnable* task);

class LogicalSwitchFullSyncTask : public VekMessageTask<tarvex::zem::switching::LogicalSwitchBulkMsg> {
  public:
    // `payload` is the received message's bytes, passed to the helper as they came.
    LogicalSwitchFullSyncTask(VekMessageSender* sender, const std::string& correlationId,
                              const std::string& replyTo, std::string payload);
    void Run() override;
    // The helper's result of the last Run (0 success; kLumoLocalFailure before any) and its text.
    uint32_t Result() const { return result_; }
    const std::string& ResultText() const { return resultText_; }

  private:
    std::string payload_;
    uint32_t result_ = 2;
    std::string resultText_;
};

// One acknowledgement for the batch of "lsBatchAckThread".
class LogicalSwitchAckTask : public Runnable {
  public:
    LogicalSwitchAckTask(std::string replyKey, std::string uuid, uint32_t revision, VekMessageSender* sender)
        : replyKey(std::move(replyKey)), uuid(std::move(uuid)), revision(revision), sender(sender) {}
    void Run() override {}

    std::string replyKey;
    std::string uuid;
    uint32_t revision;
    VekMessageSender* sender;
};

class LogicalSwitchBatchMsgTask : public BatchRunnable {
  public:
    void Run() override;
    void AddTask(Runnable* task) override;
    void Reset() override;
    int64_t PendingCount() override { return static_cast<int64_t>(acks_.size()); }

  private:
    std::map<std::string, std::map<std::string, uint32_t>> acks_;
    VekMessageSender* sender_ = nullptr;
};

}  // namespace zem::zema
