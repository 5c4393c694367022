#include "hostsim/router/router.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/rpc/close_reason.h"
#include "platform/rpc/net/connection.h"
#include "platform/rpc/rpc_connection_options.h"
#include "platform/rpc/wire/frame.h"
#include "platform/rpc/wire/frame_reader.h"
#include "platform/rpc/wire/frame_writer.h"

namespace zem::hostsim {

namespace asio = boost::asio;
using boost::system::error_code;
using rpc::wire::FrameType;

namespace {
struct Peer;
struct Route {
    std::shared_ptr<Peer> other;
    uint32_t other_channel;
};
}  // namespace

namespace {
struct Peer : std::enable_shared_from_this<Peer> {
    Peer(net::Connection::Socket s) : sock(std::move(s)) {}
    net::Connection sock;
    uint64_t id = 0;
    bool hello = false;
    std::vector<std::string> ids;
    std::map<uint32_t, Route> routes;  // channel id on this peer -> the other end
    uint32_t next_channel = 2;         // the router accepts, so it opens even ids
    rpc::wire::FrameReader reader{rpc::RpcConnectionOptions::kHardMaxPayload};
    rpc::wire::FrameWriter writer;
    bool dirty = false;  // frames queued during the read being handled
    bool open = true;
};
}  // namespace

struct Router::State : std::enable_shared_from_this<Router::State> {
    explicit State(asio::io_context& i) : io(i) {}
    asio::io_context& io;
    mutable std::recursive_mutex mu;
    std::vector<std::shared_ptr<asio::basic_socket_acceptor<asio::generic::stream_protocol>>> acceptors;
    std::vector<std::string> unix_paths;
    std::map<uint64_t, std::shared_ptr<Peer>> peers;
    uint64_t next_id = 1;
    bool stopped = false;
    // Inside a read: the peers it queued frames for, flushed once when it ends.
    bool batching = false;
    std::vector<std::shared_ptr<Peer>> dirty;
    Router::Counters counters;

    void Accept(std::shared_ptr<asio::basic_socket_acceptor<asio::generic::stream_protocol>> a) {
        auto self = shared_from_this();
        a->async_accept(io, [self, a](error_code ec, net::Connection::Socket s) {
            if (ec) return;
            std::lock_guard<std::recursive_mutex> lock(self->mu);
            if (self->stopped) return;
            // Frames are small and latency-bound: without this, Nagle's algorithm and the
            // peer's delayed acks hold every routed answer for tens of milliseconds.
            int one = 1;
            ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            // Writes take what the socket takes at once and never block the loop.
            error_code nb;
            s.non_blocking(true, nb);
            auto p = std::make_shared<Peer>(std::move(s));
            p->id = self->next_id++;
            self->peers[p->id] = p;
            if (nb) {
                self->Drop(p, "cannot make the socket non-blocking");
            } else {
                self->Write(p, FrameType::kHello, 0, 0, rpc::wire::EncodeHello({}));
                self->Read(p);
            }
            self->Accept(a);
        });
    }

