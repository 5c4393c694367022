// The inside of the socket transport: the shared transport state, one object per
// connection, and the client channel and call objects. Each connection's state is
// touched only on its strand, in a turn of the connection (ConnImpl::Turn: the strand's
// handlers, and callers outside the loop on the short path); the transport state under
// its mutex.
// Ownership: a connection is kept alive by its pending read while it is open and
// holds its server calls; a client channel and its open calls hold each other until
// each call has its final status. Channels and server calls refer to their connection
// weakly, and closing a connection ends every call on it, so no cycle outlives it
// and nothing a caller still holds keeps a socket.
#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/rpc/connection.h"
#include "platform/rpc/impl/listener_rules.h"
#include "platform/rpc/net/connection.h"
#include "platform/rpc/rpc_channel.h"
#include "platform/rpc/rpc_connection_options.h"
#include "platform/rpc/rpc_service_options.h"
#include "platform/rpc/scheduler.h"
#include "platform/rpc/service_base.h"
#include "platform/rpc/transport_interface.h"
#include "platform/rpc/wire/frame.h"
#include "platform/rpc/wire/frame_reader.h"
#include "platform/rpc/wire/frame_writer.h"
#include "platform/rpc/wire/out_frame.h"
#include "platform/runtime/dispatcher.h"

namespace zem::rpc::impl {

class ConnImpl;
class ChannelImpl;
class CallImpl;
class ServerCallImpl;

struct ServiceEntry {
    std::shared_ptr<ServiceBase> service;
    RpcServiceOptions options;
    uint64_t server_id = 0;
};

class TransportCore : public std::enable_shared_from_this<TransportCore> {
  public:
    TransportCore(boost::asio::io_context& io, Scheduler* scheduler);

    boost::asio::io_context& io() { return io_; }
    Scheduler& scheduler() { return *scheduler_; }

    void GetConnection(const net::Endpoint& ep, TransportInterface::ConnectHandler handler);
    void Dial(const net::Endpoint& ep, const net::ConnectionOptions& options, const RpcConnectionOptions& rpc,
              TransportInterface::ConnectHandler handler);
    void Shutdown();
    bool IsShutdown() const;
    void AddLocalEndpointIds(const std::vector<std::string>& ids);
    std::vector<std::string> LocalIds() const;
    bool IsLocalId(const std::string& id) const;
    int AddHandler(bool up, TransportInterface::ConnectionEventHandler h);
    void RemoveHandler(int id);

    // Listening; returns the bound endpoint or an error.
    boost::system::error_code Listen(uint64_t server_id, const net::Endpoint& ep,
                                     const net::ConnectionOptions& o, const RpcConnectionOptions& rpc,
                                     net::Endpoint* bound);
    bool AddService(uint64_t server_id, std::shared_ptr<ServiceBase> svc, const RpcServiceOptions& o);
    void StopServer(uint64_t server_id);
    std::shared_ptr<ServiceEntry> FindService(const std::string& name) const;
    uint64_t NewServerId() { return next_server_id_.fetch_add(1); }

    // Called by connections.
    void OnReady(const std::shared_ptr<ConnImpl>& c);
    void OnDown(const std::shared_ptr<ConnImpl>& c, bool was_ready);
    // False (nothing registered) once the transport is shut down.
    bool Register(const std::shared_ptr<ConnImpl>& c);
    // A connection has freed large buffers (or is closing): the heap's free memory goes back
    // to the system once no connection of the process has had a large frame for
    // ConnImpl::kIdleGiveBack (looked at again each period until then); nothing once the
    // transport is shut down. Any thread that holds neither mu_ nor trim_mu_.
    void TrimWhenQuiet();

  private:
    struct Listener;
    void Accept(const std::shared_ptr<Listener>& l);
    // After an accept failed for want of descriptors or memory: accepts again after the
    // listener's back-off, with a line at most every AcceptBackoff::kLogInterval.
    void PauseAccept(const std::shared_ptr<Listener>& l, boost::system::error_code ec);
    // Takes an accepted socket by the listener's rules: a connection started, possibly after
    // another one closed to make room; or closed at once.
    void Admit(const std::shared_ptr<Listener>& l, net::Connection::Socket socket);
    std::shared_ptr<ConnImpl> Find(uint64_t id) const;
    void Sweep(const std::shared_ptr<Listener>& l);
    // What the rules closed, counted in the listener's line (at most one each 10 s).
    void NoteRuleClose(Listener& l, RuleLine::Kind kind);
    void TrimIfQuiet();
    void FireHandlers(bool up, const ConnectionInfo& info);

