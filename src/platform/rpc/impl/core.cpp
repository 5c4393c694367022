#include "platform/rpc/impl/core.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <optional>

#include "platform/rpc/impl/log.h"
#include "platform/rpc/impl/memory_budget.h"
#include "platform/rpc/impl/server_call_impl.h"
#include "platform/rpc/net/peer_user.h"
#include "platform/runtime/event_loop.h"

namespace zem::rpc {
std::atomic<uint32_t> library_max_connections{RpcConnectionOptions::kDefaultMaxConnections};
}  // namespace zem::rpc

namespace zem::rpc::impl {

namespace asio = boost::asio;
using boost::system::error_code;
using wire::FrameType;

namespace {
// The connection turns (ConnImpl::Turn) the calling thread holds: a thread in one never
// tries a direct turn, which keeps every turn taken in a blocking way at the entry of a
// handler, where its thread holds nothing else.
thread_local int turns_held = 0;

// Hands the heap's free memory back to the system. glibc serves a large allocation from
// mmap at first, but once such a buffer is freed it raises its mmap threshold to that size
// and serves the next ones from its arenas, whose freed memory it keeps (the agent's main
// fixes the threshold; a process that does not would stay at its peak after a burst of large
// frames). Only once the process has had no large frame for a while (see
// ConnImpl::GaveBack): while large frames go on, the freed memory is what their next
// buffers reuse, and trimming it would only make them clear fresh pages.
void ReturnFreedMemory() {
    ::malloc_trim(0);
}

// Bumped at every large frame (queued, or read into room above a reader's default) of any
// connection of the process: a trim waits until it has stood still.
std::atomic<uint64_t> large_frames{0};

// The accepted connections of the process by their budget key, so that a release of the
// memory budget can name the ones waiting for it.
struct BudgetHolders {
    std::mutex mu;
    std::map<uint64_t, std::weak_ptr<ConnImpl>> conns;
    std::atomic<uint64_t> next_key{1};
};
BudgetHolders& Holders() {
    static BudgetHolders* holders = new BudgetHolders;  // outlives every connection
    return *holders;
}

void Forget(uint64_t key) {
    MemoryBudget::Process().Forget(key);
    std::lock_guard<std::mutex> lock(Holders().mu);
    Holders().conns.erase(key);
}
}  // namespace

void WakeBudgetWaiters(const std::vector<uint64_t>& waiters) {
    if (waiters.empty()) return;
    std::vector<std::shared_ptr<ConnImpl>> found;
    {
        std::lock_guard<std::mutex> lock(Holders().mu);
        for (uint64_t w : waiters) {
            auto it = Holders().conns.find(w);
            if (it == Holders().conns.end()) continue;
            if (auto c = it->second.lock()) found.push_back(std::move(c));
        }
    }
    for (auto& c : found) c->BudgetRoom();
}

// ---------------------------------------------------------------------------------
// TransportCore

struct TransportCore::Listener {
    Listener(asio::io_context& io) : acceptor(io) {}
    uint64_t server_id = 0;
    asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor;
    net::Endpoint endpoint;
    net::ConnectionOptions options;
    RpcConnectionOptions rpc;
    std::string unix_path;
    uint32_t max_connections = 0;
    // The connections accepted here that are open (each holds its ListenerSlot until it
    // closes) and their deadlines, with the sweep that closes those past one.
    std::shared_ptr<SharedListenerRules> rules;
    // The pause after an accept that failed for want of descriptors or memory. Touched by the
    // accept handler and the pause's end only (one at a time).
    AcceptBackoff backoff;
    Scheduler::Handle pause;
    // The line about connections the rules closed (RuleLine).
    std::mutex lines_mu;
    RuleLine line;  // under lines_mu
};

TransportCore::TransportCore(asio::io_context& io, Scheduler* scheduler) : io_(io), scheduler_(scheduler) {
    if (!scheduler_) {
        own_scheduler_ = std::make_unique<AsioScheduler>(io);
        scheduler_ = own_scheduler_.get();
    }
}

bool TransportCore::IsShutdown() const {
    std::lock_guard<std::mutex> lock(mu_);
    return shutdown_;
}

void TransportCore::GetConnection(const net::Endpoint& ep, TransportInterface::ConnectHandler handler) {
    auto fail = [&](error_code ec) { asio::post(io_, [handler, ec] { handler(ec, nullptr); }); };
    if (!ep.valid()) {
        ZEM_RPC_LOG(kLogError, "GetConnection: invalid endpoint '%s': %s", ep.text().c_str(),
                    ep.error().c_str());
        return fail(asio::error::invalid_argument);
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (shutdown_) return fail(asio::error::shut_down);
    std::shared_ptr<ConnImpl> found;
    if (ep.kind() == net::Endpoint::Kind::kRouted) {
        std::string id(ep.id());
        std::shared_ptr<ConnImpl> gateway;
        for (auto& [cid, w] : conns_) {
            auto c = w.lock();
            if (!c || !c->IsOpen()) continue;
            if (c->PeerAnnounced(id)) {
                found = c;
                break;
            }
            if (c->gateway() && !gateway) gateway = c;
        }
        if (!found) found = gateway;
        if (!found) {
            lock.unlock();
            ZEM_RPC_LOG(kLogDebug, "GetConnection: no route to '%s'", ep.text().c_str());
            return fail(asio::error::host_unreachable);
        }
    } else {
        for (auto& [cid, w] : conns_) {
            auto c = w.lock();
            if (c && c->IsOpen() && c->outbound() && c->endpoint() == ep) {
                found = c;
                break;
            }
        }
        if (!found) {
            auto& waiting = dialing_[ep.text()];
            waiting.push_back(std::move(handler));
            if (waiting.size() > 1) return;
            lock.unlock();
            auto self = shared_from_this();
            Dial(ep, {}, {},
                 [self, key = ep.text()](const error_code& ec, const std::shared_ptr<Connection>& c) {
                     std::vector<TransportInterface::ConnectHandler> hs;
                     {
                         std::lock_guard<std::mutex> l(self->mu_);
                         hs.swap(self->dialing_[key]);
                         self->dialing_.erase(key);
                     }
                     for (auto& h : hs) h(ec, c);
                 });
            return;
        }
    }
    lock.unlock();
    asio::post(io_, [handler, found] { handler({}, found); });
}

void TransportCore::Dial(const net::Endpoint& ep, const net::ConnectionOptions& options,
                         const RpcConnectionOptions& rpc, TransportInterface::ConnectHandler handler) {
    auto fail = [&](error_code ec) { asio::post(io_, [handler, ec] { handler(ec, nullptr); }); };
    if (!ep.valid() || ep.kind() == net::Endpoint::Kind::kRouted) return fail(asio::error::invalid_argument);
    if (IsShutdown()) return fail(asio::error::shut_down);
    asio::generic::stream_protocol::endpoint target;
    error_code ec = net::Connection::ToSocketEndpoint(ep, &target);
    if (ec) {
        ZEM_RPC_LOG(kLogError, "cannot resolve %s: %s", ep.text().c_str(), ec.message().c_str());
        return fail(ec);
    }
    auto socket = std::make_shared<net::Connection::Socket>(asio::make_strand(io_));
    auto timer = std::make_shared<Scheduler::Handle>();
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    if (options.connect_timeout_ms && *options.connect_timeout_ms > 0) {
        auto exec = socket->get_executor();
        *timer = scheduler_->Schedule(std::chrono::milliseconds(*options.connect_timeout_ms),
                                      [socket, exec, timed_out] {
                                          asio::post(exec, [socket, timed_out] {
                                              timed_out->store(true);
                                              error_code e;
                                              socket->close(e);
                                          });
                                      });
    }
    auto self = shared_from_this();
    socket->async_connect(target, [self, socket, timer, timed_out, ep, options, rpc, handler](error_code ec) {
        timer->reset();
        if (timed_out->load()) ec = asio::error::timed_out;
        if (ec) {
            ZEM_RPC_LOG(kLogDebug, "connect to %s failed: %s", ep.text().c_str(), ec.message().c_str());
            handler(ec, nullptr);
            return;
        }
        auto conn = std::make_shared<ConnImpl>(self, std::move(*socket), true, ep, rpc);
        if (!self->Register(conn)) {
            handler(asio::error::shut_down, nullptr);
            return;
        }
        conn->Start(handler, options);
    });
}

bool TransportCore::Register(const std::shared_ptr<ConnImpl>& c) {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_) return false;
    conns_[c->id()] = c;
    return true;
}

void TransportCore::Shutdown() {
    std::vector<std::shared_ptr<ConnImpl>> conns;
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard<std::mutex> lock(mu_);
        shutdown_ = true;
        // Every connection still registered has not closed yet; a repeated Shutdown
        // finishes what an earlier one could not (see below).
        for (auto& [id, w] : conns_)
            if (auto c = w.lock()) conns.push_back(c);
        listeners.swap(listeners_);
        services_.clear();
    }
    auto close_listener = [](const std::shared_ptr<Listener>& l) {
        error_code ec;
        l->acceptor.close(ec);
        std::lock_guard<std::mutex> lock(l->rules->mu);
        l->rules->sweep.reset();
        if (!l->unix_path.empty()) ::unlink(l->unix_path.c_str());
    };
    if (io_.stopped()) {
        // Nothing runs the io_context's handlers any more (the transport is being
        // destroyed after its loop stopped): close everything here, so that every open
        // call still gets its final status and releases its consumer.
        for (auto& l : listeners) close_listener(l);
        for (auto& c : conns) {
            c->CloseStopped(CLOSE_REASON_SHUTDOWN);
            // Work posted to the connection that its loop never ran (a request, or a start
            // still queued) holds its call: it goes now, with the connection it was for.
            c->DropPosted();
        }
        return;
    }
    for (auto& l : listeners)
        asio::post(l->acceptor.get_executor(), [l, close_listener] { close_listener(l); });
    if (conns.empty()) return;
    if (io_.get_executor().running_in_this_thread()) {
        // On a provider thread: waiting could block the thread that has to do the work.
        for (auto& c : conns) c->Close(CLOSE_REASON_SHUTDOWN);
        return;
    }
    // From outside the loop: return once every connection has closed, so that a caller
    // that stops the loop next leaves no call without its final status.
    struct Latch {
        std::mutex mu;
        std::condition_variable cv;
        size_t left;
    };
    auto latch = std::make_shared<Latch>();
    latch->left = conns.size();
    for (auto& c : conns) {
        c->Post([conn = c.get(), latch] {
            conn->CloseNow(CLOSE_REASON_SHUTDOWN);
            std::lock_guard<std::mutex> lock(latch->mu);
            if (--latch->left == 0) latch->cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(latch->mu);
    if (!latch->cv.wait_for(lock, std::chrono::seconds(5), [&] { return latch->left == 0; }))
        ZEM_RPC_LOG(kLogWarning, "shutdown: %zu connection(s) did not close within 5 s", latch->left);
}

void TransportCore::AddLocalEndpointIds(const std::vector<std::string>& ids) {
    std::vector<std::shared_ptr<ConnImpl>> conns;
    {
        std::lock_guard<std::mutex> lock(mu_);
        bool changed = false;
        for (const auto& id : ids) {
            if (id.empty() || id.size() > wire::kMaxIdLength) {
                ZEM_RPC_LOG(kLogError, "ignoring local endpoint id of %zu bytes", id.size());
                continue;
            }
            if (std::find(local_ids_.begin(), local_ids_.end(), id) != local_ids_.end()) continue;
            if (local_ids_.size() >= wire::kMaxIds) {
                ZEM_RPC_LOG(kLogError, "too many local endpoint ids, ignoring '%s'", id.c_str());
                continue;
            }
            local_ids_.push_back(id);
            changed = true;
        }
        if (!changed) return;
        for (auto& [cid, w] : conns_)
            if (auto c = w.lock()) conns.push_back(c);
    }
    for (auto& c : conns) c->Post([conn = c.get()] { conn->SendHello(); });
}

std::vector<std::string> TransportCore::LocalIds() const {
    std::lock_guard<std::mutex> lock(mu_);
    return local_ids_;
}

bool TransportCore::IsLocalId(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(local_ids_.begin(), local_ids_.end(), id) != local_ids_.end();
}

int TransportCore::AddHandler(bool up, TransportInterface::ConnectionEventHandler h) {
    std::lock_guard<std::mutex> lock(mu_);
    int id = next_handler_++;
    handlers_[id] = {up, std::move(h)};
    return id;
}

void TransportCore::RemoveHandler(int id) {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_.erase(id);
}

void TransportCore::FireHandlers(bool up, const ConnectionInfo& info) {
    std::vector<TransportInterface::ConnectionEventHandler> hs;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& [id, h] : handlers_)
            if (h.first == up) hs.push_back(h.second);
    }
    for (auto& h : hs) {
        try {
            h(info);
        } catch (const std::exception& e) {
            ZEM_RPC_LOG(kLogError, "connection %s handler threw: %s", up ? "up" : "down", e.what());
        } catch (...) {
            ZEM_RPC_LOG(kLogError, "connection %s handler threw", up ? "up" : "down");
        }
    }
}

void TransportCore::OnReady(const std::shared_ptr<ConnImpl>& c) {
    ZEM_RPC_LOG(kLogInfo, "connection up: %s", c->info().to_string().c_str());
    FireHandlers(true, c->info());
}

void TransportCore::OnDown(const std::shared_ptr<ConnImpl>& c, bool was_ready) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        conns_.erase(c->id());
    }
    if (!was_ready) return;
    ConnectionInfo info = c->info();
    ZEM_RPC_LOG(kLogInfo, "connection down (%s): %s", CloseReasonToCStr(info.close_reason),
                info.to_string().c_str());
    FireHandlers(false, info);
}

