// The agent's command socket: a unixctl server of the Open vSwitch library on a Unix-domain
// socket, answering the agent's CLI commands (see cli_commands.h) with text or JSON replies.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "framework/cli/cli_command.h"
#include "framework/cli/owner_only_socket.h"
#include "framework/refcounted.h"

namespace zem::Korvel {

// One server per socket path. The start-up code holds a reference; Start posts the loop
// (Run) to the "framework" work group, where it occupies one worker for the server's life and
// runs every handler, one request at a time. Stop may be called from any thread, also before
// the loop has started, and returns at once. The object deletes itself with its last
// reference; the loop's work item holds one while it runs.
//
// The command table is the agent's built-in table (cli_commands.h) plus the rows that layers
// above the framework add with AddCommand before the loop starts; from then on it is fixed.
class CliServer : public RefCounted<CliServer, IRefCountable> {
  public:
    static constexpr const char* kSocketPath = "/var/run/tarvex/zem-korvel/korvel-cli";

    // The most a connection may send for one request (counted from the end of its last request
    // the agent served, or from its first byte); a connection past it is closed, with an error
    // line, and what it sent is dropped.
    static constexpr size_t kMaxRequestBytes = 1048576;

    // A server for kSocketPath.
    CliServer();
    // A server for another socket path.
    explicit CliServer(std::string socketPath);
    ~CliServer() override;

    CliServer(const CliServer&) = delete;
    CliServer& operator=(const CliServer&) = delete;

    // Posts Run to the "framework" work group. Logs an error and does nothing else when there
    // is no such group or it refuses the item.
    void Start();

    // The server loop. Creates the socket (owner-only, mode 0600), registers the commands and
    // serves requests until Stop. When the socket cannot be created it logs OPS00302 and
    // returns at once. Returns at once, without serving, when Stop came first.
    void Run();

    // Asks the loop to end and wakes it: by connecting to the socket (logs OPS00301 when the
    // socket cannot be reached) and through a wake-up of its own that needs no socket, so the
    // loop ends also when the socket file is gone.
    void Stop();

    // The command's success reply / error reply. Exactly one of them, once, per request.
    virtual void Reply(unixctl_conn* conn, const std::string& text);
    virtual void ReplyError(unixctl_conn* conn, const std::string& text);

    // Adds `command` to this server's table, right after the row named `after` (a built-in
    // row or one added earlier), or at the end of the table when `after` is null. The row is
    // registered and served like a built-in one, under its registration condition. May be
    // called from any thread, concurrently, until Run begins.
    //
    // Returns true when the row was added. Returns false, logs an error and leaves the table
    // as it was when the name is already in the table or is one of the unixctl library's own
    // ("list-commands", "version", "vlog/..."), when `after` names no row of it, when the row
    // has no name or no handler or an argument range that is not 0 <= min <= max, or when the
    // loop has already begun (the table is then fixed).
    bool AddCommand(const CliCommand& command, const char* after = nullptr);

    // Adds `rows` in their order, the first right after the first name of `earlierRows` (nearest
    // first) that the table holds, or at the end when it holds none. False when a row could not
    // be added (each failure logged by AddCommand; the other rows are still added).
    bool AddCommandsAfterNearest(std::span<const CliCommand> rows, std::span<const char* const> earlierRows);

    // The names of the table's rows in registration order, whatever the node persona.
    std::vector<std::string> CommandNames() const;

    const std::string& GetSocketPath() const { return socketPath_; }

    // True while the loop serves requests (between registration and Stop).
    bool IsRunning() const;

    // The row of `name` when this server registered it (it is in the table and its
    // registration condition held), else null. Meaningful once the loop has registered its
    // commands; called on the loop's thread.
    const CliCommand* Served(const char* name) const;

    // The table's row of `name`, served or not; null when there is none. For callers that run a
    // row's handler themselves (the fuzz targets of the rows' arguments).
    const CliCommand* TableRow(const char* name) const;

    // Marks where the request now dispatched on `conn` ended in the connection's bytes. Called
    // on the loop's thread.
    void NoteRequest(unixctl_conn* conn);

  private:
    struct Row {
        CliCommand command;
        bool served = false;  // registered by this server's loop
    };

    void RegisterCommands();
    // Closes every connection whose bytes since its last request passed kMaxRequestBytes.
    void BoundRequests();

    const std::string socketPath_;
    OwnerOnlySocket socket_;
    int persona_ = 0;
    bool running_ = false;
    bool stopRequested_ = false;
    bool sealed_ = false;     // the loop has begun: table_ no longer changes
    int wakeFd_ = -1;         // eventfd the loop waits on besides the socket; -1 when none
    std::vector<Row> table_;  // registration order; written only before sealed_
    // Loop thread only: per open connection, its received-byte count when its last request was
    // dispatched.
    std::map<const void*, unsigned> requestStart_;
    mutable std::mutex mutex_;  // guards running_, stopRequested_, sealed_ and table_ until sealed_
};

}  // namespace zem::Korvel
