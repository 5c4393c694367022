/*
 * Public calls take the handler's lock, do their work in an Internal method and give the lock back
 * through a scope guard. A call is one frame written by SendFrame and one reply read by ReadReply,
 * and when either fails the socket is closed and SpawnPyLumoInternal starts a new helper, unless
 * the calls are stopped. The start itself talks to the new helper through InvokeCommandInternal,
 * so the two recurse into each other, and spawnDepth_ bounds that recursion. lumoSockFd_ at -1
 * means "not connected" throughout, and helperPid_ at -1 means "no helper to end". Waits look at
 * CallsStopped, which joins the flag set by StopCalls with the agent's shutdown.
 */
#include "app/zema/ulvo/lumo_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "app/zema/common/options.h"
#include "app/zema/common/util.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "framework/util/argv_command.h"
#include "framework/util/descriptor_io.h"
#include "framework/util/error_text.h"
#include "framework/util/helper_pids.h"
#include "framework/util/helper_process.h"
#include "framework/util/shutdown_pipe.h"
#include "framework/util/take_down_deadline.h"
#include "framework/util/unix_socket.h"
#include "platform/rix/workflow_util.h"

namespace zem::zema {

namespace {

// Sent as raw memory, so the order and width of the fields are the wire layout. The command "ping"
// goes out as {1, 4, 10} and then its four characters, 16 bytes in all, with no closing zero byte.
struct LumoFrameHeader {
    uint32_t type;
    uint32_t length;
    uint32_t function;
};
// Read straight from the socket into this struct. The length is signed: zero or a negative value
// means that no text follows the header.
struct LumoReplyHeader {
    uint32_t code;
    int32_t length;
};
// Padding or a changed field would shift every byte after it on the stream, so the sizes are
// pinned at compile time.
static_assert(sizeof(LumoFrameHeader) == 12 && sizeof(LumoReplyHeader) == 8, "helper frames");

constexpr const char* kNotInitialized = "LumoHandler not initialized";
constexpr const char* kCallsStopped = "LumoHandler stopped";
constexpr const char* kNoProcessFound = "no process found";
constexpr size_t kErrorTailBytes = 1024;

// Built on first use. Both users hold InstanceMutex while they touch the pointer, which keeps the
// test for an existing instance and its creation one step.
std::unique_ptr<LumoHandler>& Instance() {
    static std::unique_ptr<LumoHandler> instance;
    return instance;
}
std::mutex& InstanceMutex() {
    static std::mutex mutex;
    return mutex;
}

void TagSpanError(const std::string& text) {
    zem::rix::WorkflowUtil::SetCurSpanTag(kSpanTagError, true);
    zem::rix::WorkflowUtil::SetCurSpanTag(kSpanTagErrorMsg, text);
}

// Releases the handler's lock at the end of a call's scope.
struct UnlockAtEnd {
    // Does not take the lock: the caller must hold it already, through a LockForCall that returned
    // true. Building this guard after a refused lock would release a lock the thread does not own.
    explicit UnlockAtEnd(Synchronizable& lock) : lock_(lock) {}
    ~UnlockAtEnd() { lock_.Unlock(); }
    UnlockAtEnd(const UnlockAtEnd&) = delete;
    UnlockAtEnd& operator=(const UnlockAtEnd&) = delete;
    Synchronizable& lock_;
};

// Runs one removal tool within `within` all told: its kill grace (a quarter of it, at most the
// usual second) comes out of it, so that a tool deaf to SIGTERM is gone by then as well.
// 0 when it exited 0; -1 otherwise. Its standard output (at most 64,000 bytes) goes to `output`.
int RunRemovalTool(const std::vector<std::string>& args, std::chrono::milliseconds within,
                   std::string& output) {
    Util::ChildRequest request;
    request.args = args;
    // With 10,000 ms the grace is 1,000 and the run time 9,000; with 500 ms they are 125 and 375.
    // The two always add up to `within`, except where the floor of 1 ms below lifts a run time of
    // zero.
    request.killGrace = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), within / 4);
    request.timeout =
        std::max<std::chrono::milliseconds>(std::chrono::milliseconds(1), within - request.killGrace);
    request.maxOutputBytes = 64000;
    // Take-down steps run it after the shutdown.
    request.stopAtShutdown = false;
    const Util::ChildResult result = Util::RunChild(request);
    // Appended before the result is judged, so a caller also has the output of a failed tool for
    // its error line.
    output += result.out;
    return result.Succeeded() ? 0 : -1;
}

