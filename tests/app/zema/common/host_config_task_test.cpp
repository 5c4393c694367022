// The host-configuration and maintenance-mode task bases: apply, then reply through the sender
// when there is one.
#include "app/zema/common/host_config_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zem::zema {
namespace {

namespace sw = tarvex::zem::switching;

// Records the replies it is asked to send.
class RecordingSender : public VekMessageSender {
  public:
    // Flattens a call into one string holding the method, both ids and a number from the message,
    // so one comparison catches a wrong method, swapped ids or a lost payload.
    void HostConfigReply(const std::string& c, const std::string& r, const sw::HostConfigMsg& m) override {
        calls.push_back("HostConfigReply " + c + " " + r + " " + std::to_string(m.generation()));
    }
    void TnMmodeConfigReply(const std::string& c, const std::string& r,
                            const sw::MaintenanceModeConfigResultMsg& m) override {
        calls.push_back("TnMmodeConfigReply " + c + " " + r + " " + std::to_string(m.result_code()));
    }
    // This and the overrides below record nothing. A task that replied through one of them would
    // leave `calls` without the entry the tests expect, and the comparison would fail.
    void VtepRecoveryReply(const std::string&, const std::string&,
                           const sw::VTEPRecoveryResultMsg&) override {}
    void VtepAdminStateReply(const std::string&, const std::string&,
                             const sw::VTEPAdminStateMgmtResultMsg&) override {}
    void LogicalSwitchReply(const std::string&, const sw::LogicalSwitchMsg&) override {}
    void LogicalSwitchFullSyncReply(const std::string&, const std::string&,
                                    const sw::LogicalSwitchBulkMsg&) override {}
    void SendTransportNodeEventMsg(const std::string&, const sw::TransportNodeEventMsg&) override {}
    void SendRestoreReplyMsg(const std::string&, const sw::ChecksumMsg&) override {}
    void SendTnJobReplyMsg(const std::string&, const std::string&, const sw::TransportNodeJobMsg&) override {}
    void RequestControllerList(const std::string&) override {}
    void HostProfileReply(const std::string&, const std::string&, const sw::HostProfileMsg&) override {}
    void HostSwitchMigrationToLorxReply(const std::string&, const std::string&,
                                        const sw::TransportNodeHostSwitchesMigrationMsg&) override {}

    std::vector<std::string> calls;
};

class AppliedHostConfig : public HostConfigTask {
  public:
    using HostConfigTask::HostConfigTask;
    // Writes the two flags as digits in argument order, so true and false would give "10". One
    // entry is added per call, which also lets a test see how often Run applied the configuration.
    void ApplyHostConfig(bool a, bool b) override {
        applied.push_back(std::string(a ? "1" : "0") + (b ? "1" : "0"));
    }
    // The 7 is a marker: finding it in the sender's record shows that the message built here is
    // the one that was sent.
    sw::HostConfigMsg BuildReply() override {
        sw::HostConfigMsg reply;
        reply.set_generation(7);
        return reply;
    }
    std::vector<std::string> applied;
};

class AppliedMmode : public MmodeConfigTask {
  public:
    using MmodeConfigTask::MmodeConfigTask;
    // Only counts, so the tests touch no file.
    void PersistMmodeCfgToFile() override { ++persisted; }
    sw::MaintenanceModeConfigResultMsg BuildReply() override {
        sw::MaintenanceModeConfigResultMsg result;
        // A marker like the generation above, expected at the end of the recorded reply.
        result.set_result_code(9);
        return result;
    }
    int persisted = 0;
};

TEST(HostConfigTaskTest, AppliesAndRepliesOnlyWithASender) {
    RecordingSender sender;
    AppliedHostConfig withSender(&sender, "corr-1", "reply-1");
    withSender.Run();
    // A single "00" means that Run applied once, with both flags false.
    EXPECT_EQ(withSender.applied, std::vector<std::string>{"00"});
    EXPECT_EQ(sender.calls, std::vector<std::string>{"HostConfigReply corr-1 reply-1 7"});

    // Built without arguments, the task has no sender. Run must still apply the configuration and
    // must not try to reply.
    AppliedHostConfig local;
    local.Run();
    EXPECT_EQ(local.applied, std::vector<std::string>{"00"});
    EXPECT_EQ(local.Sender(), nullptr);
    // Still the one call made by the first task.
    EXPECT_EQ(sender.calls.size(), 1u);
}

TEST(HostConfigTaskTest, MaintenanceModeTaskPersistsThenReplies) {
    RecordingSender sender;
    AppliedMmode task(&sender, "corr-2", "reply-2");
    task.Run();
    EXPECT_EQ(task.persisted, 1);
    EXPECT_EQ(sender.calls, std::vector<std::string>{"TnMmodeConfigReply corr-2 reply-2 9"});
    // Here the null sender is passed explicitly along with empty ids. Persisting must not depend
    // on a sender, so the counter still reaches 1, while the other sender's record stays at one
    // call.
    AppliedMmode silent(nullptr, "", "");
    silent.Run();
    EXPECT_EQ(silent.persisted, 1);
    EXPECT_EQ(sender.calls.size(), 1u);
}

}  // namespace
}  // namespace zem::zema