error_code TransportCore::Listen(uint64_t server_id, const net::Endpoint& ep, const net::ConnectionOptions& o,
                                 const RpcConnectionOptions& rpc, net::Endpoint* bound) {
    if (!ep.valid() || ep.kind() == net::Endpoint::Kind::kRouted) return asio::error::invalid_argument;
    asio::generic::stream_protocol::endpoint target;
    error_code ec = net::Connection::ToSocketEndpoint(ep, &target);
    if (ec) return ec;
    auto l = std::make_shared<Listener>(io_);
    l->server_id = server_id;
    l->options = o;
    l->rpc = rpc;
    l->max_connections = std::max<uint32_t>(
        1, rpc.max_connections != 0 ? rpc.max_connections : library_max_connections.load());
    // The sweep's timer only posts; it runs while both the transport and the listener live.
    l->rules = std::make_shared<SharedListenerRules>(
        l->max_connections, static_cast<long>(::geteuid()),
        [this, weak = weak_from_this(), wl = std::weak_ptr<Listener>(l)](std::chrono::milliseconds delay) {
            // Once shut down, its scheduler may be going (taking mu_ after rules->mu is the
            // order of the two).
            if (IsShutdown()) return Scheduler::Handle();
            return scheduler_->Schedule(delay, [weak, wl] {
                auto self = weak.lock();
                if (!self) return;
                asio::post(self->io_, [weak, wl] {
                    auto self = weak.lock();
                    auto l = wl.lock();
                    if (self && l) self->Sweep(l);
                });
            });
        });
    if (ep.kind() == net::Endpoint::Kind::kUnix) {
        // Only a stale socket file is removed; any other file at the path is an error.
        struct stat st;
        std::string path(ep.path());
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) return asio::error::already_open;
            ::unlink(path.c_str());
        }
        l->unix_path = path;
    }
    l->acceptor.open(target.protocol(), ec);
    if (ec) return ec;
    if (ep.kind() == net::Endpoint::Kind::kTcp)
        l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    l->acceptor.bind(target, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    if (ep.kind() == net::Endpoint::Kind::kTcp) {
        asio::ip::tcp::endpoint t;
        auto local = l->acceptor.local_endpoint(ec);
        std::memcpy(t.data(), local.data(), std::min<size_t>(local.size(), sizeof(sockaddr_in6)));
        std::string host =
            t.address().is_v6() ? "[" + t.address().to_string() + "]" : t.address().to_string();
        l->endpoint = net::Endpoint("tcp://" + host + ":" + std::to_string(t.port()));
    } else {
        l->endpoint = ep;
    }
    *bound = l->endpoint;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (shutdown_) return asio::error::shut_down;
        listeners_.push_back(l);
    }
    Accept(l);
    return {};
}

void TransportCore::Accept(const std::shared_ptr<Listener>& l) {
    auto self = shared_from_this();
    l->acceptor.async_accept(asio::make_strand(io_), [self, l](error_code ec,
                                                               net::Connection::Socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) return;
            if (ec.category() == boost::system::system_category() && AcceptBackoff::Exhausted(ec.value()))
                return self->PauseAccept(l, ec);
            ZEM_RPC_LOG(kLogWarning, "accept on %s: %s", l->endpoint.text().c_str(), ec.message().c_str());
            self->Accept(l);
            return;
        }
        l->backoff.Succeeded();
        self->Admit(l, std::move(socket));
        self->Accept(l);
    });
}

void TransportCore::PauseAccept(const std::shared_ptr<Listener>& l, error_code ec) {
    const AcceptBackoff::Step step = l->backoff.Failed(scheduler_->Now());
    if (step.log)
        ZEM_RPC_LOG(
            kLogWarning,
            "accept on %s: %s; accepting again in %lld ms (%llu such failures since the last such line)",
            l->endpoint.text().c_str(), ec.message().c_str(), static_cast<long long>(step.pause.count()),
            static_cast<unsigned long long>(step.failed));
    // The timer only posts; its handle is replaced by the next pause, after it has fired.
    l->pause = scheduler_->Schedule(step.pause, [weak = weak_from_this(), wl = std::weak_ptr<Listener>(l)] {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->io_, [weak, wl] {
            auto self = weak.lock();
            auto l = wl.lock();
            if (self && l && l->acceptor.is_open()) self->Accept(l);
        });
    });
}

void TransportCore::Admit(const std::shared_ptr<Listener>& l, net::Connection::Socket socket) {
    const long user = net::PeerUserOf(socket.native_handle());
    auto conn = std::make_shared<ConnImpl>(shared_from_this(), std::move(socket), false, l->endpoint, l->rpc);
    ListenerRules::Admission admission;
    {
        std::lock_guard<std::mutex> lock(l->rules->mu);
        admission = l->rules->rules.Admit(conn->id(), user, scheduler_->Now());
        if (admission.taken()) l->rules->Rearm(scheduler_->Now());
    }
    if (!admission.taken()) {
        // Closed before any frame; its socket goes with it.
        return NoteRuleClose(*l, RuleLine::Of(admission.verdict));
    }
    conn->HoldListenerSlot(std::make_unique<ListenerSlot>(l->rules, conn->id()));
    if (admission.verdict == ListenerRules::Verdict::kTakenEvict) {
        if (auto victim = Find(admission.evict))
            victim->CloseFor(CLOSE_REASON_LOCAL_CLOSE, "closed to make room for a new connection");
        NoteRuleClose(*l, RuleLine::kEvicted);
    }
    if (!Register(conn)) return;  // shut down meanwhile: the socket closes with it
    conn->Start(nullptr, l->options);
}

std::shared_ptr<ConnImpl> TransportCore::Find(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.lock();
}

void TransportCore::Sweep(const std::shared_ptr<Listener>& l) {
    std::vector<ListenerRules::Expired> expired;
    {
        std::lock_guard<std::mutex> lock(l->rules->mu);
        const auto now = scheduler_->Now();
        l->rules->sweep.reset();
        l->rules->sweep_at.reset();
        expired = l->rules->rules.TakeExpired(now);
        l->rules->Rearm(now);
    }
    for (const auto& e : expired) {
        const bool silent = e.why == ListenerRules::Expiry::kNoFirstFrame;
        if (auto conn = Find(e.id))
            conn->CloseFor(CLOSE_REASON_TIMEOUT,
                           silent ? "no whole frame within " +
                                        std::to_string(ListenerRules::kFirstFrameDeadline.count()) +
                                        " s of its accept"
                                  : "the rest of a frame did not come within " +
                                        std::to_string(ListenerRules::kFrameRestDeadline.count()) + " s");
        NoteRuleClose(*l, RuleLine::Of(e.why));
    }
}

void TransportCore::NoteRuleClose(Listener& l, RuleLine::Kind kind) {
    std::optional<std::string> line;
    {
        std::lock_guard<std::mutex> lock(l.lines_mu);
        line = l.line.Note(kind, scheduler_->Now(), l.endpoint.text(), l.rules->rules);
    }
    if (line) ZEM_RPC_LOG(kLogWarning, "%s", line->c_str());
}

void TransportCore::TrimWhenQuiet() {
    if (IsShutdown()) return;  // its scheduler may be going
    std::lock_guard<std::mutex> lock(trim_mu_);
    if (trim_timer_) return;
    trim_mark_ = large_frames.load(std::memory_order_relaxed);
    // The timer only posts: its handle is replaced outside its own callback.
    trim_timer_ = scheduler_->Schedule(ConnImpl::kIdleGiveBack, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            asio::post(self->io_, [weak] {
                if (auto self = weak.lock()) self->TrimIfQuiet();
            });
    });
}