    boost::asio::io_context& io_;
    std::unique_ptr<AsioScheduler> own_scheduler_;
    Scheduler* scheduler_;
    mutable std::mutex mu_;
    bool shutdown_ = false;
    std::vector<std::string> local_ids_;
    std::map<uint64_t, std::weak_ptr<ConnImpl>> conns_;
    std::map<std::string, std::vector<TransportInterface::ConnectHandler>> dialing_;
    std::map<int, std::pair<bool, TransportInterface::ConnectionEventHandler>> handlers_;
    int next_handler_ = 1;
    std::map<std::string, std::shared_ptr<ServiceEntry>> services_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::atomic<uint64_t> next_server_id_{1};
    std::atomic<uint64_t> next_conn_id_{1};
    std::mutex trim_mu_;
    Scheduler::Handle trim_timer_;  // under trim_mu_
    uint64_t trim_mark_ = 0;        // under trim_mu_

    friend class ConnImpl;
};

// One server-side channel (opened by the peer).
struct ServerChannel {
    uint32_t id = 0;
    std::shared_ptr<ServiceEntry> entry;
    std::string client_id;
    bool routed = false;
    std::map<uint32_t, std::shared_ptr<ServerCallImpl>> calls;
};

class ConnImpl : public Connection, public std::enable_shared_from_this<ConnImpl> {
  public:
    ConnImpl(std::shared_ptr<TransportCore> core, net::Connection::Socket socket, bool outbound,
             const net::Endpoint& endpoint, const RpcConnectionOptions& rpc);

    // Connection
    bool IsOpen() const override { return open_.load(); }
    ConnectionInfo info() const override;
    // Shuts the socket down at once, so that the peer learns of the close even when no
    // thread runs the io_context afterwards; the channels and calls end on the strand.
    void Close(CloseReason reason) override;
    // Close, with `why` as the reason its debug line gives.
    void CloseFor(CloseReason reason, std::string why);
    uint32_t max_payload() const override { return rpc_.max_payload; }
    // The connection's large frame buffers; any thread.
    const std::shared_ptr<wire::FramePool>& frame_pool() const { return frame_pool_; }
    ConnectionStats stats() const override;

    void Start(TransportInterface::ConnectHandler on_ready, const net::ConnectionOptions& options);
    // Closes the connection on the calling thread: every call on it gets its final
    // status, every pending open its answer. Strand only, or when no thread runs the
    // io_context any more.
    void CloseNow(CloseReason reason) { Fail(reason, "closed locally"); }
    uint64_t id() const { return id_; }
    bool outbound() const { return outbound_; }
    bool gateway() const { return rpc_.gateway; }
    bool PeerAnnounced(const std::string& id) const;
    const net::Endpoint& endpoint() const { return endpoint_; }

    // Runs f later on the strand, in the order of the calls. Work posted until the strand
    // gets to it runs in one turn, after which every frame it queued leaves in one write;
    // work posted from the read handler runs when that ends (no pass of its own).
    // From a thread of the loop the turn stays on that thread (a continuation of the
    // running handler, no wake-up of another thread). f runs only while the connection
    // lives, so it need not hold the connection itself.
    template <class F>
    void Post(F&& f) {
        auto task = std::make_unique<PostedOf<std::decay_t<F>>>(std::forward<F>(f));
        bool schedule;
        {
            std::lock_guard<std::mutex> lock(posted_mu_);
            posted_.push_back(std::move(task));
            schedule = !drain_scheduled_;
            drain_scheduled_ = true;
        }
        if (!schedule) return;
        // From inside the read handler the work runs at its end, in the same pass.
        if (strand_.running_in_this_thread() && reading_)
            drain_owed_ = true;
        else
            ScheduleDrain();
    }
    // Strand only (or a direct turn). Queues a frame; every frame queued before the strand
    // gets to the write leaves in one gathered write (see Flush).
    void Send(wire::FrameType t, uint32_t channel, uint32_t call, const array_view& payload) {
        Queue(wire::OutFrame(t, channel, call, payload));
    }
    // Strand only. Queues a frame whose header is written.
    void Queue(wire::OutFrame frame);
    void SendHello();
    uint32_t AddClientChannel(const std::shared_ptr<ChannelImpl>& ch);
    void RemoveClientChannel(uint32_t id) { client_channels_.erase(id); }
    void CloseServerChannel(uint32_t id, CloseReason reason, bool send);
    void StopServer(uint64_t server_id);
    void RemoveServerCall(uint32_t channel, uint32_t call);
    // Strand only: the connection closes (LOCAL_CLOSE, `why`) once every frame queued on it has
    // been written, so that the peer reads them first; at once when none is.
    void CloseWhenWritten(std::string why);
    // Strand only: the server calls open on the connection.
    size_t OpenServerCalls() const;
    // Strand only: runs the posted work, then flushes.
    void Drain();
    // Drops the posted work unrun (its loop has gone).
    void DropPosted();

