#include "app/zema/core/tn_job_task.h"

#include <pthread.h>

#include <algorithm>

#include "app/zema/common/util.h"
#include "app/zema/common/zema_constants.h"
#include "app/zema/core/zema_util.h"
#include "app/zema/tarndb/db_tasks.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/ulvo_log.h"

namespace zem::Korvel {

namespace sw = tarvex::zem::switching;

void TNJobTask::Run() {
    ULVO_LOG(LOG_LEVEL_DEBUG).put("Transport Node Job task started");
    pthread_setname_np(pthread_self(), "zema:tnJob");
    const sw::TransportNodeJobMsg reply = ExecuteJob();
    if (sender_ != nullptr) sender_->SendTnJobReplyMsg(correlationId_, replyTo_, reply);
}

sw::TransportNodeJobMsg TNJobTask::ExecuteJob() {
    sw::TransportNodeJobMsg reply;
    if (request_.has_job_id()) reply.set_job_id(request_.job_id());
    if (request_.has_node_id()) reply.set_node_id(request_.node_id());
    if (request_.has_command()) reply.set_command(request_.command());
    if (request_.has_max_output_kb()) reply.set_max_output_kb(request_.max_output_kb());
    const std::string& command = request_.command();
    const bool json = command.rfind("get", 0) == 0 || command.rfind("list", 0) == 0;
    // The limit is the manager's number: capped before it becomes an int.
    const int maxKb =
        static_cast<int>(std::min<uint32_t>(request_.max_output_kb(), zema::kZemCliMaxOutputKb));
    std::string output;
    // The job thread's stop request (a take-down that is not the agent's shutdown, such as a
    // failed start) ends the tool as the shutdown does, so the thread's join never waits it out.
    zema::TaskThread* own = zema::FindTaskThread(zema::kTnJobTaskThread);
    const auto stopping = [own] { return own != nullptr && own->IsStopping(); };
    const int code = zema::ExecuteZemCliCmd(
        output, command, maxKb, json, zemcli_.empty() ? std::string(zema::kZemCliTool) : zemcli_, stopping);
    reply.set_return_code(code);
    reply.set_output(output);
    return reply;
}

void HostProfileTask::Run() {
    ULVO_LOG(LOG_LEVEL_DEBUG).put("HostProfileTask started");
    std::string data;
    request_.SerializeToString(&data);
    // The profile may carry the host's settings: its size is logged, not its bytes.
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("Processing HostProfileMsgwith HOSTPROFILEULVO70 - SetTnRealizationStatus(), data [%zu bytes]",
             data.size());
    std::string reply;
    const uint32_t result = zema::InvokeHelperRpc(zema::LumoFunction::kLumoHostProfile, data, reply);
    sw::HostProfileMsg answer;
    if (result != 0) {
        ULVO_LOG(LOG_LEVEL_ERROR).put("Host Profile message processing failed: [%s]", reply.c_str());
        answer.set_status(2);
        answer.set_error_message(reply);
    } else {
        ULVO_LOG(LOG_LEVEL_INFO).put("Host profile message processing Success");
        answer.set_status(1);
    }
    if (sender_ == nullptr) {
        ULVO_LOG(LOG_LEVEL_DEBUG).put("HostProfile reply skipped");
        return;
    }
    sender_->HostProfileReply(correlationId_, replyTo_, answer);
}

}  // namespace zem::Korvel