void TransportCore::TrimIfQuiet() {
    uint64_t mark;
    {
        std::lock_guard<std::mutex> lock(trim_mu_);
        trim_timer_.reset();
        mark = trim_mark_;
    }
    if (large_frames.load(std::memory_order_relaxed) != mark) return TrimWhenQuiet();
    ReturnFreedMemory();
}

bool TransportCore::AddService(uint64_t server_id, std::shared_ptr<ServiceBase> svc,
                               const RpcServiceOptions& o) {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_ || services_.count(svc->service())) return false;
    auto e = std::make_shared<ServiceEntry>();
    e->service = std::move(svc);
    e->options = o;
    e->server_id = server_id;
    services_[e->service->service()] = e;
    return true;
}

std::shared_ptr<ServiceEntry> TransportCore::FindService(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = services_.find(name);
    return it == services_.end() ? nullptr : it->second;
}

void TransportCore::StopServer(uint64_t server_id) {
    std::vector<std::shared_ptr<Listener>> mine;
    std::vector<std::shared_ptr<ConnImpl>> conns;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = listeners_.begin(); it != listeners_.end();) {
            if ((*it)->server_id == server_id) {
                mine.push_back(*it);
                it = listeners_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = services_.begin(); it != services_.end();) {
            if (it->second->server_id == server_id)
                it = services_.erase(it);
            else
                ++it;
        }
        for (auto& [id, w] : conns_)
            if (auto c = w.lock()) conns.push_back(c);
    }
    // Close each acceptor on its own executor and wait, so that no accept completes
    // after Stop has returned.
    for (auto& l : mine) {
        std::promise<void> done;
        auto f = done.get_future();
        asio::post(l->acceptor.get_executor(), [l, &done] {
            error_code ec;
            l->acceptor.close(ec);
            if (!l->unix_path.empty()) ::unlink(l->unix_path.c_str());
            done.set_value();
        });
        if (io_.stopped() || f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            error_code ec;
            l->acceptor.close(ec);
        }
    }
    for (auto& c : conns) c->Post([conn = c.get(), server_id] { conn->StopServer(server_id); });
}

// ---------------------------------------------------------------------------------
// ConnImpl

ConnImpl::ConnImpl(std::shared_ptr<TransportCore> core, net::Connection::Socket socket, bool outbound,
                   const net::Endpoint& endpoint, const RpcConnectionOptions& rpc)
    : core_(std::move(core)),
      strand_(asio::make_strand(core_->io())),
      sock_(std::move(socket)),
      fd_(sock_.socket().native_handle()),
      outbound_(outbound),
      endpoint_(endpoint),
      rpc_([&] {
          RpcConnectionOptions o = rpc;
          if (o.max_payload == 0 || o.max_payload > RpcConnectionOptions::kHardMaxPayload)
              o.max_payload = RpcConnectionOptions::kHardMaxPayload;
          return o;
      }()),
      id_(core_->next_conn_id_.fetch_add(1)),
      prepare_timer_(core_->io()),
      reader_(rpc_.max_payload),
      next_channel_(outbound ? 1 : 2),
      handback_timer_(core_->io()),
      budget_key_(Holders().next_key.fetch_add(1)) {
    if (!outbound_) peer_user_ = net::PeerUserOf(fd_);
    info_.id = id_;
    info_.endpoint = endpoint;
    info_.outbound = outbound;
    info_.gateway = rpc_.gateway;
    info_.local_address = sock_.LocalText();
    info_.remote_address = sock_.RemoteText();
}

ConnImpl::~ConnImpl() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (!outbound_) {
        Forget(budget_key_);
        const size_t held = std::exchange(answers_charged_, 0) + std::exchange(reader_charged_, 0);
        WakeBudgetWaiters(MemoryBudget::Process().Release(peer_user_, held));
    }
    if (large_since_idle_) {
        // What it holds of large buffers goes (its close has asked for the trim).
        frame_pool_->Close();
        writer_.DropQueued();
        reader_.Discard();
    }
}

ConnectionInfo ConnImpl::info() const {
    std::lock_guard<std::mutex> lock(info_mu_);
    return info_;
}

bool ConnImpl::PeerAnnounced(const std::string& id) const {
    std::lock_guard<std::mutex> lock(info_mu_);
    return std::find(info_.endpoint_ids.begin(), info_.endpoint_ids.end(), id) != info_.endpoint_ids.end();
}

void ConnImpl::Start(TransportInterface::ConnectHandler on_ready, const net::ConnectionOptions& options) {
    Post([self = this, on_ready = std::move(on_ready), options]() mutable {
        self->on_ready_ = std::move(on_ready);
        auto ec = self->sock_.Apply(options, self->endpoint_.kind() == net::Endpoint::Kind::kTcp);
        if (ec)
            ZEM_RPC_LOG(kLogWarning, "socket options on %s: %s", self->endpoint_.text().c_str(),
                        ec.message().c_str());
        if (self->endpoint_.kind() == net::Endpoint::Kind::kUnix)
            self->writer_.set_max_write(wire::FrameWriter::kNoCap);
        // Flush writes what the socket takes at once and never waits on it.
        error_code nb;
        self->sock_.socket().non_blocking(true, nb);
        if (nb)
            return self->Fail(CLOSE_REASON_CONNECTION_LOST,
                              "cannot make the socket non-blocking: " + nb.message());
        if (!self->outbound_) {
            std::lock_guard<std::mutex> lock(Holders().mu);
            Holders().conns[self->budget_key_] = self->weak_from_this();
        }
        self->SendHello();
        self->Read();
    });
}

void ConnImpl::Close(CloseReason reason) {
    CloseFor(reason, "closed locally");
}

void ConnImpl::CloseFor(CloseReason reason, std::string why) {
    Post([this, reason, why = std::move(why)] { Fail(reason, why); });
    // The peer is told now: a caller that stops its loop right after this call (a process
    // on its way out) would otherwise leave the socket open until the transport goes.
    // The read that this ends completes after the close posted above, so the close keeps
    // its reason.
    std::lock_guard<std::mutex> lock(sock_mu_);
    if (!sock_closed_) ::shutdown(fd_, SHUT_RDWR);
}

void ConnImpl::SendHello() {
    wire::Hello hello;
    hello.endpoint_ids = core_->LocalIds();
    Send(FrameType::kHello, 0, 0, wire::EncodeHello(hello));
}

ConnectionStats ConnImpl::stats() const {
    ConnectionStats s;
    s.writes = counters_.writes.load(std::memory_order_relaxed);
    s.frames_written = counters_.frames_written.load(std::memory_order_relaxed);
    s.bytes_written = counters_.bytes_written.load(std::memory_order_relaxed);
    s.reads = counters_.reads.load(std::memory_order_relaxed);
    s.frames_read = counters_.frames_read.load(std::memory_order_relaxed);
    s.bytes_read = counters_.bytes_read.load(std::memory_order_relaxed);
    return s;
}

void ConnImpl::Queue(wire::OutFrame frame) {
    if (!open_.load()) return;
    if (frame.size() >= wire::FramePool::kMinPooled) NoteLarge();
    writer_.Queue(std::move(frame));
    ChargeAnswers();
    // Posted work, the read handler and a direct turn flush when they end; anything else
    // gets a flush of its own on the strand's next turn.
    if (writer_.writing() || flush_posted_ || reading_ || draining_ || direct_) return;
    flush_posted_ = true;
    auto self = shared_from_this();
    asio::defer(strand_, [self] {
        Turn turn(*self);
        self->flush_posted_ = false;
        self->Flush();
    });
}

ConnImpl::Turn::Turn(ConnImpl& conn) : conn_(conn) {
    conn_.turn_mu_.lock();
    ++turns_held;
}

ConnImpl::Turn::~Turn() {
    --turns_held;
    conn_.turn_mu_.unlock();
}

ConnImpl::DirectTurn ConnImpl::TryDirect() {
    if (turns_held != 0 || !open_.load() || core_->io().get_executor().running_in_this_thread()) return {};
    if (!turn_mu_.try_lock()) return {};
    bool idle = ready_ && open_.load() && !reading_ && !draining_ && !writer_.writing();
    if (idle) {
        std::lock_guard<std::mutex> lock(posted_mu_);
        idle = posted_.empty() && !drain_scheduled_;
    }
    if (!idle) {
        turn_mu_.unlock();
        return {};
    }
    ++turns_held;
    direct_ = true;
    // The read side kept for another thread's next call goes back to the loop, which is to
    // read what this caller's call brings.
    if (caller_owned_ && !caller_reading_ && owner_ != std::this_thread::get_id()) HandBack();
    return DirectTurn(this);
}

ConnImpl::DirectTurn::~DirectTurn() {
    if (!conn_) return;
    conn_->direct_ = false;
    if (flush_) conn_->FlushDirect();
    --turns_held;
    conn_->turn_mu_.unlock();
}

void ConnImpl::OwePrepare(RpcCallPtr call) {
    owed_prepares_.push_back(std::move(call));
    if (prepare_timer_armed_) return;
    prepare_timer_armed_ = true;
    prepare_timer_.expires_after(kOwedPrepareDelay);
    prepare_timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        Turn turn(*self);
        self->prepare_timer_armed_ = false;
        self->DeliverOwedPrepares();
        self->Flush();
    }));
}

void ConnImpl::ForgetOwedPrepare(const RpcCall* call) {
    for (auto it = owed_prepares_.begin(); it != owed_prepares_.end(); ++it) {
        if (it->get() != call) continue;
        *it = std::move(owed_prepares_.back());
        owed_prepares_.pop_back();
        return;
    }
}

void ConnImpl::DeliverOwedPrepares() {
    auto owed = std::move(owed_prepares_);
    owed_prepares_.clear();
    for (auto& call : owed) static_cast<CallImpl*>(call.get())->PrepareIfOwed();
}

void ConnImpl::CloseStopped(CloseReason reason) {
    Turn turn(*this);
    CloseNow(reason);
}