    // The right to touch the connection's strand state. Every handler the strand runs holds
    // it for its whole run; so may a caller outside the loop (DirectTurn). Held by the
    // turn's own thread only, never across a wait on anything but a non-blocking socket.
    class Turn {
      public:
        explicit Turn(ConnImpl& conn);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

      private:
        ConnImpl& conn_;
    };
    // A turn taken by a caller outside the loop while the connection is idle: ready, open,
    // nothing being written, no posted work waiting and no handler running (frames queued
    // for a flush still to come may wait; they leave first). It lets that caller do on its
    // own thread what the strand would (start a call, queue its frames) and write them when
    // it ends, so that the loop's thread is not woken for it. Nothing is delivered to a
    // consumer inside it, and a failed write closes the connection later, on the strand.
    // Empty (false) when the connection is not idle, the calling thread runs the loop, or
    // it holds a turn of any connection already.
    class DirectTurn {
      public:
        DirectTurn() = default;
        explicit DirectTurn(ConnImpl* conn) : conn_(conn) {}
        DirectTurn(DirectTurn&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
        DirectTurn& operator=(DirectTurn&&) = delete;
        ~DirectTurn();
        explicit operator bool() const { return conn_ != nullptr; }
        // Leaves the frames queued at the end, for the next flush of the connection.
        void LeaveQueued() { flush_ = false; }

      private:
        ConnImpl* conn_ = nullptr;
        bool flush_ = true;
    };
    DirectTurn TryDirect();
    // Direct turn only: the call, started in this turn, owes its consumer a Prepare. The
    // call's first delivery on the strand brings it; one that has none within
    // kOwedPrepareDelay gets it then (a timer of the connection: the caller's thread arms
    // it without waking the loop).
    void OwePrepare(RpcCallPtr call);
    // Strand only: the call has ended (and brought its Prepare); the timer lets it go.
    void ForgetOwedPrepare(const RpcCall* call);
    static constexpr std::chrono::milliseconds kOwedPrepareDelay{1};
    // Closes the connection from a thread that no loop runs any more (see
    // TransportCore::Shutdown), taking the turn first: a caller outside the loop may still
    // be in a direct turn.
    void CloseStopped(CloseReason reason);

