// TNJobTask and HostProfileTask: the management plane's transport-node jobs and host profiles.
//
// TNJobTask runs one command of the product tool ("zemcli --cmd <command>", the command as one
// argument, never through a shell; " | json" added for commands beginning with "get" or "list")
// and answers with the tool's return code and output. It runs on "tnJobTaskThread"; that
// thread's stop request, like the agent's shutdown, kills a running tool.
// HostProfileTask hands the serialised profile to the helper (RPC 14) and answers 1 (applied) or
// 2 (failed, with the helper's text). It runs on "hostSyncTaskThread". Without a sender neither
// answers. A job's output limit is capped at kZemCliMaxOutputKb.
#pragma once

#include <string>

#include "app/zema/common/vek_message_task.h"
#include "proto/switching.pb.h"

namespace zem::Korvel {

class TNJobTask : public zema::VekMessageTask<tarvex::zem::switching::TransportNodeJobMsg> {
  public:
    using VekMessageTask::VekMessageTask;
    void Run() override;
    // The reply to the request (fields 1-4 copied, the tool's return code and output added).
    virtual tarvex::zem::switching::TransportNodeJobMsg ExecuteJob();

    // The product tool run (the host's tool unless a test names another).
    void SetZemCli(std::string path) { zemcli_ = std::move(path); }

  private:
    std::string zemcli_;
};

class HostProfileTask : public zema::VekMessageTask<tarvex::zem::switching::HostProfileMsg> {
  public:
    using VekMessageTask::VekMessageTask;
    void Run() override;
};

}  // namespace zem::Korvel