namespace {
// The strand's handler that runs a connection's posted work. Destroyed without having run
// (the io_context shut down with it queued), it drops the work, as asio drops handlers:
// posted work may hold what holds the connection, and must not outlive the loop.
class DrainHandler {
  public:
    explicit DrainHandler(std::shared_ptr<ConnImpl> conn) : conn_(std::move(conn)) {}
    DrainHandler(DrainHandler&&) noexcept = default;
    DrainHandler& operator=(DrainHandler&&) noexcept = default;
    ~DrainHandler() {
        if (conn_) conn_->DropPosted();
    }
    void operator()() {
        auto conn = std::move(conn_);
        ConnImpl::Turn turn(*conn);
        conn->Drain();
    }

  private:
    std::shared_ptr<ConnImpl> conn_;
};
}  // namespace

void ConnImpl::ScheduleDrain() {
    asio::defer(strand_, DrainHandler(shared_from_this()));
}

void ConnImpl::DropPosted() {
    std::vector<std::unique_ptr<Posted>> dropped;
    {
        std::lock_guard<std::mutex> lock(posted_mu_);
        dropped.swap(posted_);
        drain_scheduled_ = false;
    }
    // Destroyed here, outside the lock: their captures may post again.
}

bool ConnImpl::DrainScheduled() {
    std::lock_guard<std::mutex> lock(posted_mu_);
    return drain_scheduled_;
}

void ConnImpl::Drain() {
    // Work posted while this runs joins the turn, up to a bound that lets reads in.
    constexpr int kRounds = 8;
    bool more = false;
    draining_ = true;
    for (int round = 0;; ++round) {
        std::vector<std::unique_ptr<Posted>> work;
        {
            std::lock_guard<std::mutex> lock(posted_mu_);
            if (posted_.empty() || round == kRounds) {
                more = !posted_.empty();
                drain_scheduled_ = more;
                break;
            }
            work.swap(posted_);
        }
        for (auto& w : work) {
            try {
                w->Run();
            } catch (const std::exception& e) {
                ZEM_RPC_LOG(kLogError, "connection %llu: posted work threw: %s",
                            static_cast<unsigned long long>(id_), e.what());
            }
        }
    }
    draining_ = false;
    if (more) ScheduleDrain();
    // Work of the loop's own (a start posted, a channel opened) is answered to the loop.
    if (caller_owned_ && !caller_reading_) HandBack();
    Flush();
}

void ConnImpl::Flush() {
    if (auto error = FlushOnce()) return Fail(CLOSE_REASON_CONNECTION_LOST, "write: " + error.message());
    if (close_when_written_ && !writer_.writing() && !writer_.has_queued())
        Fail(CLOSE_REASON_LOCAL_CLOSE, *close_when_written_);
}

void ConnImpl::CloseWhenWritten(std::string why) {
    close_when_written_ = std::move(why);
    // The read handler, posted work and a direct turn flush when they end.
    if (!reading_ && !draining_ && !direct_) Flush();
}

void ConnImpl::FlushDirect() {
    auto error = FlushOnce();
    if (!error) return;
    // Closing here would deliver the calls' final statuses inside the caller's operation;
    // the posted close also keeps every later caller off the direct path until it has run.
    Post([this, why = "write: " + error.message()] { Fail(CLOSE_REASON_CONNECTION_LOST, why); });
}

error_code ConnImpl::FlushOnce() {
    if (!open_.load()) return {};
    // The socket is non-blocking: this writes what it takes now, in as few system calls
    // as the buffers allow, and the rest when it drains.
    auto r = writer_.Flush(sock_.socket(), [this] {
        return asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, size_t n) {
            Turn turn(*self);
            self->counters_.bytes_written.fetch_add(n, std::memory_order_relaxed);
            // The buffers are the socket's until the write has ended.
            self->writer_.EndWrite();
            if (ec) {
                self->Fail(CLOSE_REASON_CONNECTION_LOST, "write: " + ec.message());
                return;
            }
            self->Flush();
            if (self->paused_ == Paused::kAnswers) self->Resume();
        });
    });
    ChargeAnswers();
    if (r.frames == 0) return {};
    counters_.writes.fetch_add(r.writes, std::memory_order_relaxed);
    counters_.frames_written.fetch_add(r.frames, std::memory_order_relaxed);
    counters_.bytes_written.fetch_add(r.bytes, std::memory_order_relaxed);
    return r.error;
}

void ConnImpl::Read() {
    auto space = reader_.space();
    auto self = shared_from_this();
    sock_.socket().async_read_some(
        asio::buffer(space.data, space.size), asio::bind_executor(strand_, [self](error_code ec, size_t n) {
            {
                Turn turn(*self);
                const bool recalled = std::exchange(self->recall_read_, false);
                if (ec == asio::error::operation_aborted && recalled && self->open_.load()) {
                    // Recalled by the idle check: the receive room goes, and the read below
                    // takes the default buffer.
                    self->reader_.GiveBackRoom();
                    self->GaveBack();
                    n = 0;
                    ec = {};
                }
                if (ec) {
                    self->Fail(CLOSE_REASON_CONNECTION_LOST,
                               ec == asio::error::eof ? "peer closed" : "read: " + ec.message());
                    // The read has ended: the receive room goes now, also while something
                    // still holds the connection.
                    self->reader_.Discard();
                    return;
                }
                if (n != 0) self->Received(n);
                if (self->open_.load() && !self->caller_read_wanted_.load() && self->HoldReading()) return;
                if (self->open_.load() && self->caller_read_wanted_.load()) {
                    // A caller asked to read in the loop's place: from now on the loop waits
                    // for readability, and only then reads.
                    self->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                    if (self->wake_fd_ >= 0) {
                        self->wait_reads_ = true;
                        self->ArmWait();
                        return;
                    }
                    ZEM_RPC_LOG(kLogWarning, "connection %llu: no eventfd (%s); callers wait for the loop",
                                static_cast<unsigned long long>(self->id_), strerror(errno));
                    self->caller_read_wanted_ = false;
                }
            }
            // The read side is the strand's alone: a caller woken by what this read delivered
            // finds the turn free while the next read is armed.
            if (self->open_.load()) self->Read();
        }));
}

void ConnImpl::ChargeAnswers() {
    if (outbound_) return;
    const size_t held = open_.load() ? writer_.bytes() : 0;
    if (held > answers_charged_) {
        MemoryBudget::Process().Take(peer_user_, held - answers_charged_);
    } else if (held < answers_charged_) {
        WakeBudgetWaiters(MemoryBudget::Process().Release(peer_user_, answers_charged_ - held));
    }
    answers_charged_ = held;
}

bool ConnImpl::HoldReading() {
    if (outbound_ || !open_.load()) return false;
    // Calls a pass left buffered at the bound go on once it has room (the socket may have
    // taken the answers since), before anything more is read.
    if (strand_.running_in_this_thread() && !caller_reading_) {
        for (;;) {
            wire::Header h;
            array_view payload;
            std::string why;
            if (AnswersPastBound() || reader_.Peek(&h, &payload, &why) != wire::FrameReader::Result::kFrame)
                break;
            HandleBuffered();
            if (!open_.load()) return false;
        }
    }
    auto& budget = MemoryBudget::Process();
    // A large frame's room counts until the frame has been handed out.
    if (reader_charged_ != 0 && reader_.buffered() == 0)
        WakeBudgetWaiters(budget.Release(peer_user_, std::exchange(reader_charged_, 0)));
    Paused why = Paused::kNo;
    const size_t growth = reader_.growth();
    if (AnswersPastBound()) {
        why = Paused::kAnswers;
    } else if (growth > reader_charged_) {
        if (budget.TryTake(peer_user_, growth - reader_charged_, budget_key_))
            reader_charged_ = growth;
        else
            why = Paused::kBudget;
    } else if (reader_charged_ == 0 && !budget.HasRoom(peer_user_, budget_key_)) {
        why = Paused::kBudget;
    }
    if (why == Paused::kNo) return false;
    if (paused_ == Paused::kNo)
        ZEM_RPC_LOG(kLogDebug, "connection %llu: reading waits for %s", static_cast<unsigned long long>(id_),
                    why == Paused::kAnswers ? "its peer to read the answers queued for it"
                                            : "room in the memory budget");
    paused_ = why;
    paused_self_ = shared_from_this();
    if (listener_slot_)
        listener_slot_->Held(core_->scheduler().Now(), counters_.frames_read.load(std::memory_order_relaxed),
                             OpenServerCalls());
    if (why == Paused::kAnswers) ArmDrainCheck();
    return true;
}

void ConnImpl::Resume() {
    if (paused_ == Paused::kNo || !open_.load()) return;
    paused_ = Paused::kNo;
    auto keep = std::move(paused_self_);
    if (HoldReading() || !open_.load()) return;
    if (!wait_reads_)
        Read();
    else if (!caller_owned_ && !caller_reading_)
        ArmWait();
}

void ConnImpl::BudgetRoom() {
    asio::post(strand_, [self = shared_from_this()] {
        Turn turn(*self);
        if (self->paused_ == Paused::kBudget) self->Resume();
    });
}

Scheduler::Handle ConnImpl::ScheduleTurn(std::chrono::milliseconds delay, void (ConnImpl::*fn)()) {
    // The scheduler runs this on a thread of its own choosing: fn runs on the strand.
    return core_->scheduler().Schedule(delay, [weak = weak_from_this(), fn] {
        if (auto self = weak.lock())
            asio::post(self->strand_, [self, fn] {
                Turn turn(*self);
                ((*self).*fn)();
            });
    });
}

uint64_t ConnImpl::Drained() const {
    return counters_.bytes_written.load(std::memory_order_relaxed) + writer_.in_flight_written();
}

void ConnImpl::ArmDrainCheck() {
    if (drain_timer_) return;
    drain_mark_ = Drained();
    drain_since_ = core_->scheduler().Now();
    drain_timer_ = ScheduleTurn(kDrainCheck, &ConnImpl::DrainCheck);
}

void ConnImpl::DrainCheck() {
    drain_timer_.reset();
    if (!open_.load() || paused_ != Paused::kAnswers) return;
    const uint64_t written = Drained();
    const auto now = core_->scheduler().Now();
    if (written != drain_mark_) {
        // It reads: the check goes on from here.
        drain_mark_ = written;
        drain_since_ = now;
    } else if (now - drain_since_ >= kDrainDeadline) {
        const std::string why = "its peer read none of the " + std::to_string(writer_.bytes()) +
                                " bytes queued for it within " + std::to_string(kDrainDeadline.count()) +
                                " s";
        ZEM_RPC_LOG(kLogWarning, "closing %s: %s", info().to_string().c_str(), why.c_str());
        return Fail(CLOSE_REASON_CONNECTION_LOST, why);
    }
    drain_timer_ = ScheduleTurn(kDrainCheck, &ConnImpl::DrainCheck);
}