    // What RpcCall::AwaitEnd's read for its call came to. kEnded: the call's CallStatus has
    // run; kTimeout: the deadline passed first; kLoop: the loop delivers the call (the
    // connection has something else to read, is closing, has another reader, or is not read
    // this way yet).
    enum class CallerRead { kEnded, kTimeout, kLoop };
    // From a thread outside the loop that holds no turn: reads and delivers the call's
    // frames on this thread while nothing else arrives (see RpcCall::AwaitEnd).
    CallerRead ReadFor(CallImpl* call, std::chrono::steady_clock::time_point deadline);
    // Under the turn: a caller waiting in ReadFor wakes and looks at the connection again.
    void WakeReader();
    bool OnLoopThread() const { return core_->io().get_executor().running_in_this_thread(); }
    // How long the read side stays with the thread whose call ended on it, for its next call.
    static constexpr std::chrono::milliseconds kCallerReadHold{1};
    // A connection that has had large buffers (frames of FramePool::kMinPooled bytes or more,
    // receive room above the reader's default) gives back what it keeps of them once it has
    // read and written nothing for this long, on the transport's Scheduler; and at its close.
    static constexpr std::chrono::milliseconds kIdleGiveBack{1000};
    // An accepted connection holds its place in its listener's rules (see ListenerRules)
    // until it closes, and tells them what it reads and the calls it has open.
    void HoldListenerSlot(std::unique_ptr<ListenerSlot> slot) { listener_slot_ = std::move(slot); }
    // An accepted connection stops being read while the answers queued for its peer pass
    // either bound, until they drain below it: the peer's own calls wait, no one else's.
    static constexpr size_t kMaxQueuedBytes = 4u << 20;
    static constexpr size_t kMaxQueuedFrames = 64;
    // One held so whose peer takes none of those bytes for this long is closed (with a
    // line); looked at each kDrainCheck.
    static constexpr std::chrono::seconds kDrainDeadline{60};
    static constexpr std::chrono::seconds kDrainCheck{5};
    // The memory budget has room again (see MemoryBudget): a connection waiting for it looks
    // again, on its strand. Any thread.
    void BudgetRoom();

    ~ConnImpl() override;

  private:
    void Read();
    // What a read put in the buffer: its frames handled, then the posted work or a flush.
    void Received(size_t n);
    // The n bytes a read put in the buffer, counted.
    void Take(size_t n);
    // Every complete frame in the buffer handled, then the posted work or a flush.
    void HandleBuffered();
    // Reading by readiness, once a caller outside the loop has asked to read (ReadFor): the
    // loop waits for the socket to be readable and reads by hand, so that a caller can read in
    // its place. Under the turn.
    void ArmWait();
    void OnReadable(boost::system::error_code ec);
    void ReadReady(boost::system::error_code ec);
    // Under the turn: the caller's read of ReadFor ends with r.
    CallerRead ReleaseRead(CallImpl* call, CallerRead r);
    // Under the turn: the call's complete frames in the buffer, delivered on this thread;
    // a result once the call has ended or a frame of something else comes.
    std::optional<CallerRead> DecodeFor(CallImpl* call);
    // Under the turn: the loop reads again (what is buffered first).
    void HandBack();
    void ArmHandBack();
    void CloseOwedSocket();
    // Under the turn: the connection has a large buffer; the idle check is armed.
    void NoteLarge();
    void ArmIdleCheck();
    // Strand, under the turn: after kIdleGiveBack, gives back the pool's buffers and the
    // receive room when nothing was read or written meanwhile, else looks again later.
    void IdleCheck();
    // After the idle give-back: the heap is trimmed now or once the process is quiet.
    void GaveBack();
    uint64_t Activity() const;
    // Hands every complete frame in the read buffer to Handle.
    void DecodeAll();
    void Handle(const wire::Header& h, const array_view& payload);
    void HandleOpen(const wire::Header& h, const array_view& payload);
    void HandleCallStart(const wire::Header& h, const array_view& payload);
    void HandleServerCallFrame(const wire::Header& h, const array_view& payload);
    void HandleClientCallFrame(const wire::Header& h, const array_view& payload);
    // Writes every queued frame in one gathered write, unless a write is under way (its
    // end writes what queued meanwhile): at once as far as the socket takes it, the rest
    // when it drains.
    void Flush();
    // Flush from a direct turn: a write that fails closes the connection on the strand.
    void FlushDirect();
    // The write of Flush; its error, when it failed.
    boost::system::error_code FlushOnce();
    void ScheduleDrain();
    bool DrainScheduled();
    // Under the turn (accepted connections): true when reading must wait, for the answers
    // queued to drain or for the memory budget's room, and the connection is held paused;
    // the room of a large frame whose header has come is taken from the budget first.
    bool HoldReading();
    bool AnswersPastBound() const {
        return writer_.bytes() > kMaxQueuedBytes || writer_.frames() > kMaxQueuedFrames;
    }
    // Under the turn, on the strand: a paused connection reads again unless it must still wait.
    void Resume();
    // Under the turn: the bytes queued for the peer, counted in the budget as they are now.
    void ChargeAnswers();
    // Under the turn: a connection paused for its answers looks each kDrainCheck at what its
    // peer took of them (Drained: the bytes the socket took, also within a write under way).
    void ArmDrainCheck();
    void DrainCheck();
    uint64_t Drained() const;
    // A timer of the transport's Scheduler whose function runs on the strand, under the turn,
    // while the connection lives.
    Scheduler::Handle ScheduleTurn(std::chrono::milliseconds delay, void (ConnImpl::*fn)());