// localtime_r fills the caller's own struct instead of the buffer localtime shares across the
// process, so threads do not overwrite each other's result.
std::string WallClockText() {
    char when[64] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(when, sizeof(when), "%a %b %e %H:%M:%S %Z %Y", &tm);
    return when;
}

}  // namespace

void LumoHandler::CreateInstance(LumoHandlerOptions options) {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    // The first creation wins: when an instance exists already, the options of a later call are
    // dropped without a word.
    if (!Instance()) Instance() = std::make_unique<LumoHandler>(std::move(options));
}

// The pointer is borrowed; the process-wide instance stays the owner, so callers must not delete
// it.
LumoHandler* LumoHandler::GetInstance() {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    return Instance().get();
}

// clock_ is chosen from options_ after the argument was moved into it, which relies on options_
// being declared before clock_ in the class. A clock given in the options is not owned and must
// outlive the handler. The eventfd is non-blocking so that Start can drain it without hanging when
// nothing was written.
LumoHandler::LumoHandler(LumoHandlerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &DefaultUlvoClock()),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// No lock is taken here, so no call may still be running when the handler is destroyed. stopFd_
// goes last.
LumoHandler::~LumoHandler() {
    CloseSocket();
    KillStartedHelper();
    if (stopFd_ != -1) ::close(stopFd_);
}

void LumoHandler::StopCalls() {
    // The flag is set before the eventfd is written, so a wait woken by the eventfd already finds
    // CallsStopped true. The exchange lets one caller through per stop, and repeated stops write
    // nothing more.
    if (callsStopped_.exchange(true)) return;
    if (stopFd_ != -1) {
        const uint64_t one = 1;
        if (::write(stopFd_, &one, sizeof(one)) < 0) {
            // The flag alone still ends every wait within its next look.
        }
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] calls to zemaLumo.py are stopped", "StopCalls");
}

// Start clears the flag but not the agent's shutdown, so a Start during the shutdown is still
// refused.
bool LumoHandler::CallsStopped() const {
    return callsStopped_.load() || Util::IsShuttingDown();
}

// True means that the caller owns the lock and must release it, which the public calls do by
// building UnlockAtEnd right after. The condition is handed to the lock so that a waiting caller
// can give up when the stop comes.
bool LumoHandler::LockForCall(int line) {
    if (!LockUnless(__FILE__, line, static_cast<int64_t>(pthread_self()), [this] { return CallsStopped(); }))
        return false;
    // The stop came while the lock was being released to this caller.
    if (!CallsStopped()) return true;
    Unlock();
    return false;
}

// The sleep watches the shutdown pipe and not stopFd_, so a StopCalls made during a pause is
// noticed at the first check after it. That is why the respawn looks at CallsStopped again after
// its pauses.
void LumoHandler::Pause(uint64_t usec) {
    if (!CallsStopped()) clock_->SleepUsecUnlessReadable(usec, fdShutdown[0]);
}

