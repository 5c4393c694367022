/*
 * Turns an Endpoint into a connected, configured asio stream socket and runs the reads and writes
 * on it. Connect builds the socket address, races the asynchronous connect against timer_ and
 * applies options_ before it reports success. The asynchronous operations capture a shared pointer
 * to the connection in their completion, so the socket outlives whatever is pending on it. Close
 * cancels the timer and closes the socket, which ends an unfinished Connect through its own
 * completion handler.
 */
#include "platform/rpc/net/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace zem::net {

namespace {
// Rounds up and never returns 0: 1500 ms gives 2, 0 ms gives 1. A linger time of 0 would turn
// close into an abort that drops unsent data, and the kernel refuses a keep-alive idle time of 0.
int Seconds(int64_t ms) {
    return static_cast<int>(std::max<int64_t>(1, (ms + 999) / 1000));
}

std::string Text(const boost::asio::generic::stream_protocol::endpoint& ep) {
    const sockaddr* sa = ep.data();
    if (sa->sa_family == AF_UNIX) {
        const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
        // Count of path bytes the kernel filled in. An unnamed socket has an address that ends
        // before sun_path, so n is 0 and the result is just "unix:". The path need not end in a
        // NUL, hence strnlen bounded by n.
        size_t n =
            ep.size() > offsetof(sockaddr_un, sun_path) ? ep.size() - offsetof(sockaddr_un, sun_path) : 0;
        std::string path(un->sun_path, strnlen(un->sun_path, n));
        return "unix:" + path;
    }
    if (sa->sa_family == AF_INET || sa->sa_family == AF_INET6) {
        boost::asio::ip::tcp::endpoint t;
        // The copy is capped at the larger of the two IP address structures, which the tcp
        // endpoint has room for. Streaming it then prints the port too, with brackets around an
        // IPv6 address.
        std::memcpy(t.data(), sa, std::min<size_t>(ep.size(), sizeof(sockaddr_in6)));
        std::ostringstream os;
        os << t;
        return os.str();
    }
    return "?";
}
}  // namespace