    struct Posted {
        virtual ~Posted() = default;
        virtual void Run() = 0;
    };
    template <class F>
    struct PostedOf : Posted {
        explicit PostedOf(F&& f) : f_(std::move(f)) {}
        explicit PostedOf(const F& f) : f_(f) {}
        void Run() override { f_(); }
        F f_;
    };
    void Fail(CloseReason reason, const std::string& why);
    void ProtocolError(const std::string& why);

    std::shared_ptr<TransportCore> core_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    net::Connection sock_;
    // The socket's descriptor, for Close from other threads. sock_closed_ (under
    // sock_mu_) is set when the strand closes the socket, after which the number may
    // belong to another file.
    const int fd_;
    std::mutex sock_mu_;
    bool sock_closed_ = false;
    const bool outbound_;
    const net::Endpoint endpoint_;
    const RpcConnectionOptions rpc_;
    const uint64_t id_;
    const std::shared_ptr<wire::FramePool> frame_pool_ = std::make_shared<wire::FramePool>();
    std::atomic<bool> open_{true};
    mutable std::mutex info_mu_;
    ConnectionInfo info_;

    // Locked by every Turn; see Turn.
    std::mutex turn_mu_;
    // Under the turn: the direct starts that may still owe a Prepare, and the timer that
    // delivers what they owe (armed by the first one after it last fired).
    std::vector<RpcCallPtr> owed_prepares_;
    boost::asio::steady_timer prepare_timer_;
    bool prepare_timer_armed_ = false;
    void DeliverOwedPrepares();
    // Under the turn: the strand's handlers, or a direct turn. The receive buffer (reader_)
    // is the strand's alone, also outside the turn (the read handler arms the next read
    // after it has given the turn back); a direct turn never reads. Once the connection reads
    // by readiness (wait_reads_), every read is under the turn, and a caller in ReadFor may
    // take the loop's place.
    bool direct_ = false;  // inside a direct turn, which flushes at its end
    bool ready_ = false;
    TransportInterface::ConnectHandler on_ready_;
    wire::FrameReader reader_;
    wire::FrameWriter writer_;
    bool flush_posted_ = false;
    bool reading_ = false;     // inside the read handler, which flushes at its end
    bool draining_ = false;    // inside Drain, which flushes at its end
    bool drain_owed_ = false;  // the read handler runs the posted work when it ends
    std::mutex posted_mu_;
    std::vector<std::unique_ptr<Posted>> posted_;  // under posted_mu_
    bool drain_scheduled_ = false;                 // under posted_mu_
    struct Counters {
        std::atomic<uint64_t> writes{0}, frames_written{0}, bytes_written{0};
        std::atomic<uint64_t> reads{0}, frames_read{0}, bytes_read{0};
    } counters_;
    uint32_t next_channel_;
    std::map<uint32_t, std::weak_ptr<ChannelImpl>> client_channels_;
    std::map<uint32_t, std::shared_ptr<ServerChannel>> server_channels_;

    // Reading by callers (ReadFor). Set by a caller that found the loop's read still a
    // pending read of the socket (which would take the caller's bytes): the read handler
    // turns to reading by readiness.
    std::atomic<bool> caller_read_wanted_{false};
    // Under the turn.
    bool wait_reads_ = false;      // the loop reads by readiness
    bool loop_armed_ = false;      // the loop's wait for readability is pending
    bool caller_reading_ = false;  // a caller reads (or waits in poll to read) now
    // The read side stays with the callers, for owner_'s next call, until the hand-back
    // timer or any other work of the connection gives it back to the loop.
    bool caller_owned_ = false;
    std::thread::id owner_;
    // Keeps the connection while neither the loop nor a caller reads it.
    std::shared_ptr<ConnImpl> parked_self_;
    // The connection failed while a caller waited on its socket: the socket is shut down
    // and closed once that caller is back (its poll must not outlive the descriptor).
    bool close_owed_ = false;
    int wake_fd_ = -1;  // an eventfd, polled by the reading caller beside the socket
    boost::asio::steady_timer handback_timer_;
    bool handback_armed_ = false;