// A stream socket may hand over a reply in pieces: an 8-byte header can come as 3 bytes and then
// 5, so the loop goes on until `len` bytes are there. Each round starts a fresh time-out, so a
// reply that trickles in may take longer in all than replyTimeoutSec.
int LumoHandler::ReadExact(void* buf, size_t len) {
    auto* out = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < len) {
        // poll skips negative descriptors, so a stopFd_ of -1 does no harm here. The list is
        // rebuilt in each round, which also clears the result bits that the next test reads.
        struct pollfd fds[3] = {{lumoSockFd_, POLLIN, 0}, {fdShutdown[0], POLLIN, 0}, {stopFd_, POLLIN, 0}};
        const int ready = CallsStopped() ? 0 : ::poll(fds, 3, options_.replyTimeoutSec * 1000);
        if (ready < 0 && errno == EINTR) continue;
        // Tested before the result of poll: once the calls are stopped, a reply that arrived at
        // the same moment is not read either.
        if (CallsStopped()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] the reply of zemaLumo.py is not awaited any longer: its calls are stopped",
                     "ReadReply");
            return -1;
        }
        // A hang-up or an error goes on to the read, which still delivers bytes sent before the
        // peer closed and then reports the end or the failure itself.
        if (ready <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return -1;
        const ssize_t n = ::read(lumoSockFd_, out + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the stream. It counts as a failure because the loop only reads while
        // bytes are still owed.
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The pair is sent only in the dialogue of a start, so a helper that has logged in already keeps
// its login until the next start.
void LumoHandler::SetLogin(const std::string& user, const std::string& credential) {
    loginUser_ = user;
    loginCredential_ = credential;
}

// The handler owns `fd` from here on and closes it like a socket of its own. helperPid_ is left as
// it is.
void LumoHandler::UseConnectedSocket(int fd) {
    CloseSocket();
    lumoSockFd_ = fd;
}

std::string LumoHandler::Masked(const std::string& command) const {
    // Other commands, and a login while no credential is set, are shown unchanged. A command
    // shorter than six characters simply compares unequal.
    if (command.compare(0, 6, "login=") != 0 || loginCredential_.empty()) return command;
    const auto bar = command.rfind('|');
    return bar == std::string::npos ? command : command.substr(0, bar + 1) + "****";
}

std::string LumoHandler::HelperErrorTail() const {
    std::ifstream in(options_.errorLog, std::ios::binary);
    if (!in) return std::string();
    in.seekg(0, std::ios::end);
    const auto size = static_cast<size_t>(in.tellg());
    // A log of 5,000 bytes is read from offset 3,976, one of 300 bytes from its start. The file is
    // opened for appending at each start, so the bound keeps old output from filling the log line.
    const size_t from = size > kErrorTailBytes ? size - kErrorTailBytes : 0;
    in.seekg(static_cast<std::streamoff>(from));
    std::string text(size - from, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// May be called repeatedly: the -1 left behind keeps a descriptor number from being closed twice,
// after the system may have given it to another file.
void LumoHandler::CloseSocket() {
    if (lumoSockFd_ != -1) ::close(lumoSockFd_);
    lumoSockFd_ = -1;
}

// The pid is forgotten before the signal goes out, so no later call can signal a number that may
// by then belong to another process. The returned text is also a result: SpawnOnce compares it
// with kNoProcessFound to learn that nothing is left to end.
std::string LumoHandler::KillStartedHelper() {
    if (helperPid_ <= 0) return kNoProcessFound;
    const int pid = helperPid_;
    helperPid_ = -1;
    // The kill signal to the helper's whole group, frozen or not: nothing it started stays.
    if (Util::EndHelper(pid, std::chrono::milliseconds(0)) == Util::HelperEnd::NotRunning)
        return kNoProcessFound;
    std::ofstream log(options_.killLog, std::ios::app);
    if (log) log << WallClockText() << " process [" << pid << "] killed\n";
    return "process [" + std::to_string(pid) + "] killed";
}

int LumoHandler::Start() {
    // A new start takes calls again.
    if (callsStopped_.exchange(false) && stopFd_ != -1) {
        uint64_t count = 0;
        if (::read(stopFd_, &count, sizeof(count)) < 0) {
            // Nothing was left to read.
        }
    }
    if (!LockForCall(__LINE__)) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] zema is shutting down, cancelling attempt to respawn zemaLumo.",
                 "SpawnPyLumoInternal");
        return -1;
    }
    UnlockAtEnd unlock(*this);
    return SpawnPyLumoInternal();
}

// The lock is held over the whole exchange and any respawn that follows. Replies carry no request
// number, so they belong to their requests by order alone, and two interleaved calls would receive
// each other's answers.
int LumoHandler::InvokeCommand(const std::string& command, const std::string& expected, std::string& reply) {
    if (!LockForCall(__LINE__)) {
        reply = kCallsStopped;
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] calls to zemaLumo.py are stopped: command [%s] not sent", "InvokeCommand",
                 Masked(command).c_str());
        return -1;
    }
    UnlockAtEnd unlock(*this);
    return InvokeCommandInternal(command, expected, reply);
}

uint32_t LumoHandler::InvokeRPC(uint32_t code, const void* data, uint32_t length, std::string& reply) {
    if (!LockForCall(__LINE__)) {
        reply = kCallsStopped;
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] calls to zemaLumo.py are stopped: RPC [%u] not sent", "InvokeRPC", code);
        return kLumoLocalFailure;
    }
    UnlockAtEnd unlock(*this);
    return InvokeRPCInternal(code, data, length, reply);
}

