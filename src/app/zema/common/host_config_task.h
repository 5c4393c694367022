// zem::zema::HostConfigTask and zem::zema::MmodeConfigTask: the bases of the host-configuration
// and maintenance-mode tasks. Run applies the request (a slot the host-configuration code fills)
// and, when the request came with a sender, builds the reply and sends it through the sender's
// slot. Both run on "hostSyncTaskThread", one at a time.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "app/zema/common/raw_message_copy.h"
#include "app/zema/common/vek_message_task.h"
#include "proto/switching.pb.h"

namespace zem::zema {

class HostConfigTask : public VekMessageTask<tarvex::zem::switching::HostConfigMsg> {
  public:
    HostConfigTask(VekMessageSender* sender, const std::string& correlationId, const std::string& replyTo)
        : VekMessageTask(sender, correlationId, replyTo) {}
    // A locally made task (no sender, empty correlation id and reply-to).
    HostConfigTask() : VekMessageTask(nullptr, std::string(), std::string()) {}
    ~HostConfigTask() override = default;

    // ApplyHostConfig(false, false); then, with a sender, BuildReply and the sender's
    // HostConfigReply with the kept correlation id and reply-to.
    void Run() override;

    // Applies the configuration. The two flags belong to the host-configuration code.
    virtual void ApplyHostConfig(bool first, bool second) = 0;
    // The reply to send for the applied configuration.
    virtual tarvex::zem::switching::HostConfigMsg BuildReply() = 0;

    RawMessageCopy& RawMessage() { return rawMessage_; }

  protected:
    RawMessageCopy rawMessage_;
    // The error texts and the result codes the reply is built from.
    std::vector<std::string> errorTexts_;
    std::set<int32_t> resultCodes_;
};

class MmodeConfigTask : public VekMessageTask<tarvex::zem::switching::MaintenanceModeConfigMsg> {
  public:
    MmodeConfigTask(VekMessageSender* sender, const std::string& correlationId, const std::string& replyTo)
        : VekMessageTask(sender, correlationId, replyTo) {}
    ~MmodeConfigTask() override = default;

    // PersistMmodeCfgToFile; then, with a sender, BuildReply and the sender's
    // TnMmodeConfigReply with the kept correlation id and reply-to.
    void Run() override;

    // Applies and stores the maintenance-mode configuration.
    virtual void PersistMmodeCfgToFile() = 0;
    // The result to send.
    virtual tarvex::zem::switching::MaintenanceModeConfigResultMsg BuildReply() = 0;
};

}  // namespace zem::zema