void ConnImpl::Received(size_t n) {
    Take(n);
    HandleBuffered();
}

void ConnImpl::Take(size_t n) {
    counters_.reads.fetch_add(1, std::memory_order_relaxed);
    counters_.bytes_read.fetch_add(n, std::memory_order_relaxed);
    reader_.Commit(n);
    if (reader_.large()) NoteLarge();
}

void ConnImpl::NoteLarge() {
    large_frames.fetch_add(1, std::memory_order_relaxed);
    large_since_idle_ = true;
    if (!idle_timer_) ArmIdleCheck();
}

void ConnImpl::GaveBack() {
    large_since_idle_ = false;
    // No large frame anywhere in the process since the check was armed: trimmed now; else once
    // the process has stood still for a while.
    if (large_frames.load(std::memory_order_relaxed) == large_mark_)
        ReturnFreedMemory();
    else
        core_->TrimWhenQuiet();
}

uint64_t ConnImpl::Activity() const {
    return counters_.reads.load(std::memory_order_relaxed) + counters_.writes.load(std::memory_order_relaxed);
}

void ConnImpl::ArmIdleCheck() {
    if (!open_.load()) return;
    idle_mark_ = Activity();
    large_mark_ = large_frames.load(std::memory_order_relaxed);
    idle_timer_ = ScheduleTurn(kIdleGiveBack, &ConnImpl::IdleCheck);
}

void ConnImpl::IdleCheck() {
    idle_timer_.reset();
    if (!open_.load()) return;
    const bool busy = Activity() != idle_mark_ || writer_.writing() || writer_.has_queued() ||
                      caller_reading_ || reader_.buffered() != 0;
    if (busy) return ArmIdleCheck();
    frame_pool_->Clear();
    if (reader_.large() && !wait_reads_ && paused_ == Paused::kNo) {
        // The loop's pending read reads into that room: it is recalled, and its handler gives
        // the room back and reads again (see Read).
        recall_read_ = true;
        error_code ec;
        sock_.socket().cancel(ec);
        return;
    }
    // Reading by readiness, nothing reads into the buffer between reads.
    reader_.GiveBackRoom();
    GaveBack();
}

void ConnImpl::HandleBuffered() {
    reading_ = true;
    DecodeAll();
    reading_ = false;
    if (listener_slot_)
        listener_slot_->Read(core_->scheduler().Now(), counters_.frames_read.load(std::memory_order_relaxed),
                             reader_.buffered() != 0, OpenServerCalls());
    if (drain_owed_) {
        drain_owed_ = false;
        Drain();  // flushes
    } else if (!DrainScheduled()) {
        Flush();
    }
}

void ConnImpl::ArmWait() {
    if (loop_armed_ || !open_.load() || HoldReading()) return;
    loop_armed_ = true;
    auto self = shared_from_this();
    parked_self_.reset();  // the wait keeps the connection now
    sock_.socket().async_wait(asio::socket_base::wait_read,
                              asio::bind_executor(strand_, [self](error_code ec) { self->OnReadable(ec); }));
}

void ConnImpl::OnReadable(error_code ec) {
    Turn turn(*this);
    loop_armed_ = false;
    if (open_.load()) ReadReady(ec);
    // A closed connection's receive room goes at once, also while something still holds it
    // (a caller back from its wait finds it closed before it reads).
    if (!open_.load()) reader_.Discard();
}

void ConnImpl::ReadReady(error_code ec) {
    if (ec) return Fail(CLOSE_REASON_CONNECTION_LOST, "read: " + ec.message());
    if (caller_reading_ || caller_owned_) {
        // A caller reads in the loop's place; the read side comes back by HandBack.
        parked_self_ = shared_from_this();
        return;
    }
    auto space = reader_.space();
    const ssize_t n = ::recv(fd_, space.data, space.size, MSG_DONTWAIT);
    if (n > 0) {
        Received(static_cast<size_t>(n));
    } else if (n == 0) {
        return Fail(CLOSE_REASON_CONNECTION_LOST, "peer closed");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return Fail(CLOSE_REASON_CONNECTION_LOST, std::string("read: ") + strerror(errno));
    }
    if (open_.load() && !caller_owned_) ArmWait();
}

void ConnImpl::HandBack() {
    caller_owned_ = false;
    if (!open_.load()) return;
    wire::Header h;
    array_view payload;
    std::string why;
    if (reader_.Peek(&h, &payload, &why) == wire::FrameReader::Result::kNeedMore) return ArmWait();
    // Complete frames (or a bad header) wait in the buffer: the strand takes them first. Also
    // when the loop's wait is still pending: the caller has read the socket empty, so that
    // wait may find nothing to read, or never fire.
    auto self = shared_from_this();
    asio::post(strand_, [self] {
        Turn turn(*self);
        // A caller reading now finds the frames first, and hands them back again.
        if (!self->open_.load() || self->caller_reading_) return;
        self->HandleBuffered();
        if (self->open_.load() && !self->caller_owned_) self->ArmWait();
    });
}

void ConnImpl::ArmHandBack() {
    if (handback_armed_) return;
    handback_armed_ = true;
    handback_timer_.expires_after(kCallerReadHold);
    handback_timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        Turn turn(*self);
        self->handback_armed_ = false;
        // A caller that reads now arms the timer again when it ends.
        if (self->caller_reading_ || !self->caller_owned_) return;
        self->HandBack();
    }));
}

void ConnImpl::WakeReader() {
    const uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void ConnImpl::CloseOwedSocket() {
    if (!close_owed_) return;
    close_owed_ = false;
    std::lock_guard<std::mutex> lock(sock_mu_);
    sock_closed_ = true;
    sock_.Close();
}

ConnImpl::CallerRead ConnImpl::ReadFor(CallImpl* call, std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    {
        Turn turn(*this);
        if (call->EndDelivered()) return CallerRead::kEnded;
        if (!open_.load() || !ready_ || call->HasDispatcher()) return CallerRead::kLoop;
        if (!wait_reads_) {
            caller_read_wanted_ = true;
            return CallerRead::kLoop;
        }
        if (caller_reading_ || reading_ || draining_) return CallerRead::kLoop;
        caller_reading_ = true;
        caller_owned_ = true;
        owner_ = std::this_thread::get_id();
        if (auto r = DecodeFor(call)) return ReleaseRead(call, *r);
        call->read_for_ = true;
    }
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int ms = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        }
        const int ready = ::poll(fds, 2, ms);
        const int err = errno;
        Turn turn(*this);
        call->read_for_ = false;
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            uint64_t count;
            (void)!::read(wake_fd_, &count, sizeof count);
        }
        if (call->EndDelivered()) return ReleaseRead(call, CallerRead::kEnded);
        if (!open_.load() || (ready < 0 && err != EINTR)) return ReleaseRead(call, CallerRead::kLoop);
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            auto space = reader_.space();
            const ssize_t n = ::recv(fd_, space.data, space.size, MSG_DONTWAIT);
            // The peer's close or a failed socket: the loop's read finds it too and closes.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return ReleaseRead(call, CallerRead::kLoop);
            if (n > 0) {
                Take(static_cast<size_t>(n));
                if (auto r = DecodeFor(call)) return ReleaseRead(call, *r);
            }
        }
        if (Clock::now() >= deadline) return ReleaseRead(call, CallerRead::kTimeout);
        call->read_for_ = true;
    }
}

std::optional<ConnImpl::CallerRead> ConnImpl::DecodeFor(CallImpl* call) {
    std::optional<CallerRead> r;
    reading_ = true;
    for (;;) {
        wire::Header h;
        array_view payload;
        std::string why;
        const auto found = reader_.Peek(&h, &payload, &why);
        if (found == wire::FrameReader::Result::kNeedMore) break;
        // Anything but a well-formed frame of this call is the loop's to handle (and to close
        // the connection on, which ends every call there).
        Status st;
        if (found == wire::FrameReader::Result::kError || !call->Owns(h) ||
            (h.type != FrameType::kResponse && !wire::DecodeStatus(payload, &st, &why))) {
            r = CallerRead::kLoop;
            break;
        }
        reader_.Next(&h, &payload, &why);
        counters_.frames_read.fetch_add(1, std::memory_order_relaxed);
        HandleClientCallFrame(h, payload);
        if (call->EndDelivered()) {
            r = CallerRead::kEnded;
            break;
        }
    }
    reading_ = false;
    // What the consumer sent meanwhile (queued, since the read flushes at its end).
    FlushDirect();
    return r;
}

ConnImpl::CallerRead ConnImpl::ReleaseRead(CallImpl* call, CallerRead r) {
    call->read_for_ = false;
    caller_reading_ = false;
    if (!open_.load()) {
        caller_owned_ = false;
        CloseOwedSocket();
        return r;
    }
    // Kept for this thread's next call while nothing else is to be read; else the loop reads.
    if (r == CallerRead::kEnded && reader_.buffered() == 0)
        ArmHandBack();
    else
        HandBack();
    return r;
}

void ConnImpl::DecodeAll() {
    for (;;) {
        wire::Header h;
        array_view payload;
        std::string why;
        switch (reader_.Next(&h, &payload, &why)) {
            case wire::FrameReader::Result::kNeedMore:
                return;
            case wire::FrameReader::Result::kError:
                return ProtocolError(why);
            case wire::FrameReader::Result::kFrame:
                break;
        }
        counters_.frames_read.fetch_add(1, std::memory_order_relaxed);
        Handle(h, payload);
        if (!open_.load()) return;
        // The calls still buffered wait (see HoldReading) while their answers would pass the
        // bound: a read of small calls may ask for large answers.
        if (!outbound_ && AnswersPastBound()) return;
    }
}

void ConnImpl::ProtocolError(const std::string& why) {
    ZEM_RPC_LOG(kLogError, "protocol error on %s, closing the connection: %s", info().to_string().c_str(),
                why.c_str());
    Fail(CLOSE_REASON_PROTOCOL_ERROR, why);
}