// The call methods ask this first after a socket failure; only a false answer leads on to the
// error lines and the respawn.
bool LumoHandler::CutByTheStop(const char* caller, const char* what) {
    if (!CallsStopped()) return false;
    // The stream may still carry the cut call's reply: the next start opens a new one.
    CloseSocket();
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] [%s] cut short by the stop: zemaLumo.py is not restarted", caller, what);
    return true;
}

int LumoHandler::SpawnPyLumoInternal() {
    // Once the stop began nothing is started again, nor is the running helper ended for it.
    if (CallsStopped()) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] zema is shutting down, cancelling attempt to respawn zemaLumo.",
                 "SpawnPyLumoInternal");
        return -1;
    }
    // With maxNestedSpawns at 1, a start runs at depth 1 and a failure in its dialogue starts a
    // second one at depth 2. A failure inside that one finds 2 > 1 and gives up here, which ends
    // the recursion. The counter is plain because the handler's lock guards it.
    if (spawnDepth_ > options_.maxNestedSpawns) {
        ULVO_ERROR("42062").put(
            "[%s] zemaLumo.py failed again while it was being started, giving up this attempt",
            "SpawnPyLumoInternal");
        return -1;
    }
    ++spawnDepth_;
    const int rc = SpawnOnce();
    --spawnDepth_;
    return rc;
}