boost::system::error_code Connection::Apply(const ConnectionOptions& options, bool is_tcp) {
    boost::system::error_code first;
    int fd = socket_.native_handle();
    // Remembers only the first errno and carries on, so one refused setting does not keep the
    // later ones from being tried.
    auto set = [&](int level, int name, const void* v, socklen_t len) {
        if (::setsockopt(fd, level, name, v, len) != 0 && !first)
            first = boost::system::error_code(errno, boost::system::system_category());
    };
    if (is_tcp) {
        int one = options.no_delay ? 1 : 0;
        set(IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (options.keepalive_idle_ms) {
            int on = 1, idle = Seconds(*options.keepalive_idle_ms);
            set(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
            set(IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
        }
    }
    if (!is_tcp && options.unix_send_buffer > 0)
        set(SOL_SOCKET, SO_SNDBUF, &options.unix_send_buffer, sizeof(options.unix_send_buffer));
    if (options.linger_ms) {
        linger l{1, Seconds(*options.linger_ms)};
        set(SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    return first;
}

std::string Connection::LocalText() const {
    boost::system::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    // The lookup fails on a closed socket, for example; log text then reads "?" instead of an
    // exception being thrown.
    return ec ? std::string("?") : Text(ep);
}

std::string Connection::RemoteText() const {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    return ec ? std::string("?") : Text(ep);
}

void Connection::Close() {
    boost::system::error_code ec;
    timer_.cancel();
    // Shutdown reports an error on a socket that never connected. It lands in ec and is ignored,
    // since the close has to follow either way.
    socket_.shutdown(Socket::shutdown_both, ec);
    socket_.close(ec);
}

void Connection::Close(int closeReason) {
    closeReason_ = closeReason;
    Close();
}

void Connection::Connect(ConnectHandler handler) {
    boost::asio::generic::stream_protocol::endpoint ep;
    boost::system::error_code ec = ToSocketEndpoint(target_, &ep);
    auto self = shared_from_this();
    if (ec) {
        // Posted, not called directly, so that the handler does not run before Connect has
        // returned, even when the address is bad.
        boost::asio::post(socket_.get_executor(), [self, handler, ec] { handler(ec); });
        return;
    }
    // Both the connect and its time-out complete; whichever comes first decides.
    auto done = std::make_shared<bool>(false);
    if (options_.connect_timeout_ms) {
        timer_.expires_after(std::chrono::milliseconds(*options_.connect_timeout_ms));
        timer_.async_wait([self, done, handler](const boost::system::error_code& tec) {
            // tec is set when the wait was cancelled by a finished connect or by Close. The done
            // check covers a timer that had already expired, with its handler queued, when the
            // connect completed.
            if (tec || *done) return;
            *done = true;
            boost::system::error_code ignored;
            // Closing aborts the pending connect. Its completion still runs, finds done set and
            // returns, so the caller's handler is called once, with timed_out.
            self->socket_.close(ignored);
            handler(boost::asio::error::timed_out);
        });
    }
    const bool isTcp = target_.kind() == Endpoint::Kind::kTcp;
    socket_.async_connect(ep, [self, done, handler, isTcp](const boost::system::error_code& cec) {
        if (*done) return;
        *done = true;
        self->timer_.cancel();
        // Settings wait until here because async_connect is what opens the socket for the protocol
        // of ep. The result is dropped: a refused setting does not fail the connect.
        if (!cec) self->Apply(self->options_, isTcp);
        handler(cec);
    });
}

void Connection::Write(std::shared_ptr<const std::string> data, IoHandler handler) {
    auto self = shared_from_this();
    // async_write may need several socket writes, so a second Write started before this one
    // completes could mix its bytes in. The asio buffer only points at the string; the captured
    // data keeps it alive.
    boost::asio::async_write(
        socket_, boost::asio::buffer(*data),
        [self, data, handler](const boost::system::error_code& ec, size_t n) { handler(ec, n); });
}

void Connection::ReadUntil(std::shared_ptr<boost::asio::streambuf> buffer, std::string delimiter,
                           IoHandler handler) {
    auto self = shared_from_this();
    // The read can go past the delimiter. With "AB\r\nCD" in the buffer and "\r\n" as delimiter, n
    // is 4 and "CD" stays in the buffer, so the caller should consume n bytes and pass the same
    // buffer next time.
    boost::asio::async_read_until(
        socket_, *buffer, delimiter,
        [self, buffer, handler](const boost::system::error_code& ec, size_t n) { handler(ec, n); });
}

boost::system::error_code Connection::ToSocketEndpoint(const Endpoint& ep,
                                                       boost::asio::generic::stream_protocol::endpoint* out) {
    if (ep.kind() == Endpoint::Kind::kUnix) {
        *out = boost::asio::local::stream_protocol::endpoint(std::string(ep.path()));
        return {};
    }
    if (ep.kind() != Endpoint::Kind::kTcp) return boost::asio::error::invalid_argument;
    boost::system::error_code ec;
    // A literal address is tried first, so the resolver is needed only for names.
    auto addr = boost::asio::ip::make_address(std::string(ep.host()), ec);
    if (!ec) {
        *out = boost::asio::ip::tcp::endpoint(addr, ep.port());
        return {};
    }
    // A private io_context is enough: the synchronous resolve does its work in the calling thread
    // and nobody has to run the context.
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    auto results = resolver.resolve(std::string(ep.host()), std::to_string(ep.port()), ec);
    if (ec) return ec;
    // Only the first address found is used; the others are not tried if connecting to it fails.
    if (results.empty()) return boost::asio::error::host_not_found;
    *out = results.begin()->endpoint();
    return {};
}

}  // namespace zem::net
