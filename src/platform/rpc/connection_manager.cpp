/*
 * Keeps a connection to each requested endpoint, dialling again after failures and losses as the
 * policies allow. RequestConnection creates an entry, subscribes it to down events and makes the
 * first attempt; dial results arrive in OnDial and losses in OnDown, and both use Retry to
 * schedule the next Attempt. The map owns the entries while dial and timer callbacks hold weak
 * pointers, so they do not keep a removed entry alive. Each entry has its own mutex and the
 * manager's covers the map; the two are never held together.
 */
#include "platform/rpc/connection_manager.h"

#include "platform/rpc/impl/log.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/rpc/transport.h"

namespace zem::rpc {

// One managed connection. Fields are guarded by the manager's lock (through the
// shared state); handlers are called without it.
struct ConnectionManager::Entry : std::enable_shared_from_this<ConnectionManager::Entry> {
    net::Endpoint endpoint;
    ConnectionParams params;
    BackoffPolicy reconnect_backoff;
    std::mutex mu;
    bool stopped = false;
    bool up = false;
    // 0 means no current connection; otherwise a down event must carry this id to count.
    uint64_t conn_id = 0;
    std::shared_ptr<Connection> conn;
    Scheduler::Handle timer;
    int down_handler = 0;
    Transport* transport = nullptr;

    void Attempt();
    void OnDial(const boost::system::error_code& ec, const std::shared_ptr<Connection>& c);
    void OnDown(const ConnectionInfo& info);
    void Retry(BackoffPolicy& policy, const char* what);
};

void ConnectionManager::Entry::Attempt() {
    std::weak_ptr<Entry> weak = shared_from_this();
    {
        std::lock_guard<std::mutex> lock(mu);
        if (stopped) return;
    }
    transport->Dial(endpoint, params.connection_options, params.rpc_options,
                    [weak](const boost::system::error_code& ec, const std::shared_ptr<Connection>& c) {
                        // A dial can finish after the entry is gone; the new connection then has
                        // no owner and is closed.
                        if (auto e = weak.lock())
                            e->OnDial(ec, c);
                        else if (c)
                            c->Close(CLOSE_REASON_LOCAL_CLOSE);
                    });
}

// Call with mu held: this advances the entry's policy and replaces its timer.
void ConnectionManager::Entry::Retry(BackoffPolicy& policy, const char* what) {
    int64_t delay = policy.NextDelay();
    if (delay < 0) {
        // The entry stays in the map, so a new RequestConnection for this endpoint returns false
        // until TeardownConnection removes it.
        ZEM_RPC_LOG(impl::kLogWarning, "%s %s: no attempts left, giving up", what, endpoint.text().c_str());
        return;
    }
    ZEM_RPC_LOG(impl::kLogDebug, "%s %s: next attempt in %lld ms", what, endpoint.text().c_str(),
                static_cast<long long>(delay));
    std::weak_ptr<Entry> weak = shared_from_this();
    timer = transport->scheduler().Schedule(std::chrono::milliseconds(delay), [weak] {
        if (auto e = weak.lock()) e->Attempt();
    });
}

void ConnectionManager::Entry::OnDial(const boost::system::error_code& ec,
                                      const std::shared_ptr<Connection>& c) {
    std::function<void(const ConnectionInfo&)> handler;
    ConnectionInfo info;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (stopped) {
            if (c) c->Close(CLOSE_REASON_LOCAL_CLOSE);
            return;
        }
        if (ec || !c) {
            ZEM_RPC_LOG(impl::kLogInfo, "connection to %s failed: %s", endpoint.text().c_str(),
                        ec.message().c_str());
            // OnDown leaves up set, so a failed redial after a loss draws on reconnect_backoff,
            // while a first connection that has yet to succeed draws on params.retry. A success
            // resets both schedules.
            Retry(up ? reconnect_backoff : params.retry, "connect to");
            return;
        }
        conn = c;
        info = c->info();
        conn_id = info.id;
        params.retry.Reset();
        reconnect_backoff.Reset();
        up = true;
        handler = params.connect_handler;
        if (!c->IsOpen()) {
            // Dropped between the announcement and now: the down event may have passed.
            up = false;
        }
    }
    // Called after mu is released, so the handler may call TeardownConnection, which locks the
    // same non-recursive mutex.
    if (handler) handler(info);
}