int LumoHandler::SpawnOnce() {
    const char* name = "SpawnPyLumoInternal";
    zem::rix::WorkflowUtil span("LumoHandler.SpawnPyLumoInternal");
    // Reported before anything else, so every failed return below leaves the helper marked as not
    // ready; reaching the end of the dialogue turns it back.
    CallSlot(Slots().setZemaLumoNotReady, "ZemaHealth::setZemaLumoNotReady");
    for (int attempt = 1;; ++attempt) {
        // With a helper recorded, the first round kills it and gets "process [...] killed"; after
        // half a second the second round finds no pid and leaves the loop. On a first start the
        // loop ends in its first round.
        const std::string out = KillStartedHelper();
        if (out.find(kNoProcessFound) != std::string::npos) {
            ULVO_LOG(LOG_LEVEL_DEBUG)
                .put("[%s] terminated prior zemaLumo.py process: [%s]", name, out.c_str());
            break;
        }
        if (attempt == 3) {
            ULVO_ERROR("42062").put("[%s] Failed to terminate prior zemaLumo.py process.", name);
            return -1;
        }
        Pause(500000);
    }
    CloseSocket();
    Pause(2000000);
    if (CallsStopped()) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] zema is shutting down, cancelling attempt to respawn zemaLumo.", name);
        return -1;
    }

    std::vector<std::string> args = {options_.python, options_.script, "1"};
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Spawning %s", name, Util::ArgvToText(args).c_str());
    // Opened for reading and writing because it serves as both standard input and standard output,
    // and as standard error when the error log cannot be opened. The handler's own copies are
    // closed right after the launch.
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int errFd = ::open(options_.errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    // Standard output is discarded: a helper that prints never blocks on a full pipe. It leads a
    // process group of its own and dies with the agent (helper_process.h).
    Util::HelperLaunch launch;
    launch.args = args;
    launch.fds = {devNull, devNull, errFd >= 0 ? errFd : devNull};
    pid_t pid = -1;
    const int status = Util::StartHelper(launch, &pid);
    if (devNull >= 0) ::close(devNull);
    if (errFd >= 0) ::close(errFd);
    if (status != 0) {
        ULVO_ERROR("42062").put("[%s] Spawn %s failed: [%s]", name, options_.script.c_str(),
                                Util::GetErrMsg(status).c_str());
        return -1;
    }
    // Recorded before the connection is tried: the failed returns below leave the process running,
    // and this number is how the next start, TerminateZemaLumoPy or the destructor ends it.
    helperPid_ = pid;
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] zemaLumo.py process id: [%d] lumoSockFd: [%d]", name, pid, lumoSockFd_);

    for (int attempt = 0; attempt < options_.connectAttempts && !CallsStopped(); ++attempt) {
        lumoSockFd_ = Util::ConnectToUnixSocket(options_.socketPath, false);
        if (lumoSockFd_ >= 0) break;
        // Any negative result becomes exactly -1, the value that the other methods compare with.
        lumoSockFd_ = -1;
        // A helper that has ended will never open its socket. It leaves the registry before it
        // is reaped, so that a registered number always names a helper not reaped yet.
        if (Util::ReapHelperIfEnded(pid)) {
            helperPid_ = -1;
            break;
        }
        Pause(1000000);
    }
    if (lumoSockFd_ < 0 && CallsStopped()) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] zema is shutting down, cancelling attempt to respawn zemaLumo.", name);
        return -1;
    }
    if (lumoSockFd_ < 0) {
        ULVO_ERROR("42059").put("[%s] failed to connect unix socket, error: [%s]", name,
                                Util::GetErrMsg(errno).c_str());
        ULVO_ERROR("42055").put("[%s] Create %s socket failed, error: [%s]", name, options_.script.c_str(),
                                HelperErrorTail().c_str());
        return -1;
    }

    // A dialogue call that failed on the socket has respawned the helper (nested) already; once
    // that one is ready, so is this start.
    const int readyBefore = readySpawns_;
    // A counter shows what a ready flag could not: if it stood at 4 when this dialogue began and
    // is 5 now, a nested start got through in between.
    const auto nestedReady = [&] {
        if (readySpawns_ == readyBefore) return false;
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] %s was started again during its dialogue and is ready", name, options_.script.c_str());
        return true;
    };
    const LumoOptions lumo = GetLumoOptions();
    std::string reply;
    // A refused log level is only a warning, since the helper can work without it. A socket
    // failure in this call has already closed the socket and tried a nested start.
    if (lumo.logLevel != "info" && InvokeCommandInternal("loglevel=" + lumo.logLevel, "ok", reply) != 0) {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("[%s] failed to set zemaLumo.py log level to [%s]: [%s]", name, lumo.logLevel.c_str(),
                 reply.c_str());
    }
    // Still -1 here means that the nested start did not connect either. If it did connect, the
    // dialogue simply goes on over the new socket, and a helper that is already past its login
    // skips that step below.
    if (lumoSockFd_ == -1) return -1;
    if (lumo.noVxlanStack && InvokeCommandInternal("option=no-vxlan-stack", "ok", reply) != 0) {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("[%s] failed to set zemaLumo.py option [%s]: [%s]", name, "no-vxlan-stack", reply.c_str());
    }
    if (lumoSockFd_ == -1) return -1;
    if (InvokeCommandInternal("ping", "Uninitialized", reply) == 0) {
        ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] Setting login in %s...", name, options_.script.c_str());
        const std::string login = "login=" + GetUlvoVersion() + "|" + loginUser_ + "|" + loginCredential_;
        // No expected reply is given, so that a refusal is judged here and gets its own error
        // number. After a socket failure `reply` is not "ok" either, and the nested start then
        // decides the outcome.
        InvokeCommandInternal(login, "", reply);
        if (reply != "ok") {
            if (nestedReady()) return 0;
            ULVO_ERROR("42064").put("[%s] Unexpected reply for username command: %s", name, reply.c_str());
            return -1;
        }
    }
    if (lumoSockFd_ == -1) return -1;
    for (int ping = 0;; ++ping) {
        // A failed ping respawned the helper: the start goes on only through that helper.
        if (InvokeCommandInternal("ping", "", reply) != 0 || lumoSockFd_ == -1) return nestedReady() ? 0 : -1;
        if (reply == "ready") break;
        // With readyPings at 120, the answers are numbered 0 to 119 and the last one fails the
        // start without a further pause, so there are at most 119 pauses.
        if (ping + 1 >= options_.readyPings) {
            ULVO_ERROR("42063").put("[%s] Timeout in waiting for %s to be ready: current status:[%s]", name,
                                    options_.script.c_str(), reply.c_str());
            return -1;
        }
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] waiting for %s to be ready: status:[%s], retrying...", name, options_.script.c_str(),
                 reply.c_str());
        if (CallsStopped()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] zema is shutting down, cancelling attempt to respawn zemaLumo.", name);
            return -1;
        }
        Pause(1000000);
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] %s is ready ...", name, options_.script.c_str());
    ++readySpawns_;
    CallSlot(Slots().setZemaLumoReady, "ZemaHealth::setZemaLumoReady");
    return 0;
}

