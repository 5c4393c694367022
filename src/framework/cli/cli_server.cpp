#include "framework/cli/cli_server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "framework/cli/cli_commands.h"
#include "framework/cli/library_log.h"
#include "framework/logger.h"
#include "framework/util/error_text.h"
#include "framework/workgroup/framework_work_group.h"
#include "framework/workgroup/work_item.h"
#include "openvswitch/poll-loop.h"
#include "openvswitch/util.h"
#include "platform/snutil/sn_util.h"
#include "unixctl.h"

extern "C" {
#include "jsonrpc.h"
#include "openvswitch/json.h"
#include "openvswitch/list.h"
}

namespace zem::Korvel {
namespace {

// The server whose loop runs on this thread. The library keeps the extra argument of a
// command's first registration for the life of the process, so handlers cannot be handed the
// server itself: a later server (after a restart, or in another test) would receive a pointer
// to a deleted one. The library calls handlers only from inside unixctl_server_run, on the
// loop's own thread, which identifies the server.
thread_local CliServer* t_serving = nullptr;

// How often the loop looks at the running flag when its eventfd could not be made.
constexpr long long kStopCheckWithoutWakeUpMs = 1000;

// The library's records of its server and of one connection, as lib/unixctl.c of the 3.1
// series (the one scripts/build-ovs builds) lays them out. The loop reads the connection list
// to bound what a connection sends, and ends a connection as the library's kill_connection does.
struct LibraryConnection {
    ovs_list node;
    jsonrpc* rpc;
    json* requestId;
};
struct LibraryServer {
    struct pstream* listener;
    ovs_list conns;
    char* path;
};

void Dispatch(unixctl_conn* conn, int argc, const char* argv[], void* /*aux*/) {
    // argv[0] is the command name as the library matched it.
    CliServer* server = t_serving;
    if (server != nullptr) server->NoteRequest(conn);
    const CliCommand* command = server != nullptr ? server->Served(argv[0]) : nullptr;
    if (command == nullptr) {
        // Registered by an earlier server of this process (another table or node persona).
        const std::string error = std::string("\"") + argv[0] +
                                  "\" is not a valid command (use \"list-commands\" to see a "
                                  "list of valid commands)";
        unixctl_command_reply_error(conn, error.c_str());
        return;
    }
    command->handler(*server, conn, argc, argv, command->data);
}

// The library's command table is one process-wide map without a lock, and it keeps the
// argument range of a name's first registration for the life of the process. Both are
// guarded by g_registrationMutex; g_registeredRanges mirrors the ranges so that a later row
// of the same name with another range is not handed argument counts it never agreed to.
std::mutex g_registrationMutex;
std::map<std::string, std::pair<int, int>> g_registeredRanges;

// Names the library registers for itself: the server's own commands when it creates a server,
// and its logging module's "vlog/..." commands when it first logs. Registering one of them
// with another callback, before or after the library does, would end the process.
bool IsLibraryCommand(const char* name) {
    return std::strcmp(name, "list-commands") == 0 || std::strcmp(name, "version") == 0 ||
           std::strncmp(name, "vlog/", 5) == 0;
}

void LogRefusedRow(const char* name, const char* reason) {
    ZEM_LOG(LOG_LEVEL_ERROR, "framework")
        .put("CliServer: command %s not added: %s", name != nullptr ? name : "(null)", reason);
}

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
    RouteLibraryLog();
    for (const CliCommand& command : AgentCliCommands()) table_.push_back(Row{command});
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS00302").c_str())
            .put("Cannot create the Korvel cli server's wake-up: %s", Util::GetErrMsg(errno).c_str());
    }
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("Korvel cli socket %s", socketPath_.c_str());
}

CliServer::~CliServer() {
    if (wakeFd_ >= 0) close(wakeFd_);
}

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

bool CliServer::AddCommand(const CliCommand& command, const char* after) {
    if (command.name == nullptr || command.name[0] == '\0') {
        LogRefusedRow(command.name, "the row has no name");
        return false;
    }
    if (command.handler == nullptr) {
        LogRefusedRow(command.name, "the row has no handler");
        return false;
    }
    if (command.minArgs < 0 || command.minArgs > command.maxArgs) {
        LogRefusedRow(command.name, "the argument range is not 0 <= min <= max");
        return false;
    }
    if (IsLibraryCommand(command.name)) {
        LogRefusedRow(command.name, "the name belongs to the unixctl library");
        return false;
    }
    CliCommand row = command;
    if (row.usage == nullptr) row.usage = "";

    std::lock_guard<std::mutex> lock(mutex_);
    if (sealed_) {
        LogRefusedRow(command.name, "the server has already registered its commands");
        return false;
    }
    auto position = table_.end();
    bool anchored = after == nullptr;
    for (auto it = table_.begin(); it != table_.end(); ++it) {
        if (std::strcmp(it->command.name, command.name) == 0) {
            LogRefusedRow(command.name, "the name is already in the table");
            return false;
        }
        if (after != nullptr && std::strcmp(it->command.name, after) == 0) {
            position = it + 1;
            anchored = true;
        }
    }
    if (!anchored) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .put("CliServer: command %s not added: no row %s to follow", command.name, after);
        return false;
    }
    table_.insert(position, Row{row});
    return true;
}