void ConnImpl::Fail(CloseReason reason, const std::string& why) {
    if (!open_.exchange(false)) return;
    // Every caller of Fail holds the connection, so this is not its last reference.
    auto parked = std::move(parked_self_);
    ZEM_RPC_LOG(kLogDebug, "connection %llu closing (%s): %s", static_cast<unsigned long long>(id_),
                CloseReasonToCStr(reason), why.c_str());
    {
        std::lock_guard<std::mutex> lock(info_mu_);
        info_.close_reason = reason;
    }
    {
        std::lock_guard<std::mutex> lock(sock_mu_);
        if (caller_reading_) {
            // A caller waits on the descriptor: it wakes to the shutdown and closes it.
            ::shutdown(fd_, SHUT_RDWR);
            close_owed_ = true;
            WakeReader();
        } else {
            sock_closed_ = true;
            sock_.Close();
        }
    }
    handback_timer_.cancel();
    handback_armed_ = false;
    idle_timer_.reset();
    // The kept buffers go now, and any frame's buffer when its write ends; the receive room
    // when the loop's read ends (Read, OnReadable).
    frame_pool_->Close();
    listener_slot_.reset();
    // Its large buffers are all freed within moments; the heap is trimmed later.
    if (large_since_idle_) core_->TrimWhenQuiet();
    writer_.DropQueued();  // a write under way keeps its frames until it ends
    if (!outbound_) {
        // Its memory is counted no more (what a write under way holds goes when it ends).
        Forget(budget_key_);
        const size_t held = std::exchange(answers_charged_, 0) + std::exchange(reader_charged_, 0);
        WakeBudgetWaiters(MemoryBudget::Process().Release(peer_user_, held));
        drain_timer_.reset();
        paused_ = Paused::kNo;
    }
    auto paused = std::move(paused_self_);
    // Each call's end below brings the Prepare it may owe.
    owed_prepares_.clear();
    prepare_timer_.cancel();
    prepare_timer_armed_ = false;
    auto self = shared_from_this();
    CloseReason channel_reason = reason == CLOSE_REASON_LOCAL_CLOSE ? CLOSE_REASON_LOCAL_CLOSE : reason;
    auto clients = std::move(client_channels_);
    client_channels_.clear();
    for (auto& [id, w] : clients)
        if (auto ch = w.lock()) ch->CloseOnStrand(channel_reason, false);
    auto servers = std::move(server_channels_);
    server_channels_.clear();
    for (auto& [id, sc] : servers) {
        auto calls = std::move(sc->calls);
        for (auto& [cid, call] : calls)
            call->FinishOnStrand(Status(Status::UNAVAILABLE, "connection lost"), false);
    }
    if (on_ready_) {
        auto h = std::move(on_ready_);
        on_ready_ = nullptr;
        h(asio::error::connection_aborted, nullptr);
    }
    core_->OnDown(self, ready_);
}

void ConnImpl::Handle(const wire::Header& h, const array_view& payload) {
    std::string why;
    if (!ready_ && h.type != FrameType::kHello) return ProtocolError("frame before HELLO");
    switch (h.type) {
        case FrameType::kHello: {
            wire::Hello hello;
            if (!wire::DecodeHello(payload, &hello, &why)) return ProtocolError(why);
            {
                std::lock_guard<std::mutex> lock(info_mu_);
                info_.endpoint_ids = hello.endpoint_ids;
            }
            if (!ready_) {
                ready_ = true;
                auto self = shared_from_this();
                if (on_ready_) {
                    auto cb = std::move(on_ready_);
                    on_ready_ = nullptr;
                    cb({}, self);
                }
                core_->OnReady(self);
            }
            return;
        }
        case FrameType::kOpen:
            return HandleOpen(h, payload);
        case FrameType::kOpenAck: {
            uint8_t result = 0;
            if (!wire::DecodeByte(payload, &result, &why)) return ProtocolError(why);
            auto it = client_channels_.find(h.channel);
            if (it == client_channels_.end()) return;  // the channel went away meanwhile
            if (auto ch = it->second.lock()) ch->OnOpenAck(result);
            return;
        }
        case FrameType::kClose: {
            uint8_t reason = 0;
            if (!wire::DecodeByte(payload, &reason, &why)) return ProtocolError(why);
            CloseReason r =
                reason <= CLOSE_REASON_MAX ? static_cast<CloseReason>(reason) : CLOSE_REASON_UNKNOWN;
            if ((h.channel & 1u) == (outbound_ ? 1u : 0u)) {
                auto it = client_channels_.find(h.channel);
                if (it == client_channels_.end()) return;
                auto ch = it->second.lock();
                client_channels_.erase(it);
                if (ch) ch->CloseOnStrand(r, false);
            } else {
                CloseServerChannel(h.channel, r, false);
            }
            return;
        }
        case FrameType::kCallStart:
            return HandleCallStart(h, payload);
        case FrameType::kRequest:
        case FrameType::kRequestEnd:
        case FrameType::kCancel:
            return HandleServerCallFrame(h, payload);
        case FrameType::kResponse:
        case FrameType::kRemoteStatus:
        case FrameType::kFinal:
            return HandleClientCallFrame(h, payload);
    }
}

void ConnImpl::HandleOpen(const wire::Header& h, const array_view& payload) {
    std::string why;
    wire::Open open;
    if (!wire::DecodeOpen(payload, &open, &why)) return ProtocolError(why);
    // The peer allocates the ids of the channels it opens from its own half.
    if (h.channel == 0 || (h.channel & 1u) == (outbound_ ? 1u : 0u))
        return ProtocolError("channel id of the wrong side");
    if (server_channels_.count(h.channel)) return ProtocolError("channel id reused");
    auto refuse = [&](const char* what) {
        ZEM_RPC_LOG(kLogWarning, "refusing channel to '%s' (target '%s') on %s: %s", open.service.c_str(),
                    open.target.c_str(), info().to_string().c_str(), what);
        Send(FrameType::kOpenAck, h.channel, 0, wire::EncodeByte(CLOSE_REASON_REFUSED));
    };
    bool routed = false;
    if (!open.target.empty()) {
        if (!core_->IsLocalId(open.target)) return refuse("endpoint id is not served here");
        routed = rpc_.gateway;
        if (rpc_.gateway && !rpc_.accept_routed)
            return refuse("routed calls not accepted on this connection");
    }
    auto entry = core_->FindService(open.service);
    if (!entry) return refuse("no such service");
    auto sc = std::make_shared<ServerChannel>();
    sc->id = h.channel;
    sc->entry = entry;
    sc->routed = routed;
    if (routed) {
        // The gateway stamps the caller's id; over a direct connection only an id the
        // peer itself announced is believed.
        sc->client_id = open.source;
    } else if (!open.source.empty() && PeerAnnounced(open.source)) {
        sc->client_id = open.source;
    } else {
        std::lock_guard<std::mutex> lock(info_mu_);
        if (!info_.endpoint_ids.empty()) sc->client_id = info_.endpoint_ids.front();
    }
    server_channels_[h.channel] = sc;
    Send(FrameType::kOpenAck, h.channel, 0, wire::EncodeByte(0));
}

void ConnImpl::HandleCallStart(const wire::Header& h, const array_view& payload) {
    std::string why, name;
    if (!wire::DecodeName(payload, &name, &why)) return ProtocolError(why);
    auto it = server_channels_.find(h.channel);
    if (it == server_channels_.end()) {
        Send(FrameType::kFinal, h.channel, h.call,
             wire::EncodeStatus(Status::UNAVAILABLE, "no such channel"));
        return;
    }
    auto& sc = *it->second;
    if (h.call == 0 || sc.calls.count(h.call)) return ProtocolError("call id reused");
    const auto& methods = sc.entry->service->methods();
    size_t index = 0;
    while (index < methods.size() && methods[index].name() != name) ++index;
    if (index == methods.size()) {
        Send(FrameType::kFinal, h.channel, h.call,
             wire::EncodeStatus(Status::UNIMPLEMENTED,
                                "no method " + name + " in " + sc.entry->service->service()));
        return;
    }
    if (sc.entry->options.max_concurrent_calls != 0 &&
        sc.calls.size() >= sc.entry->options.max_concurrent_calls) {
        Send(FrameType::kFinal, h.channel, h.call,
             wire::EncodeStatus(Status::RESOURCE_EXHAUSTED, "too many calls"));
        return;
    }
    ServerContext ctx;
    ctx.client_id = sc.client_id;
    ctx.service = sc.entry->service->service();
    ctx.method = name;
    ctx.routed = sc.routed;
    ctx.connection = info();
    auto call = std::make_shared<ServerCallImpl>(shared_from_this(), sc.entry, index, h.channel, h.call,
                                                 std::move(ctx));
    sc.calls[h.call] = call;
    if (methods[index].client_streams()) call->Dispatch(array_view());
}

void ConnImpl::HandleServerCallFrame(const wire::Header& h, const array_view& payload) {
    std::string why;
    auto it = server_channels_.find(h.channel);
    if (it == server_channels_.end()) return;
    auto cit = it->second->calls.find(h.call);
    if (cit == it->second->calls.end()) return;  // ended here already
    auto call = cit->second;
    if (h.type == FrameType::kRequest) return call->OnRequest(payload);
    if (h.type == FrameType::kCancel)
        return call->FinishOnStrand(Status(Status::CANCELLED, "cancelled by client"), false);
    Status st;
    if (!wire::DecodeStatus(payload, &st, &why)) return ProtocolError(why);
    call->OnRequestEnd(AppStatus(st.code(), st.message()));
}

void ConnImpl::HandleClientCallFrame(const wire::Header& h, const array_view& payload) {
    std::string why;
    Status st;
    if (h.type != FrameType::kResponse && !wire::DecodeStatus(payload, &st, &why)) return ProtocolError(why);
    auto it = client_channels_.find(h.channel);
    if (it == client_channels_.end()) return;
    auto ch = it->second.lock();
    if (!ch) return;
    auto cit = ch->calls().find(h.call);
    if (cit == ch->calls().end()) return;  // cancelled or ended here already
    auto* call = static_cast<CallImpl*>(cit->second.get());
    RpcCallPtr keep(call);
    if (h.type == FrameType::kResponse)
        call->DeliverNext(payload);
    else if (h.type == FrameType::kRemoteStatus)
        call->DeliverRemoteStatus(st);
    else
        call->Finish(st);
}

uint32_t ConnImpl::AddClientChannel(const std::shared_ptr<ChannelImpl>& ch) {
    uint32_t id = next_channel_;
    next_channel_ += 2;
    if (next_channel_ < 3) next_channel_ = outbound_ ? 1 : 2;  // wrapped
    client_channels_[id] = ch;
    return id;
}

void ConnImpl::CloseServerChannel(uint32_t id, CloseReason reason, bool send) {
    auto it = server_channels_.find(id);
    if (it == server_channels_.end()) return;
    auto sc = it->second;
    server_channels_.erase(it);
    auto calls = std::move(sc->calls);
    for (auto& [cid, call] : calls)
        call->FinishOnStrand(Status(Status::UNAVAILABLE, CloseReasonToCStr(reason)), false);
    if (send) Send(FrameType::kClose, id, 0, wire::EncodeByte(reason));
}