void ConnectionManager::Entry::OnDown(const ConnectionInfo& info) {
    std::function<void(const net::Endpoint&, CloseReason)> handler;
    bool reconnect = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        // Skips events of other connections and late ones: if connection 7 was replaced by 9, an
        // event for 7 changes nothing.
        if (info.id != conn_id || conn_id == 0) return;
        conn_id = 0;
        conn.reset();
        handler = params.close_handler;
        reconnect = !stopped && params.reconnect.reconnects();
    }
    if (handler) handler(endpoint, info.close_reason);
    std::lock_guard<std::mutex> lock(mu);
    // stopped is read again because the close handler, or another thread, may have torn the entry
    // down while mu was free.
    if (reconnect && !stopped) Retry(reconnect_backoff, "reconnect to");
}

ConnectionManager::ConnectionManager(RpcProvider& provider) : ConnectionManager(provider.transport()) {}

ConnectionManager::ConnectionManager(Transport& transport) : transport_(transport) {}

ConnectionManager::~ConnectionManager() {
    std::map<std::string, std::shared_ptr<Entry>> entries;
    {
        std::lock_guard<std::mutex> lock(mu_);
        entries.swap(entries_);
    }
    for (auto& [k, e] : entries) {
        std::shared_ptr<Connection> c;
        {
            std::lock_guard<std::mutex> lock(e->mu);
            e->stopped = true;
            e->timer.reset();
            c = std::move(e->conn);
            // Clearing the id makes OnDown ignore the close below, so close_handler does not run
            // for connections ended by the destructor.
            e->conn_id = 0;
        }
        transport_.UnregisterConnectionHandler(e->down_handler);
        if (c) c->Close(CLOSE_REASON_LOCAL_CLOSE);
    }
}

bool ConnectionManager::RequestConnection(const net::Endpoint& endpoint, const ConnectionParams& params) {
    if (!endpoint.valid() || endpoint.kind() == net::Endpoint::Kind::kRouted) {
        ZEM_RPC_LOG(impl::kLogError, "RequestConnection: cannot dial '%s'", endpoint.text().c_str());
        return false;
    }
    auto e = std::make_shared<Entry>();
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (entries_.count(endpoint.text())) return false;
        e->endpoint = endpoint;
        e->params = params;
        e->reconnect_backoff = params.reconnect.backoff();
        e->transport = &transport_;
        entries_[endpoint.text()] = e;
    }
    std::weak_ptr<Entry> weak = e;
    // Registered before the first attempt, so that a loss right after dialling is not missed.
    e->down_handler = transport_.RegisterConnectionDownHandler([weak](const ConnectionInfo& info) {
        if (auto en = weak.lock()) en->OnDown(info);
    });
    e->Attempt();
    // True means the request was accepted, not that a connection exists; connect_handler reports
    // that.
    return true;
}

int ConnectionManager::TeardownConnection(const net::Endpoint& endpoint) {
    std::shared_ptr<Entry> e;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(endpoint.text());
        if (it == entries_.end()) return -1;
        e = it->second;
        entries_.erase(it);
    }
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> lock(e->mu);
        e->stopped = true;
        e->timer.reset();
        // Unlike in the destructor, conn_id is kept, so OnDown still matches the close and calls
        // close_handler; stopped keeps it from reconnecting.
        c = e->conn;
    }
    // The down event still reaches the entry (held by the handler until it has run),
    // so the close handler runs once; then the handler is removed.
    if (c) {
        auto transport = &transport_;
        int handler = e->down_handler;
        int cleanup = 0;
        cleanup = transport->RegisterConnectionDownHandler(
            [e, transport, handler, id = c->info().id](const ConnectionInfo& info) {
                // The handler sees down events of other connections too, so it waits for the id
                // captured before the close.
                if (info.id != id) return;
                transport->UnregisterConnectionHandler(handler);
            });
        (void)cleanup;
        c->Close(CLOSE_REASON_LOCAL_CLOSE);
    } else {
        // A dial may still be in flight here; its callback finds the entry gone or stopped and
        // closes the new connection.
        transport_.UnregisterConnectionHandler(e->down_handler);
    }
    return 0;
}

}  // namespace zem::rpc