// After -1 the helper may hold part of a frame and would take the next bytes for its remainder, so
// the callers close the socket instead of sending again. With `length` zero the header goes alone
// and `data` is not touched.
int LumoHandler::SendFrame(uint32_t function, const void* data, uint32_t length, bool& headerFailed) {
    headerFailed = false;
    const LumoFrameHeader header = {1, length, function};
    // A helper that stops reading holds the send as long as it would hold the reply, and the
    // stop of the calls or the shutdown ends it as they end the reply's wait.
    const auto send = [this](const void* bytes, size_t size) {
        if (CallsStopped()) return -1;
        return Util::WriteDataUnless(lumoSockFd_, bytes, static_cast<int>(size), stopFd_,
                                     options_.replyTimeoutSec);
    };
    if (send(&header, sizeof(header)) != 0) {
        headerFailed = true;
        return -1;
    }
    if (length != 0 && send(data, length) != 0) {
        if (CallsStopped())
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] the frame to zemaLumo.py is not sent whole: its calls are stopped", "SendFrame");
        return -1;
    }
    return 0;
}

// `reply` stays untouched when no text follows, so callers clear it beforehand. The cap is checked
// before the buffer is allocated; the text of an oversized reply stays unread in the stream, which
// is why this failure too must end in a closed socket.
int LumoHandler::ReadReply(uint32_t& code, std::string& reply) {
    LumoReplyHeader header;
    if (ReadExact(&header, sizeof(header)) != 0) return -1;
    code = header.code;
    if (header.length <= 0) return 0;
    if (header.length > kMaxLumoReply) {
        ULVO_ERROR("42056").put("[%s] reply of [%d] bytes from zemaLumo.py is above the limit [%d]",
                                "ReadReply", header.length, kMaxLumoReply);
        return -1;
    }
    std::string text(static_cast<size_t>(header.length), '\0');
    if (ReadExact(text.data(), text.size()) != 0) return -1;
    reply.assign(text.c_str(), BoundedTextLength(text.c_str(), text.size()));
    return 0;
}

int LumoHandler::GetLine(std::string& reply) {
    if (lumoSockFd_ == -1) {
        ULVO_ERROR("42065").put("[%s] LumoHandler not initialized", "GetLine");
        return -1;
    }
    uint32_t code = 0;
    // The numeric code is dropped: commands are judged by their text alone.
    return ReadReply(code, reply);
}

// Expects the handler's lock to be held and must not take it, because the start dialogue calls it
// from inside a locked call.
int LumoHandler::InvokeCommandInternal(const std::string& command, const std::string& expected,
                                       std::string& reply) {
    const char* name = "InvokeCommandInternal";
    reply.clear();
    if (lumoSockFd_ == -1) {
        ULVO_ERROR("42065").put("[%s] LumoHandler not initialized", name);
        reply = kNotInitialized;
        // The respawn serves later calls. The command is not sent again, so -1 is returned even
        // when the new helper is ready, and a caller that still wants it must repeat it.
        SpawnPyLumoInternal();
        return -1;
    }
    const std::string shown = Masked(command);
    zem::rix::WorkflowUtil span("Lumohandler.InvokeCommandInternal");
    zem::rix::WorkflowUtil::SetCurSpanTag("command", shown);
    ULVO_LOG(LOG_LEVEL_TRACE)
        .put("[%s] size of header: [%lu] data length = [%d] ", name,
             static_cast<unsigned long>(sizeof(LumoFrameHeader)), static_cast<int>(command.size()));
    bool headerFailed = false;
    if (SendFrame(kLumoCommand, command.data(), static_cast<uint32_t>(command.size()), headerFailed) != 0) {
        if (CutByTheStop(name, shown.c_str())) return -1;
        if (headerFailed)
            ULVO_ERROR("42058").put("[%s] Failed send header: command [%s]", name, shown.c_str());
        ULVO_ERROR("42057").put("[%s] Failed send command [%s]. Restarting python process..", name,
                                shown.c_str());
        CloseSocket();
        SpawnPyLumoInternal();
        return -1;
    }
    if (GetLine(reply) != 0) {
        if (CutByTheStop(name, shown.c_str())) {
            reply = "socket read failed";
            return -1;
        }
        ULVO_ERROR("42061").put("[%s] Reading reply from socket failed. Restarting python process..", name);
        reply = "socket read failed";
        CloseSocket();
        SpawnPyLumoInternal();
        return -1;
    }
    // The reply was read whole, so the stream is still in step: the socket stays open and no
    // helper is restarted.
    if (!expected.empty() && reply != expected) {
        ULVO_ERROR("42056").put("Command : %s | Expected reply : %s | Reply : %s", shown.c_str(),
                                expected.c_str(), reply.c_str());
        return -1;
    }
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("Command : %s | Expected reply : %s | Reply : %s", shown.c_str(), expected.c_str(),
             reply.c_str());
    return 0;
}