    // Under the turn: the idle check (NoteLarge), and the activity it last saw.
    Scheduler::Handle idle_timer_;
    uint64_t idle_mark_ = 0;
    uint64_t large_mark_ = 0;  // the process's large frames then
    // A large buffer since the last idle give-back: the heap is trimmed at the next one.
    bool large_since_idle_ = false;
    // The loop's pending read was cancelled so that the receive room it reads into can go.
    bool recall_read_ = false;
    std::unique_ptr<ListenerSlot> listener_slot_;    // accepted connections only
    std::optional<std::string> close_when_written_;  // see CloseWhenWritten

    // Under the turn: backpressure and the memory budget, for accepted connections. A paused
    // connection has no read pending and holds itself (paused_self_) until it reads again.
    enum class Paused { kNo, kAnswers, kBudget };
    Paused paused_ = Paused::kNo;
    std::shared_ptr<ConnImpl> paused_self_;
    long peer_user_ = -1;
    const uint64_t budget_key_;
    size_t answers_charged_ = 0;  // the writer's bytes, counted in the budget
    size_t reader_charged_ = 0;   // a large frame's room, counted until it has been handed out
    Scheduler::Handle drain_timer_;
    uint64_t drain_mark_ = 0;
    std::chrono::nanoseconds drain_since_{};
};

// Channel to the peer's service; see RpcChannel.
class ChannelImpl : public RpcChannel, public std::enable_shared_from_this<ChannelImpl> {
  public:
    ChannelImpl(std::shared_ptr<ConnImpl> conn, const net::Endpoint& ep, std::string service,
                std::string target);
    ~ChannelImpl() override;

    void Open(OpenCallback callback) override;
    void Close(CloseReason reason) override;
    RpcCallPtr NewCall(const RpcMethod& method) override;
    void SetOnClose(CloseCallback callback) override;
    bool IsOpen() const override { return state_.load() == kOpen; }
    const std::string& service_name() const override { return service_; }
    const net::Endpoint& endpoint() const override { return endpoint_; }

    // The connection, or null once it is gone.
    std::shared_ptr<ConnImpl> conn() const { return conn_.lock(); }
    // Strand only.
    void OnOpenAck(uint8_t result);
    void CloseOnStrand(CloseReason reason, bool send);
    uint32_t id() const { return id_; }
    std::map<uint32_t, RpcCallPtr>& calls() { return calls_; }
    uint32_t NextCallId() { return next_call_++; }

    enum State { kNew, kOpening, kOpen, kClosed };

  private:
    // Weak: the connection's read loop keeps it alive while it is open, and it closes
    // this channel before it goes; a channel held after that keeps no socket.
    std::weak_ptr<ConnImpl> conn_;
    const net::Endpoint endpoint_;
    const std::string service_;
    const std::string target_;
    std::atomic<int> state_{kNew};
    std::mutex cb_mu_;
    CloseCallback on_close_;
    // Strand only.
    uint32_t id_ = 0;
    OpenCallback open_cb_;
    std::shared_ptr<ChannelImpl> opening_self_;  // keeps the channel alive until the answer
    std::map<uint32_t, RpcCallPtr> calls_;
    uint32_t next_call_ = 1;
};

// Client call on a ChannelImpl; see RpcCall.
class CallImpl : public RpcCall {
  public:
    CallImpl(std::shared_ptr<ChannelImpl> channel, const RpcMethod& method);

    void StartWithContext(std::shared_ptr<const BaseContext> context,
                          std::shared_ptr<MessageConsumer> consumer) override;
    bool Send(const array_view& payload) override;
    bool SendLast(const array_view& payload, const AppStatus& status) override;
    bool SendFrame(wire::OutFrame frame, const AppStatus* last) override;
    wire::OutFrame NewFrame(size_t payload_size) override;
    void SetDispatcher(Dispatcher* dispatcher) override;
    void End(const AppStatus& status) override;
    void Cancel() override;
    Status status() const override;
    Status AwaitEnd(std::chrono::milliseconds timeout) override;
    const RpcMethod& method() const override { return method_; }
    using RpcCall::Send;
    using RpcCall::SendLast;

