// zem::zema::LumoHandler: the process-wide owner of the management-API helper "zemaLumo.py"
// (process "zemaLumo_py") and of its Unix socket "/etc/tarvex/zemaLumo". It starts the helper
// (ending the copy it started before), connects, walks the start dialogue (log level, option,
// "ping", "login", "ping" until "ready") and then carries calls from the rest of the agent:
// text commands with an expected reply (InvokeCommand) and numbered RPCs with a coded reply
// (InvokeRPC). A socket failure, a reply that does not come within the reply time-out or a
// reply above the size cap closes the socket and starts a new helper before the call returns.
//
// Wire format (u32 host byte order): request = frame type 1, data length, function code (10 for
// a command), data; reply = code, signed text length, text (used up to its first zero byte).
//
// Threads: any thread may call Start, InvokeCommand and InvokeRPC; the handler's lock (the
// Synchronizable base) serialises every call and every respawn, so a call waits while another
// is in progress. It is a leaf: callers may hold their own locks (portOperationLock included).
// The agent's shutdown and StopCalls (any thread) end every wait of a call: the reply awaited,
// the waits for the lock and the waits of a respawn; no call reaches the helper afterwards
// until the next Start. TerminateZemaLumoPy, RemovePermission, DeleteUser and CreateInstance
// take no lock and are for start-up and shutdown only. The helper is signalled only by the
// process id this object started; it leads a process group of its own, which is killed whole,
// and dies with the agent (Util::StartHelper); its standard output is discarded, its standard
// error goes to "/var/log/zemaLumo.err". The login credential never reaches a log line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/zema/common/synchronizable.h"
#include "app/zema/common/zema_constants.h"
#include "app/zema/ulvo/ulvo_clock.h"
#include "app/zema/ulvo/ulvo_constants.h"

namespace zem::zema {

struct LumoHandlerOptions {
    std::string python = kPythonInterpreter;
    std::string script = kLumoScript;
    // Arguments after "1" (tests: the socket and the state file).
    std::vector<std::string> extraArgs;
    std::string socketPath = kLumoSocket;
    std::string errorLog = kLumoErrorLog;
    std::string killLog = kLumoKillLog;
    std::string permissionScript = kLumoPermissionScript;
    std::string delUserTool = kDelUserTool;
    // Connection attempts to a new helper, one second apart.
    int connectAttempts = 60;
    // "ping" answers awaited for "ready", one second apart.
    int readyPings = 120;
    // How long one reply may take before the helper counts as hung.
    int replyTimeoutSec = 300;
    // Respawns started from inside a respawn (a failure during the start dialogue).
    int maxNestedSpawns = 1;
    // Null: the wall clock.
    UlvoClock* clock = nullptr;
};

// Function codes of the helper's RPCs.
enum LumoFunction : uint32_t {
    kLumoCommand = 10,
    kLumoLogicalSwitchSync = 11,
    kLumoVtepAddress = 12,
    kLumoHostProfile = 14,
    kLumoTransportNodeId = 15,
    kLumoPendoPathQuery = 17,
    kLumoVmsOnDvPortGroups = 18,
    kLumoPortDataValidation = 19,
    kLumoRuntimeUpdateOff = 22,
    kLumoPseudoUplink = 23,
    kLumoSwitchMode = 24,
    kLumoPrpConfig = 25,
    kLumoTeamingClear = 26,
    kLumoPrpClear = 27,
    kLumoPnicToLag = 29,
};
// InvokeRPC's answer when the call did not reach the helper.
inline constexpr uint32_t kLumoLocalFailure = 2;
// How long one of the helper's removal tools may run before it is killed.
inline constexpr std::chrono::milliseconds kLumoToolTimeout{10000};
// The take-down's removal step: both tools together, inside the agent's stop bound.
inline constexpr std::chrono::milliseconds kLumoCleanUpTimeout{5000};
// What each removal tool has at least, however little the take-down leaves the step.
inline constexpr std::chrono::milliseconds kLumoRemovalToolFloor{500};

class LumoHandler : public Synchronizable {
  public:
    // Creates the process-wide instance when none exists.
    static void CreateInstance(LumoHandlerOptions options = LumoHandlerOptions());
    // The instance, or null before CreateInstance.
    static LumoHandler* GetInstance();

    explicit LumoHandler(LumoHandlerOptions options = LumoHandlerOptions());
    // Closes the socket and ends the helper this object started.
    ~LumoHandler() override;