uint32_t LumoHandler::InvokeRPCInternal(uint32_t code, const void* data, uint32_t length,
                                        std::string& reply) {
    const char* name = "InvokeRPCInternal";
    reply.clear();
    // Unlike a command, an RPC without a connection does not start a helper; it fails at once.
    if (lumoSockFd_ == -1) {
        ULVO_ERROR("42065").put("[%s] LumoHandler not initialized", name);
        reply = kNotInitialized;
        return kLumoLocalFailure;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] size of header: [%lu] data length = [%d] ", name,
             static_cast<unsigned long>(sizeof(LumoFrameHeader)), static_cast<int>(length));
    bool headerFailed = false;
    if (SendFrame(code, data, length, headerFailed) != 0) {
        if (CutByTheStop(name, ("RPC " + std::to_string(code)).c_str())) {
            reply = "Internal Socket error in sending data.";
            return kLumoLocalFailure;
        }
        if (headerFailed) ULVO_ERROR("42058").put("[%s] Failed send header.", name);
        ULVO_ERROR("42057").put("[%s] Failed send command. Restarting python process..", name);
        CloseSocket();
        SpawnPyLumoInternal();
        reply = "Internal Socket error in sending data.";
        TagSpanError(reply);
        return kLumoLocalFailure;
    }
    uint32_t result = 0;
    if (ReadReply(result, reply) != 0) {
        if (CutByTheStop(name, ("RPC " + std::to_string(code)).c_str())) {
            reply = "Internal Socket error in reading data.";
            return kLumoLocalFailure;
        }
        ULVO_ERROR("42056").put("[%s] Failed read Result. Restarting python process..", name);
        CloseSocket();
        SpawnPyLumoInternal();
        reply = "Internal Socket error in reading data.";
        TagSpanError(reply);
        return kLumoLocalFailure;
    }
    return result;
}

void LumoHandler::TerminateZemaLumoPy() {
    // Copied first because KillStartedHelper resets helperPid_, and the log line still needs the
    // number.
    const int pid = helperPid_;
    const std::string out = KillStartedHelper();
    if (pid > 0) {
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] terminating zemaLumo.py process [%d]: [%s]", "TerminateZemaLumoPy", pid, out.c_str());
    } else {
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] no zemaLumo.py pid, terminating zemaLumo.py process by grepping name: [%s]",
                 "TerminateZemaLumoPy", out.c_str());
    }
}

int LumoHandler::RemovePermission(std::chrono::milliseconds timeout) {
    const std::vector<std::string> args = {options_.python, options_.permissionScript, "--remove"};
    std::string output;
    if (RunRemovalTool(args, timeout, output) != 0) {
        ULVO_ERROR("42052").put("[%s] remove permission failed: cmd = [%s] error = [%s]\n",
                                "RemovePermission", Util::ArgvToText(args).c_str(), output.c_str());
        return -1;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] remove permission \n", "RemovePermission");
    return 0;
}

int LumoHandler::DeleteUser(const std::string& user, std::chrono::milliseconds timeout) {
    const std::vector<std::string> args = {options_.delUserTool, user};
    std::string output;
    if (RunRemovalTool(args, timeout, output) != 0) {
        ULVO_ERROR("42050").put("[%s] delete user [%s] failed: [%s]\n", "DeleteUser", user.c_str(),
                                output.c_str());
        return -1;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] deleted user [%s]\n", "DeleteUser", user.c_str());
    return 0;
}

void LumoHandler::RemovePermissionAndDeleteUser(const std::string& user, std::chrono::milliseconds within) {
    using Steady = std::chrono::steady_clock;
    // Both tools run: the step has what the take-down leaves it (at most `within`), the first
    // tool half of that and the second the rest, each at least kLumoRemovalToolFloor.
    const std::chrono::milliseconds share =
        Util::TakeDownDeadline::Process().Remaining(2 * kLumoRemovalToolFloor, within);
    // Fixed once as a point in time, so time the first tool does not use passes to the second.
    // With a share of 5,000 ms the first may take 2,500; if it ends after 300, the second has
    // about 4,700. The result of the first is not looked at, so its failure does not keep the user
    // from being removed.
    const Steady::time_point deadline = Steady::now() + share;
    RemovePermission(share / 2);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    DeleteUser(user, std::max(left, kLumoRemovalToolFloor));
}

}  // namespace zem::zema