void ConnImpl::StopServer(uint64_t server_id) {
    std::vector<uint32_t> ids;
    for (auto& [id, sc] : server_channels_)
        if (sc->entry->server_id == server_id) ids.push_back(id);
    for (uint32_t id : ids) CloseServerChannel(id, CLOSE_REASON_SHUTDOWN, true);
}

void ConnImpl::RemoveServerCall(uint32_t channel, uint32_t call) {
    auto it = server_channels_.find(channel);
    if (it != server_channels_.end()) it->second->calls.erase(call);
    if (listener_slot_) listener_slot_->Calls(core_->scheduler().Now(), OpenServerCalls());
}

size_t ConnImpl::OpenServerCalls() const {
    size_t n = 0;
    for (const auto& [id, channel] : server_channels_) n += channel->calls.size();
    return n;
}

// ---------------------------------------------------------------------------------
// ChannelImpl

ChannelImpl::ChannelImpl(std::shared_ptr<ConnImpl> conn, const net::Endpoint& ep, std::string service,
                         std::string target)
    : conn_(std::move(conn)), endpoint_(ep), service_(std::move(service)), target_(std::move(target)) {}

ChannelImpl::~ChannelImpl() {
    auto conn = conn_.lock();
    if (conn && id_ != 0 && (state_.load() == kOpen || state_.load() == kOpening)) {
        uint32_t id = id_;
        conn->Post([c = conn.get(), id] {
            c->RemoveClientChannel(id);
            c->Send(wire::FrameType::kClose, id, 0, wire::EncodeByte(CLOSE_REASON_LOCAL_CLOSE));
        });
    }
}

void ChannelImpl::Open(OpenCallback callback) {
    auto self = shared_from_this();
    auto conn = conn_.lock();
    if (!conn) {
        // No connection of ours (or it is gone): fail later, like every other open.
        boost::asio::post([callback] { callback(boost::asio::error::not_connected, nullptr); });
        return;
    }
    conn->Post([self, callback = std::move(callback)] {
        int expected = kNew;
        if (!self->state_.compare_exchange_strong(expected, kOpening)) {
            callback(boost::asio::error::already_started, nullptr);
            return;
        }
        auto conn = self->conn_.lock();
        if (!conn || !conn->IsOpen()) {
            self->state_ = kClosed;
            callback(boost::asio::error::not_connected, nullptr);
            return;
        }
        self->open_cb_ = callback;
        self->opening_self_ = self;
        self->id_ = conn->AddClientChannel(self);
        wire::Open open;
        open.target = self->target_;
        open.service = self->service_;
        conn->Send(wire::FrameType::kOpen, self->id_, 0, wire::EncodeOpen(open));
    });
}

void ChannelImpl::OnOpenAck(uint8_t result) {
    if (state_.load() != kOpening) return;
    auto keep = std::move(opening_self_);
    auto cb = std::move(open_cb_);
    open_cb_ = nullptr;
    if (result == 0) {
        state_ = kOpen;
        if (cb) cb({}, shared_from_this());
        return;
    }
    state_ = kClosed;
    if (auto conn = conn_.lock()) conn->RemoveClientChannel(id_);
    ZEM_RPC_LOG(kLogDebug, "channel to %s on %s refused (%s)", service_.c_str(), endpoint_.text().c_str(),
                CloseReasonToCStr(static_cast<CloseReason>(result)));
    if (cb) cb(boost::asio::error::connection_refused, nullptr);
}

void ChannelImpl::Close(CloseReason reason) {
    auto conn = conn_.lock();
    if (!conn) {
        // The connection is gone, and it closed this channel (if it ever opened) first.
        state_ = kClosed;
        return;
    }
    auto self = shared_from_this();
    conn->Post([self, reason] { self->CloseOnStrand(reason, true); });
}

void ChannelImpl::CloseOnStrand(CloseReason reason, bool send) {
    int prev = state_.exchange(kClosed);
    if (prev == kClosed) return;
    if (prev == kNew) return;
    auto self = shared_from_this();
    if (auto conn = conn_.lock()) {
        if (send && conn->IsOpen()) conn->Send(wire::FrameType::kClose, id_, 0, wire::EncodeByte(reason));
        conn->RemoveClientChannel(id_);
    }
    auto calls = calls_;
    for (auto& [id, call] : calls)
        static_cast<CallImpl*>(call.get())
            ->Finish(
                Status(Status::UNAVAILABLE, std::string("channel closed: ") + CloseReasonToCStr(reason)));
    calls_.clear();
    if (prev == kOpening) {
        auto keep = std::move(opening_self_);
        auto cb = std::move(open_cb_);
        open_cb_ = nullptr;
        if (cb) cb(boost::asio::error::connection_aborted, nullptr);
        return;
    }
    CloseCallback on_close;
    {
        std::lock_guard<std::mutex> lock(cb_mu_);
        on_close = std::move(on_close_);
        on_close_ = nullptr;
    }
    if (on_close) {
        try {
            on_close(reason);
        } catch (...) {
            ZEM_RPC_LOG(kLogError, "stream-down callback of %s threw", service_.c_str());
        }
    }
}

RpcCallPtr ChannelImpl::NewCall(const RpcMethod& method) {
    return RpcCallPtr(new CallImpl(shared_from_this(), method));
}

void ChannelImpl::SetOnClose(CloseCallback callback) {
    std::lock_guard<std::mutex> lock(cb_mu_);
    on_close_ = std::move(callback);
}

// ---------------------------------------------------------------------------------
// CallImpl

CallImpl::CallImpl(std::shared_ptr<ChannelImpl> channel, const RpcMethod& method)
    : channel_(std::move(channel)), method_(method) {}

Status CallImpl::status() const {
    std::lock_guard<std::mutex> lock(mu_);
    return final_;
}

namespace {
// A call's start, posted to its connection's strand. Dropped unrun, because the loop that
// would have run it has stopped and its queue is going, it still ends the call: the
// consumer gets its Prepare and a final status later, on another thread, as a call that
// never reached a connection does, so that whoever waits for that status is not left
// waiting (an observer that frees itself on its final status would leak).
template <class Run>
class StartWork {
  public:
    StartWork(RpcCallPtr call, Run run) : call_(std::move(call)), run_(std::move(run)) {}
    StartWork(StartWork&&) noexcept = default;
    StartWork& operator=(StartWork&&) noexcept = default;
    ~StartWork() {
        if (call_) CallImpl::Abandon(std::move(call_));
    }
    void operator()() {
        call_.reset();
        run_();
    }

  private:
    RpcCallPtr call_;
    Run run_;
};
}  // namespace

void CallImpl::Abandon(RpcCallPtr call) {
    // The call (through its channel) may hold the last reference to its connection, whose
    // socket and strand must go before the loop's io_context does.
    EventLoop::PostHoldingLoopObjects([call = std::move(call)] {
        auto* c = static_cast<CallImpl*>(call.get());
        c->AbandonNow();
    });
}

void CallImpl::AbandonNow() {
    Status status(Status::UNAVAILABLE, "the connection's loop stopped before the call started");
    std::shared_ptr<MessageConsumer> consumer;
    std::shared_ptr<const BaseContext> context;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (abandoned_) return;
        abandoned_ = true;
        if (final_.pending())
            final_ = status;
        else
            status = final_;  // cancelled before the start
        consumer = std::move(pending_consumer_);
        context = std::move(pending_context_);
    }
    ended_ = true;
    if (consumer) {
        try {
            if (context) consumer->Prepare(*context);
            consumer->CallStatus(status);
        } catch (...) {
            ZEM_RPC_LOG(kLogError, "the final status of %s threw", method_.full_name().c_str());
        }
    }
    MarkEndDelivered();
}

void CallImpl::StartWithContext(std::shared_ptr<const BaseContext> context,
                                std::shared_ptr<MessageConsumer> consumer) {
    RpcCallPtr self(this);
    auto conn = channel_->conn();
    // Until the start runs on the strand, the consumer waits here: a start dropped unrun
    // hands it its final status from here (see StartWork).
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (start_requested_) {
            ZEM_RPC_LOG(kLogError, "call of %s started twice", method_.full_name().c_str());
            return;
        }
        start_requested_ = true;
        pending_context_ = std::move(context);
        pending_consumer_ = std::move(consumer);
    }
    auto run = [self] { static_cast<CallImpl*>(self.get())->RunStart(self, false); };
    if (!conn) {
        boost::asio::post(run);  // system executor: still later, on another thread
        return;
    }
    // From outside the loop, on an idle connection: put the call on the wire from here.
    // A call that is final already or whose channel is not open takes the strand's way,
    // which delivers its end later.
    if (auto turn = conn->TryDirect()) {
        if (!started_ && !finished_ && channel_->IsOpen()) {
            RunStart(self, true);
            // A server acts on the start of a client stream; any other call waits for its
            // request, which the caller's next operation sends, as a rule, with the start in
            // one write (else the next flush of the connection takes the start along, at the
            // latest the one after the owed Prepare).
            if (!method_.client_streams()) turn.LeaveQueued();
            owed_listed_ = true;
            conn->OwePrepare(self);
            return;
        }
    }
    conn->Post(StartWork<decltype(run)>(self, std::move(run)));
}

void CallImpl::RunStart(const RpcCallPtr& self, bool direct) {
    std::shared_ptr<const BaseContext> context;
    std::shared_ptr<MessageConsumer> consumer;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (abandoned_) return;
        abandoned_ = true;  // the start has run: nothing is left to abandon
        context = std::move(pending_context_);
        consumer = std::move(pending_consumer_);
    }
    if (started_) {
        ZEM_RPC_LOG(kLogError, "call of %s started twice", method_.full_name().c_str());
        return;
    }
    started_ = true;
    context_ = std::move(context);
    consumer_ = std::move(consumer);
    if (dispatcher_) deliveries_ = std::make_shared<Deliveries>();
    if (direct)
        prepare_owed_ = true;  // nothing is delivered inside the caller's operation
    else
        DeliverOwedPrepare();
    if (finished_) {
        // Cancelled or failed before the start was processed.
        Status st = status();
        finished_ = false;
        Finish(st);
        return;
    }
    auto conn = channel_->conn();
    if (!conn || !channel_->IsOpen()) return Finish(Status(Status::UNAVAILABLE, "channel is not open"));
    id_ = channel_->NextCallId();
    channel_->calls()[id_] = self;
    conn->Send(wire::FrameType::kCallStart, channel_->id(), id_, method_.name());
}

