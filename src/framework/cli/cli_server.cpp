#include "framework/cli/cli_server.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <string>
#include <utility>

#include "framework/cli/cli_commands.h"
#include "framework/logger.h"
#include "framework/util/error_text.h"
#include "framework/workgroup/framework_work_group.h"
#include "framework/workgroup/work_item.h"
#include "openvswitch/poll-loop.h"
#include "platform/snutil/sn_util.h"
#include "unixctl.h"

extern "C" {
#include "jsonrpc.h"
}

namespace zem::Korvel {
namespace {

// The server whose loop runs on this thread. The library keeps the extra argument of a
// command's first registration for the life of the process, so handlers cannot be handed the
// server itself: a later server (after a restart, or in another test) would receive a pointer
// to a deleted one. The library calls handlers only from inside unixctl_server_run, on the
// loop's own thread, which identifies the server.
thread_local CliServer* t_serving = nullptr;

void Dispatch(unixctl_conn* conn, int argc, const char* argv[], void* aux) {
    const CliCommand& command = *static_cast<const CliCommand*>(aux);
    CliServer* server = t_serving;
    if (server == nullptr || !server->Serves(command)) {
        // Registered by an earlier server of this process under another node persona.
        const std::string error = std::string("\"") + command.name +
                                  "\" is not a valid command (use \"list-commands\" to see a "
                                  "list of valid commands)";
        unixctl_command_reply_error(conn, error.c_str());
        return;
    }
    command.handler(*server, conn, argc, argv, command.data);
}

// The library's command table is one process-wide map without a lock.
std::mutex g_registrationMutex;

// The library writes replies with send(2) without MSG_NOSIGNAL, and the agent keeps the default
// SIGPIPE action, so a client that hangs up before its reply would end the agent. While it
// lives, SIGPIPE is blocked on the loop's thread (a write to a closed connection then fails
// with EPIPE only), and Drain discards what such writes left pending.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    }
    ~SigpipeBlock() {
        Drain();
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    void Drain() {
        const timespec zero = {0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
        }
    }

  private:
    sigset_t pipe_;
    sigset_t saved_;
};

}  // namespace

CliServer::CliServer() : CliServer(std::string(kSocketPath)) {}

CliServer::CliServer(std::string socketPath) : socketPath_(std::move(socketPath)), socket_(socketPath_) {
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("Korvel cli socket %s", socketPath_.c_str());
}

CliServer::~CliServer() = default;

void CliServer::Start() {
    ZEM_LOG(LOG_LEVEL_DEBUG, "framework").put("Start running cli server");
    WorkGroup* group = GetFrameworkWorkGroup();
    if (group == nullptr || !group->Post(MakeWorkItem(this, &CliServer::Run))) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS00302").c_str())
            .put("Cannot create Korvel unixctl server: %s",
                 group == nullptr ? "no framework work group" : "framework work group refused");
    }
}

void CliServer::Run() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopRequested_) return;
    }
    const int error = socket_.Create();
    if (error != 0) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS00302").c_str())
            .put("Cannot create Korvel unixctl server: %s", Util::GetErrMsg(error).c_str());
        return;
    }
    persona_ = SNUtil::GetNodePersona();
    RegisterCommands();

    bool serve;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A Stop that came before this point has already tried to wake the loop.
        serve = !stopRequested_;
        running_ = serve;
    }
    CliServer* const outer = t_serving;
    t_serving = this;
    SigpipeBlock sigpipe;
    while (serve) {
        unixctl_server_run(socket_.server());
        sigpipe.Drain();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_) break;
        }
        unixctl_server_wait(socket_.server());
        poll_block();
    }
    t_serving = outer;

    socket_.Destroy();
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("Cli server terminated");
}

void CliServer::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    stopRequested_ = true;
    struct jsonrpc* client = nullptr;
    if (unixctl_client_create(socketPath_.c_str(), &client) != 0) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS00301").c_str())
            .put("unixctl client create failed");
        return;
    }
    jsonrpc_close(client);
}

void CliServer::Reply(unixctl_conn* conn, const std::string& text) {
    unixctl_command_reply(conn, text.c_str());
}

void CliServer::ReplyError(unixctl_conn* conn, const std::string& text) {
    unixctl_command_reply_error(conn, text.c_str());
}

bool CliServer::IsRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

bool CliServer::Serves(const CliCommand& command) const {
    return command.when == CliRegistration::kAlways ||
           (command.when == CliRegistration::kSmartNICHost && persona_ == SNUtil::kPersonaHostWithSmartNICs);
}

void CliServer::RegisterCommands() {
    std::lock_guard<std::mutex> lock(g_registrationMutex);
    for (const CliCommand& command : AgentCliCommands()) {
        if (!Serves(command)) continue;
        // The library ignores a second registration of a name with the same callback.
        unixctl_command_register(command.name, command.usage, command.minArgs, command.maxArgs, Dispatch,
                                 const_cast<CliCommand*>(&command));
    }
}

}  // namespace zem::Korvel