    // Queues a frame for p; it leaves with the others queued by the same read, or at once
    // outside a read.
    void Write(const std::shared_ptr<Peer>& p, rpc::wire::OutFrame frame) {
        if (!p->open) return;
        p->writer.Queue(std::move(frame));
        if (!batching) return Flush(p);
        if (!p->dirty) {
            p->dirty = true;
            dirty.push_back(p);
        }
    }
    void Write(const std::shared_ptr<Peer>& p, FrameType type, uint32_t channel, uint32_t call,
               const std::string& payload) {
        Write(p, rpc::wire::OutFrame(type, channel, call, array_view(payload)));
    }
    void Flush(const std::shared_ptr<Peer>& p) {
        if (!p->open) return;
        auto self = shared_from_this();
        auto r = p->writer.Flush(p->sock.socket(), [&] {
            return [self, p](error_code ec, size_t n) {
                std::lock_guard<std::recursive_mutex> lock(self->mu);
                self->counters.bytes_written += n;
                p->writer.EndWrite();
                if (ec) return self->Drop(p, "write failed");
                self->Flush(p);
            };
        });
        if (r.frames == 0) return;
        counters.writes += r.writes;
        counters.frames_written += r.frames;
        counters.bytes_written += r.bytes;
        if (r.error) Drop(p, "write failed");
    }
    // Reads as much as the socket has and relays every complete frame in it; what the
    // frames produced leaves in one write per peer.
    void Read(const std::shared_ptr<Peer>& p) {
        auto space = p->reader.space();
        auto self = shared_from_this();
        p->sock.socket().async_read_some(asio::buffer(space.data, space.size),
                                         [self, p](error_code ec, size_t n) {
                                             std::lock_guard<std::recursive_mutex> lock(self->mu);
                                             if (ec) return self->Drop(p, "peer closed");
                                             ++self->counters.reads;
                                             p->reader.Commit(n);
                                             const bool outer = !self->batching;
                                             self->batching = true;
                                             self->HandleAll(p);
                                             if (outer) self->EndBatch();
                                             if (p->open) self->Read(p);
                                         });
    }
    void HandleAll(const std::shared_ptr<Peer>& p) {
        for (;;) {
            rpc::wire::Header h;
            array_view payload;
            std::string why;
            switch (p->reader.Next(&h, &payload, &why)) {
                case rpc::wire::FrameReader::Result::kNeedMore:
                    return;
                case rpc::wire::FrameReader::Result::kError:
                    return Drop(p, why.c_str());
                case rpc::wire::FrameReader::Result::kFrame:
                    break;
            }
            ++counters.frames_read;
            Handle(p, h, payload);
            if (!p->open) return;
        }
    }
    void EndBatch() {
        batching = false;
        auto touched = std::move(dirty);
        dirty.clear();
        for (auto& q : touched) {
            q->dirty = false;
            Flush(q);
        }
    }
    std::shared_ptr<Peer> FindById(const std::string& id) {
        for (auto& [k, p] : peers)
            if (p->open && std::find(p->ids.begin(), p->ids.end(), id) != p->ids.end()) return p;
        return nullptr;
    }
    void Handle(const std::shared_ptr<Peer>& p, const rpc::wire::Header& h, const array_view& payload) {
        std::string why;
        if (h.type == FrameType::kHello) {
            rpc::wire::Hello hello;
            if (!rpc::wire::DecodeHello(payload, &hello, &why)) return Drop(p, why.c_str());
            p->ids = hello.endpoint_ids;
            p->hello = true;
            std::fprintf(stderr, "router: peer %llu announced %zu ids\n",
                         static_cast<unsigned long long>(p->id), p->ids.size());
            return;
        }
        if (!p->hello) return Drop(p, "frame before HELLO");
        if (h.type == FrameType::kOpen) {
            rpc::wire::Open open;
            if (!rpc::wire::DecodeOpen(payload, &open, &why)) return Drop(p, why.c_str());
            if ((h.channel & 1u) != 1u || p->routes.count(h.channel)) return Drop(p, "bad channel id");
            auto target = open.target.empty() ? nullptr : FindById(open.target);
            if (!target || target == p) {
                Write(p, FrameType::kOpenAck, h.channel, 0,
                      rpc::wire::EncodeByte(rpc::CLOSE_REASON_PEER_REMOVED));
                return;
            }
            uint32_t ch = target->next_channel;
            target->next_channel += 2;
            // The source is what the caller announced, never what it wrote.
            open.source = p->ids.empty() ? std::string() : p->ids.front();
            p->routes[h.channel] = {target, ch};
            target->routes[ch] = {p, h.channel};
            Write(target, FrameType::kOpen, ch, 0, rpc::wire::EncodeOpen(open));
            return;
        }
        auto it = p->routes.find(h.channel);
        if (it == p->routes.end()) return;  // a channel that is already gone
        Route r = it->second;
        Write(r.other, rpc::wire::OutFrame(h.type, r.other_channel, h.call, payload));
        bool refused = false;
        if (h.type == FrameType::kOpenAck) {
            uint8_t b = 0;
            refused = rpc::wire::DecodeByte(payload, &b, &why) && b != 0;
        }
        if (h.type == FrameType::kClose || refused) {
            p->routes.erase(h.channel);
            r.other->routes.erase(r.other_channel);
        }
    }
    void Drop(const std::shared_ptr<Peer>& p, const char* why) {
        if (!p->open) return;
        p->open = false;
        std::fprintf(stderr, "router: dropping peer %llu: %s\n", static_cast<unsigned long long>(p->id), why);
        p->sock.Close();
        p->writer.DropQueued();
        for (auto& [ch, r] : p->routes) {
            r.other->routes.erase(r.other_channel);
            Write(r.other, FrameType::kClose, r.other_channel, 0,
                  rpc::wire::EncodeByte(rpc::CLOSE_REASON_PEER_REMOVED));
        }
        p->routes.clear();
        peers.erase(p->id);
    }
};

Router::Router(asio::io_context& io) : state_(std::make_shared<State>(io)) {}
Router::~Router() {
    Stop();
}

bool Router::Listen(const net::Endpoint& endpoint, net::Endpoint* bound) {
    asio::generic::stream_protocol::endpoint target;
    error_code ec = net::Connection::ToSocketEndpoint(endpoint, &target);
    auto a = std::make_shared<asio::basic_socket_acceptor<asio::generic::stream_protocol>>(state_->io);
    if (!ec && endpoint.kind() == net::Endpoint::Kind::kUnix) ::unlink(std::string(endpoint.path()).c_str());
    if (!ec) a->open(target.protocol(), ec);
    if (!ec && endpoint.kind() == net::Endpoint::Kind::kTcp)
        a->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a->bind(target, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "router: cannot listen on %s: %s\n", endpoint.text().c_str(),
                     ec.message().c_str());
        return false;
    }
    if (bound) {
        *bound = endpoint;
        if (endpoint.kind() == net::Endpoint::Kind::kTcp) {
            auto local = a->local_endpoint(ec);
            asio::ip::tcp::endpoint t;
            std::memcpy(t.data(), local.data(), std::min<size_t>(local.size(), sizeof(sockaddr_in6)));
            *bound = net::Endpoint("tcp://" + t.address().to_string() + ":" + std::to_string(t.port()));
        }
    }
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    state_->acceptors.push_back(a);
    if (endpoint.kind() == net::Endpoint::Kind::kUnix) state_->unix_paths.emplace_back(endpoint.path());
    state_->Accept(a);
    return true;
}

void Router::Stop() {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    for (auto& a : state_->acceptors) {
        error_code ec;
        a->close(ec);
    }
    for (auto& path : state_->unix_paths) ::unlink(path.c_str());
    auto peers = state_->peers;
    for (auto& [id, p] : peers) state_->Drop(p, "router stopping");
}

std::vector<std::string> Router::AnnouncedIds() const {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    std::vector<std::string> ids;
    for (auto& [k, p] : state_->peers) ids.insert(ids.end(), p->ids.begin(), p->ids.end());
    return ids;
}

Router::Counters Router::counters() const {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    return state_->counters;
}

size_t Router::RoutedChannels() const {
    std::lock_guard<std::recursive_mutex> lock(state_->mu);
    size_t n = 0;
    for (auto& [k, p] : state_->peers) n += p->routes.size();
    return n / 2;
}

}  // namespace zem::hostsim