void CallImpl::DeliverOwedPrepare() {
    prepare_owed_ = false;
    if (!consumer_ || !context_) return;
    RpcCallPtr self(this);
    Deliver(consumer_, [context = context_, self](MessageConsumer& m) {
        try {
            m.Prepare(*context);
        } catch (...) {
            ZEM_RPC_LOG(kLogError, "Prepare of %s threw", self->method().full_name().c_str());
        }
    });
}

bool CallImpl::CheckSize(uint64_t payload_size) {
    auto conn = channel_->conn();
    if (!conn) return false;  // the connection is gone: nothing can be sent
    if (payload_size <= conn->max_payload()) return true;
    ZEM_RPC_LOG(kLogError, "request of %s is %llu bytes, over the frame cap; ending the call",
                method_.full_name().c_str(), static_cast<unsigned long long>(payload_size));
    RpcCallPtr self(this);
    conn->Post([self] {
        auto* c = static_cast<CallImpl*>(self.get());
        c->SendOnStrand(wire::FrameType::kCancel, array_view());
        c->Finish(Status(Status::RESOURCE_EXHAUSTED, "request over the frame size cap"));
    });
    return false;
}

bool CallImpl::Send(const array_view& payload) {
    if (ended_.load() || !status().pending() || !CheckSize(payload.size())) return false;
    return Enqueue(FrameOf(payload), nullptr);
}

bool CallImpl::SendLast(const array_view& payload, const AppStatus& status) {
    if (ended_.load() || !this->status().pending() || !CheckSize(payload.size())) return false;
    return Enqueue(FrameOf(payload), &status);
}

wire::OutFrame CallImpl::NewFrame(size_t payload_size) {
    auto conn = channel_->conn();
    return wire::OutFrame(payload_size, conn ? conn->frame_pool() : nullptr);
}

wire::OutFrame CallImpl::FrameOf(const array_view& payload) {
    auto conn = channel_->conn();
    return wire::OutFrame(wire::FrameType::kRequest, 0, 0, payload, conn ? conn->frame_pool() : nullptr);
}

bool CallImpl::SendFrame(wire::OutFrame frame, const AppStatus* last) {
    if (ended_.load() || !status().pending() || !CheckSize(frame.payload_size())) return false;
    return Enqueue(std::move(frame), last);
}

bool CallImpl::Enqueue(wire::OutFrame frame, const AppStatus* last) {
    auto conn = channel_->conn();
    if (!conn) return false;
    std::optional<AppStatus> end;
    if (last && !ended_.exchange(true)) end = *last;
    // From outside the loop, on an idle connection, for a call on the wire: written from here.
    if (auto turn = conn->TryDirect()) {
        if (started_ && id_ != 0 && !finished_) {
            SendOnStrand(wire::FrameType::kRequest, std::move(frame));
            if (end)
                SendOnStrand(wire::FrameType::kRequestEnd, wire::EncodeStatus(end->code(), end->message()));
            return true;
        }
    }
    RpcCallPtr self(this);
    // One turn of the strand for the request and the end of the stream.
    conn->Post([self, frame = std::move(frame), end]() mutable {
        auto* c = static_cast<CallImpl*>(self.get());
        c->SendOnStrand(wire::FrameType::kRequest, std::move(frame));
        if (end)
            c->SendOnStrand(wire::FrameType::kRequestEnd, wire::EncodeStatus(end->code(), end->message()));
    });
    return true;
}

void CallImpl::End(const AppStatus& status) {
    if (ended_.exchange(true)) return;
    auto conn = channel_->conn();
    if (!conn) return;
    RpcCallPtr self(this);
    conn->Post([self, status] {
        static_cast<CallImpl*>(self.get())
            ->SendOnStrand(wire::FrameType::kRequestEnd, wire::EncodeStatus(status.code(), status.message()));
    });
}

void CallImpl::Cancel() {
    RpcCallPtr self(this);
    auto run = [self] {
        auto* c = static_cast<CallImpl*>(self.get());
        if (c->finished_ || !c->status().pending()) return;
        if (!c->started_) {
            // Remember the cancel; Start delivers Prepare first, then this status.
            std::lock_guard<std::mutex> lock(c->mu_);
            c->final_ = Status(Status::CANCELLED, "cancelled");
            c->finished_ = true;
            return;
        }
        c->SendOnStrand(wire::FrameType::kCancel, array_view());
        c->Finish(Status(Status::CANCELLED, "cancelled"));
    };
    if (auto conn = channel_->conn())
        conn->Post(std::move(run));
    else
        boost::asio::post(std::move(run));
}

void CallImpl::SendOnStrand(wire::FrameType type, const array_view& payload) {
    if (finished_ || id_ == 0) return;
    if (auto conn = channel_->conn()) conn->Send(type, channel_->id(), id_, payload);
}

void CallImpl::SendOnStrand(wire::FrameType type, wire::OutFrame frame) {
    if (finished_ || id_ == 0) return;
    auto conn = channel_->conn();
    if (!conn) return;
    frame.SetHeader(type, channel_->id(), id_);
    conn->Queue(std::move(frame));
}

bool CallImpl::Owns(const wire::Header& h) const {
    if (h.type != wire::FrameType::kResponse && h.type != wire::FrameType::kRemoteStatus &&
        h.type != wire::FrameType::kFinal)
        return false;
    return id_ != 0 && !finished_ && h.call == id_ && h.channel == channel_->id();
}

void CallImpl::MarkEndDelivered() {
    {
        std::lock_guard<std::mutex> lock(end_mu_);
        end_delivered_ = true;
    }
    end_cv_.notify_all();
    // A caller waiting in its read for this call learns of the end that the loop delivered.
    if (read_for_.load())
        if (auto conn = channel_->conn()) conn->WakeReader();
}

Status CallImpl::WaitDelivered(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(end_mu_);
    if (!end_cv_.wait_until(lock, deadline, [this] { return end_delivered_; })) return Status::Pending();
    lock.unlock();
    return status();
}

Status CallImpl::AwaitEnd(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto deadline =
        timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
            ? Clock::time_point::max()
            : now + timeout;
    auto conn = channel_->conn();
    if (turns_held != 0 || (conn && conn->OnLoopThread())) {
        ZEM_RPC_LOG(kLogError, "AwaitEnd of %s on a thread of the loop: not waited for",
                    method_.full_name().c_str());
        return status();
    }
    if (conn) {
        switch (conn->ReadFor(this, deadline)) {
            case ConnImpl::CallerRead::kEnded:
                return status();
            case ConnImpl::CallerRead::kTimeout:
                return Status::Pending();
            case ConnImpl::CallerRead::kLoop:
                break;
        }
    }
    return WaitDelivered(deadline);
}

void CallImpl::Finish(const Status& status) {
    if (finished_) return;
    finished_ = true;
    {
        std::lock_guard<std::mutex> lock(mu_);
        final_ = status;
    }
    if (!started_) return;  // delivered by the start
    if (prepare_owed_) DeliverOwedPrepare();
    if (owed_listed_) {
        owed_listed_ = false;
        if (auto conn = channel_->conn()) conn->ForgetOwedPrepare(this);
    }
    RpcCallPtr keep(this);
    if (id_ != 0) channel_->calls().erase(id_);
    auto consumer = std::move(consumer_);
    consumer_.reset();
    if (consumer) {
        Deliver(std::move(consumer), [status, keep](MessageConsumer& m) {
            try {
                m.CallStatus(status);
            } catch (...) {
                ZEM_RPC_LOG(kLogError, "CallStatus of %s threw", keep->method().full_name().c_str());
            }
            static_cast<CallImpl*>(keep.get())->MarkEndDelivered();
        });
    } else {
        MarkEndDelivered();
    }
    context_.reset();
}

namespace {
void NextTo(MessageConsumer& m, const array_view& payload, const RpcMethod& method) {
    try {
        Status st = m.Next(payload);
        if (!st.ok())
            ZEM_RPC_LOG(kLogDebug, "consumer of %s answered %s to a response", method.full_name().c_str(),
                        st.ToString().c_str());
    } catch (...) {
        ZEM_RPC_LOG(kLogError, "Next of %s threw", method.full_name().c_str());
    }
}
}  // namespace

void CallImpl::DeliverNext(const array_view& payload) {
    if (finished_ || !consumer_) return;
    if (prepare_owed_) DeliverOwedPrepare();
    if (!deliveries_) return NextTo(*consumer_, payload, method_);
    // The payload is in the receive buffer, which the next read reuses.
    RpcCallPtr self(this);
    Deliver(consumer_, [self, bytes = payload.to_string()](MessageConsumer& m) {
        NextTo(m, array_view(bytes), self->method());
    });
}

void CallImpl::DeliverRemoteStatus(const Status& status) {
    if (finished_ || !consumer_) return;
    if (prepare_owed_) DeliverOwedPrepare();
    RpcCallPtr self(this);
    Deliver(consumer_, [status, self](MessageConsumer& m) {
        try {
            m.RemoteStatus(status);
        } catch (...) {
            ZEM_RPC_LOG(kLogError, "RemoteStatus of %s threw", self->method().full_name().c_str());
        }
    });
}

void CallImpl::SetDispatcher(Dispatcher* dispatcher) {
    RpcCallPtr self(this);
    auto set = [self, dispatcher] {
        auto* c = static_cast<CallImpl*>(self.get());
        if (c->started_) {
            ZEM_RPC_LOG(kLogWarning, "dispatcher of %s set after its start: ignored",
                        c->method_.full_name().c_str());
            return;
        }
        c->dispatcher_ = dispatcher;
    };
    if (auto conn = channel_->conn())
        conn->Post(std::move(set));
    else
        set();  // nothing will start on a connection: the call ends without one
}

template <class F>
void CallImpl::Deliver(std::shared_ptr<MessageConsumer> consumer, F&& f) {
    if (!deliveries_) return f(*consumer);
    bool post;
    {
        std::lock_guard<std::mutex> lock(deliveries_->mu);
        deliveries_->queue.emplace_back(
            [consumer = std::move(consumer), f = std::forward<F>(f)]() mutable { f(*consumer); });
        post = !deliveries_->posted;
        deliveries_->posted = true;
    }
    if (post) dispatcher_->Post([d = deliveries_] { Deliveries::Run(d); });
}

void CallImpl::Deliveries::Run(const std::shared_ptr<Deliveries>& d) {
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard<std::mutex> lock(d->mu);
            if (d->queue.empty()) {
                d->posted = false;
                return;
            }
            next = std::move(d->queue.front());
            d->queue.pop_front();
        }
        next();
    }
}

}  // namespace zem::rpc::impl
