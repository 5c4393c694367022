// The agent's command socket: a unixctl server of the Open vSwitch library on a Unix-domain
// socket, answering the agent's CLI commands (see cli_commands.h) with text or JSON replies.
#pragma once

#include <mutex>
#include <string>

#include "framework/cli/cli_command.h"
#include "framework/cli/owner_only_socket.h"
#include "framework/refcounted.h"

namespace zem::Korvel {

// One server per socket path. The start-up code holds a reference; Start posts the loop
// (Run) to the "framework" work group, where it occupies one worker for the server's life and
// runs every handler, one request at a time. Stop may be called from any thread, also before
// the loop has started, and returns at once. The object deletes itself with its last
// reference; the loop's work item holds one while it runs.
class CliServer : public RefCounted<CliServer, IRefCountable> {
  public:
    static constexpr const char* kSocketPath = "/var/run/tarvex/zem-korvel/korvel-cli";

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

    // Asks the loop to end and wakes it by connecting to the socket. Logs OPS00301 when the
    // socket cannot be reached; the loop still ends the next time it wakes.
    void Stop();

    // The command's success reply / error reply. Exactly one of them, once, per request.
    virtual void Reply(unixctl_conn* conn, const std::string& text);
    virtual void ReplyError(unixctl_conn* conn, const std::string& text);

    const std::string& GetSocketPath() const { return socketPath_; }

    // True while the loop serves requests (between registration and Stop).
    bool IsRunning() const;

    // Whether this server registered `command` (its registration condition held).
    bool Serves(const CliCommand& command) const;

  private:
    void RegisterCommands();

    const std::string socketPath_;
    OwnerOnlySocket socket_;
    int persona_ = 0;
    bool running_ = false;
    bool stopRequested_ = false;
    mutable std::mutex mutex_;  // guards running_ and stopRequested_
};

}  // namespace zem::Korvel
