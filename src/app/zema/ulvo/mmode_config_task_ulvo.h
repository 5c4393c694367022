// zem::zema::MmodeConfigTaskUlvo: one management-plane MaintenanceModeConfigMsg, made by the
// receive path's factory and run on "hostSyncTaskThread" in order with host configurations. Run
// (of MmodeConfigTask) validates the request, keeps it in the maintenance-mode file, turns the
// published health down or lets it come back, switches the product tool's own mode and the
// manager's flag that the VIF paths consult, then answers with a MaintenanceModeConfigResultMsg.
// UpdateCache brings the flag and the health back from the file once at start.
//
// Threads: the task runs on the host-sync task thread and takes no lock of its own; the manager
// flag and the health record take theirs, the helper link serialises itself. UpdateCache runs
// on the start-up path before any request is taken.
#pragma once

#include <string>

#include "app/zema/common/host_config_task.h"
#include "app/zema/common/zema_constants.h"

namespace zem::zema {

// Where the task keeps its file and which product tool it runs; tests point them into a
// temporary folder before any task runs.
struct MmodeConfigSettings {
    std::string file = kMmodeConfigFile;
    std::string zemcli = kZemCliTool;
};
MmodeConfigSettings& MmodeConfigTaskSettings();

class MmodeConfigTaskUlvo : public MmodeConfigTask {
  public:
    // Result codes of the task (0 success).
    static constexpr int kInvalidSetting = 8750;
    static constexpr int kVnicConnected = 8751;
    // The request could not be kept in the file: the general failure of host configuration.
    static constexpr int kFileNotKept = 8700;
    static constexpr int kToolDidNotSwitch = 8754;
    // The mode settings of a request and the states of a reply.
    static constexpr int kLeave = 0;
    static constexpr int kEnter = 1;
    static constexpr int kEnterSkipVnicCheck = 2;
    static constexpr int kStateIn = 1;
    static constexpr int kStateOut = 3;

    MmodeConfigTaskUlvo(VekMessageSender* sender, const std::string& correlationId,
                        const std::string& replyTo)
        : MmodeConfigTask(sender, correlationId, replyTo) {}
    ~MmodeConfigTaskUlvo() override = default;

    // The factory of the receive path: an empty request and result 0; the caller owns the task.
    static MmodeConfigTaskUlvo* Create(VekMessageSender* sender, const std::string& correlationId,
                                       const std::string& replyTo);

    // Validates, keeps the request in the file, then enters or leaves maintenance mode. An
    // invalid request changes nothing; a tool failure raises the result but the mode still
    // changes; a file that could not be written raises the result to kFileNotKept (8700: the
    // mode would not survive a restart, so success is not answered) and the mode still changes.
    void PersistMmodeCfgToFile() override;
    // The reply: the request's ids, the manager's flag as it stands now, the result code.
    tarvex::zem::switching::MaintenanceModeConfigResultMsg BuildReply() override;

    // True when the request may be applied; false raises the result (8750 or 8751).
    bool ValidateMmodeConfigMsg(const tarvex::zem::switching::MaintenanceModeConfigMsg& msg);

    // At start: restores the manager's flag and the health record from the file (the product
    // tool is not run). A missing, empty or unreadable file changes nothing.
    static void UpdateCache();

    int ResultCode() const { return resultCode_; }

  private:
    void RaiseResult(int code) {
        if (code > resultCode_) resultCode_ = code;
    }
    // False when the file could not be opened or written (logged).
    bool WriteFile();

    int resultCode_ = 0;
};

}  // namespace zem::zema