std::vector<std::string> CliServer::CommandNames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    names.reserve(table_.size());
    for (const Row& row : table_) names.emplace_back(row.command.name);
    return names;
}

bool CliServer::AddCommandsAfterNearest(std::span<const CliCommand> rows,
                                        std::span<const char* const> earlierRows) {
    const std::vector<std::string> names = CommandNames();
    const char* after = nullptr;
    for (const char* row : earlierRows) {
        for (const std::string& name : names)
            if (name == row) after = row;
        if (after != nullptr) break;
    }
    bool ok = true;
    for (const CliCommand& row : rows) {
        ok = AddCommand(row, after) && ok;
        after = row.name;
    }
    return ok;
}

void CliServer::Run() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sealed_ = true;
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
        BoundRequests();
        sigpipe.Drain();
        DrainLibraryLog();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_) break;
        }
        unixctl_server_wait(socket_.server());
        // Stop's own wake-up, which needs no socket (without one, the loop looks at the flag
        // once a second); and the library's log messages.
        if (wakeFd_ >= 0) {
            poll_fd_wait(wakeFd_, POLLIN);
        } else {
            poll_timer_wait(kStopCheckWithoutWakeUpMs);
        }
        if (LibraryLogFd() >= 0) poll_fd_wait(LibraryLogFd(), POLLIN);
        poll_block();
        if (wakeFd_ >= 0) {
            eventfd_t ignored;
            (void)eventfd_read(wakeFd_, &ignored);
        }
    }
    t_serving = outer;

    requestStart_.clear();
    socket_.Destroy();
    DrainLibraryLog();
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("Cli server terminated");
}

void CliServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        stopRequested_ = true;
        struct jsonrpc* client = nullptr;
        if (unixctl_client_create(socketPath_.c_str(), &client) != 0) {
            ZEM_LOG(LOG_LEVEL_ERROR, "framework")
                .tag(Logger::ErrorCodeTag("OPS00301").c_str())
                .put("unixctl client create failed");
        } else {
            jsonrpc_close(client);
        }
        // The connect wakes the loop only while the socket can be reached (its file may have
        // been removed, descriptors may run out); this wake-up needs neither.
        if (wakeFd_ >= 0) (void)eventfd_write(wakeFd_, 1);
    }
    DrainLibraryLog();
}

void CliServer::NoteRequest(unixctl_conn* conn) {
    const auto* c = reinterpret_cast<const LibraryConnection*>(conn);
    requestStart_[conn] = jsonrpc_get_received_bytes(c->rpc);
}

void CliServer::BoundRequests() {
    auto* server = reinterpret_cast<LibraryServer*>(socket_.server());
    if (server == nullptr) return;
    std::map<const void*, unsigned> live;
    for (ovs_list* node = server->conns.next; node != &server->conns;) {
        ovs_list* next = node->next;
        auto* conn = reinterpret_cast<LibraryConnection*>(node);
        const unsigned received = jsonrpc_get_received_bytes(conn->rpc);
        auto known = requestStart_.find(conn);
        // A connection not seen before (or a new one at a freed one's address, whose count is
        // below the old mark) counts from its first byte.
        unsigned start = known != requestStart_.end() && known->second <= received ? known->second : 0;
        if (received - start > kMaxRequestBytes) {
            ZEM_LOG(LOG_LEVEL_ERROR, "framework")
                .put("CliServer: closing connection %s: a request passed %zu bytes",
                     jsonrpc_get_name(conn->rpc), kMaxRequestBytes);
            ovs_list_remove(&conn->node);
            jsonrpc_close(conn->rpc);
            json_destroy(conn->requestId);
            free(conn);
        } else {
            live[conn] = start;
        }
        node = next;
    }
    requestStart_ = std::move(live);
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

const CliCommand* CliServer::Served(const char* name) const {
    for (const Row& row : table_) {
        if (row.served && std::strcmp(row.command.name, name) == 0) return &row.command;
    }
    return nullptr;
}

const CliCommand* CliServer::TableRow(const char* name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Row& row : table_) {
        if (std::strcmp(row.command.name, name) == 0) return &row.command;
    }
    return nullptr;
}

void CliServer::RegisterCommands() {
    std::lock_guard<std::mutex> lock(g_registrationMutex);
    for (Row& row : table_) {
        const CliCommand& command = row.command;
        const bool wanted =
            command.when == CliRegistration::kAlways ||
            (command.when == CliRegistration::kSmartNICHost && persona_ == SNUtil::kPersonaHostWithSmartNICs);
        if (!wanted) continue;
        const auto [range, fresh] =
            g_registeredRanges.try_emplace(command.name, command.minArgs, command.maxArgs);
        if (!fresh && range->second != std::pair(command.minArgs, command.maxArgs)) {
            ZEM_LOG(LOG_LEVEL_ERROR, "framework")
                .put(
                    "CliServer: command %s not served: registered earlier in this process with %d to %d "
                    "arguments",
                    command.name, range->second.first, range->second.second);
            continue;
        }
        // The library ignores a second registration of a name with the same callback.
        unixctl_command_register(command.name, command.usage, command.minArgs, command.maxArgs, Dispatch,
                                 nullptr);
        row.served = true;
    }
}

}  // namespace zem::Korvel