    // Strand only (or a direct turn, for the sends; or the caller's read, see AwaitEnd).
    void Finish(const Status& status);
    // Under the connection's turn: whether the frame belongs to this call.
    bool Owns(const wire::Header& h) const;
    bool HasDispatcher() const { return dispatcher_ != nullptr; }
    // True once the consumer's CallStatus has run (or there was none to run).
    bool EndDelivered() const {
        std::lock_guard<std::mutex> lock(end_mu_);
        return end_delivered_;
    }
    // Sends a frame of this call unless it is final or not on the wire yet.
    void SendOnStrand(wire::FrameType type, const array_view& payload);
    void SendOnStrand(wire::FrameType type, wire::OutFrame frame);
    void DeliverNext(const array_view& payload);
    void DeliverRemoteStatus(const Status& status);
    // Ends a call whose start will never run on its strand (its loop stopped and the
    // queue went): its consumer gets its Prepare and final status later, on another
    // thread; nothing once the start has run.
    static void Abandon(RpcCallPtr call);

  private:
    // The deliveries waiting for the call's dispatcher, run in order by one posted task at a time.
    struct Deliveries {
        std::mutex mu;
        std::deque<std::function<void()>> queue;
        bool posted = false;
        static void Run(const std::shared_ptr<Deliveries>& d);
    };
    // Strand only. Runs f(consumer) now, or on the dispatcher after what is queued there.
    template <class F>
    void Deliver(std::shared_ptr<MessageConsumer> consumer, F&& f);
    bool CheckSize(uint64_t payload_size);
    // A request frame of the payload's bytes, from the connection's pool.
    wire::OutFrame FrameOf(const array_view& payload);
    // Strand or direct turn: takes over the start (false when it was abandoned) and puts the
    // call on the wire, unless it is final or its channel is not open. In a direct turn the
    // consumer's Prepare is owed: the strand delivers it before anything else of the call.
    void RunStart(const RpcCallPtr& self, bool direct);
    // Strand only: delivers the Prepare a direct start owes.
    void DeliverOwedPrepare();

  public:
    // Strand only, from the connection's owed-Prepare timer (which has let the call go):
    // delivers the Prepare of a direct start unless it has been delivered.
    void PrepareIfOwed() {
        owed_listed_ = false;
        if (prepare_owed_) DeliverOwedPrepare();
    }

  private:
    // Posts the request (and the end of the stream) to the strand; checks done.
    bool Enqueue(wire::OutFrame frame, const AppStatus* last);
    // After the consumer's CallStatus (or when none is owed): wakes AwaitEnd.
    void MarkEndDelivered();
    // The wait of AwaitEnd for the loop's delivery.
    Status WaitDelivered(std::chrono::steady_clock::time_point deadline);

    mutable std::mutex end_mu_;
    std::condition_variable end_cv_;
    bool end_delivered_ = false;  // under end_mu_
    // Set while a caller's AwaitEnd waits in ConnImpl::ReadFor for this call: its end on the
    // strand wakes it.
    std::atomic<bool> read_for_{false};
    friend class ConnImpl;

    std::shared_ptr<ChannelImpl> channel_;
    const RpcMethod method_;
    mutable std::mutex mu_;
    Status final_;
    std::atomic<bool> ended_{false};
    // Strand only.
    bool started_ = false;
    bool finished_ = false;
    bool prepare_owed_ = false;  // started in a direct turn: Prepare not delivered yet
    bool owed_listed_ = false;   // in its connection's owed_prepares_
    uint32_t id_ = 0;
    std::shared_ptr<const BaseContext> context_;
    std::shared_ptr<MessageConsumer> consumer_;
    Dispatcher* dispatcher_ = nullptr;        // set before Start
    std::shared_ptr<Deliveries> deliveries_;  // with a dispatcher
    // Under mu_: what the start takes over on the strand, unless abandoned first.
    void AbandonNow();
    bool start_requested_ = false;
    bool abandoned_ = false;
    std::shared_ptr<const BaseContext> pending_context_;
    std::shared_ptr<MessageConsumer> pending_consumer_;
};

}  // namespace zem::rpc::impl