    // Starts the helper and walks the dialogue: 0 ready, -1 failed (logged). A dialogue call
    // that fails on the socket respawns the helper (once, nested); the start is then ready when
    // that helper is.
    int Start();
    // Sends `command`; 0 when the reply equals `expected` (any reply when it is empty), else -1.
    // `reply` holds the reply, or the local failure text.
    int InvokeCommand(const std::string& command, const std::string& expected, std::string& reply);
    // Sends RPC `code` with `length` bytes of `data`; the reply's code, or 2 when the call did not
    // reach the helper (`reply` then holds the failure text).
    uint32_t InvokeRPC(uint32_t code, const void* data, uint32_t length, std::string& reply);
    // Ends the helper this object started.
    void TerminateZemaLumoPy();
    // Runs the permission tool and then the user-removal tool within one deadline: `within` from
    // now, or less when the take-down's deadline leaves less (util/take_down_deadline.h). The
    // first has half of it, the second what the first left; each at least kLumoRemovalToolFloor.
    void RemovePermissionAndDeleteUser(const std::string& user,
                                       std::chrono::milliseconds within = kLumoCleanUpTimeout);
    // The permission tool, gone within `timeout` (its kill grace included): 0, or -1 (logged 42052).
    int RemovePermission(std::chrono::milliseconds timeout = kLumoToolTimeout);
    // The user-removal tool for `user`, gone within `timeout` (its kill grace included): 0, or -1
    // (logged 42050).
    int DeleteUser(const std::string& user, std::chrono::milliseconds timeout = kLumoToolTimeout);
    // Stops the calls: a reply awaited now is not awaited any longer (the call fails as a failed
    // read does, and starts no new helper), a caller waiting for the lock gives up (-1, or
    // kLumoLocalFailure, with the reply "LumoHandler stopped"), and so does every later call
    // until Start. Any thread; returns at once. The agent's shutdown has the same effect.
    void StopCalls();

    void SetLogin(const std::string& user, const std::string& credential);
    // Takes `fd`, a socket already connected to a helper (tools and fuzz targets): calls then go
    // over it as over the socket of a started helper.
    void UseConnectedSocket(int fd);
    // The helper's process id, -1 when none runs.
    int HelperPid() const { return helperPid_; }
    bool Connected() const { return lumoSockFd_ != -1; }

  protected:
    virtual uint32_t InvokeRPCInternal(uint32_t code, const void* data, uint32_t length, std::string& reply);
    virtual int InvokeCommandInternal(const std::string& command, const std::string& expected,
                                      std::string& reply);

  private:
    // Whether calls are stopped: StopCalls since the last Start, or the agent's shutdown.
    bool CallsStopped() const;
    // Takes the handler's lock for a call; false (nothing held) once calls are stopped.
    bool LockForCall(int line);
    // A pause of a respawn: skipped once calls are stopped, ended early by the agent's shutdown.
    void Pause(uint64_t usec);
    // Reads exactly `len` bytes of a reply, each wait bounded by the reply time-out: 0, or -1 on
    // a failure, the end of the stream, a time-out or the calls' stop (logged).
    int ReadExact(void* buf, size_t len);
    // Starts the helper again (nested at most maxNestedSpawns deep); -1 at once, with one INFO
    // line, once calls are stopped.
    int SpawnPyLumoInternal();
    int SpawnOnce();
    // A call that failed on the socket after the stop began: closes the socket and logs one
    // INFO line naming the cut call, and gives true; false while calls go on.
    bool CutByTheStop(const char* caller, const char* what);
    // Reads one reply: 0 with the code and text, -1 on a failure, a time-out or a cap breach.
    int ReadReply(uint32_t& code, std::string& reply);
    int GetLine(std::string& reply);
    // Writes one frame; 0, or -1 (header failure logged as 42058).
    int SendFrame(uint32_t function, const void* data, uint32_t length, bool& headerFailed);
    void CloseSocket();
    // Kills the helper this object started with its whole process group and appends the outcome
    // to the kill log; the text "no process found" when it was not running.
    std::string KillStartedHelper();
    // The command as logged: the login credential replaced by "****".
    std::string Masked(const std::string& command) const;
    // What the helper printed on its standard error (its tail).
    std::string HelperErrorTail() const;

    LumoHandlerOptions options_;
    UlvoClock* clock_;
    int lumoSockFd_ = -1;
    int helperPid_ = -1;
    int spawnDepth_ = 0;
    // Spawns that reached "ready": a start whose dialogue call respawned the helper (nested)
    // learns from it that the new helper is ready.
    int readySpawns_ = 0;
    std::string loginUser_;
    std::string loginCredential_;
    // Set by StopCalls, cleared by Start; stopFd_ (an eventfd, or -1) is readable while it is set.
    std::atomic<bool> callsStopped_{false};
    int stopFd_ = -1;
};

}  // namespace zem::zema
