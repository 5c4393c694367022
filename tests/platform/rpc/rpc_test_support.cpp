/*
 * Supplies the working parts behind the RPC tests: opening a channel, the test service's behaviour
 * and raw frame exchange. OpenEcho turns two chained asynchronous steps into one bounded wait.
 * TestService::Dispatch picks its behaviour by method name and records what happened under mu_,
 * signalling cv_ for the methods with which a test thread waits. RawWirePeer loops over partial
 * sends and receives, so its callers deal in whole frames.
 */
#include "tests/platform/rpc/rpc_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>

#include "platform/rpc/rpc_connection_options.h"

namespace zem::rpc::testing {

std::shared_ptr<RpcChannel> OpenEcho(RpcProvider& p, const net::Endpoint& ep) {
    // Shared with the callbacks: an answer after the wait limit must find it alive.
    auto done = std::make_shared<std::promise<std::shared_ptr<RpcChannel>>>();
    // p is captured by reference, so the provider must outlive this callback even when the wait
    // below has already given up.
    p.transport().GetConnection(
        ep, [&p, ep, done](const boost::system::error_code& ec, const std::shared_ptr<Connection>& c) {
            if (ec) return done->set_value(nullptr);
            p.channel_factory()
                .CreateChannel(ep, "test.Echo", c)
                ->Open([done](const boost::system::error_code& e, const std::shared_ptr<RpcChannel>& ch) {
                    done->set_value(e ? nullptr : ch);
                });
        });
    // The callbacks may have set the value by now; the future is then ready at once.
    auto f = done->get_future();
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? f.get() : nullptr;
}

void TestService::Dispatch(size_t index, const std::shared_ptr<ServerCall>& call, const array_view& request) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        client_ids_.push_back(call->context().client_id);
    }
    // Registered before any answer is written, so that a call ending straight away is still
    // recorded. The callback holds a plain this, so the service must outlive its calls.
    call->SetOnFinished([this](const Status& s) {
        std::lock_guard<std::mutex> lock(mu_);
        finished_.push_back(std::to_string(s.code()));
        cv_.notify_all();
    });
    const std::string& name = methods_[index].name();
    if (name == "Echo") {
        call->writer()->Last(request);
    } else if (name == "Collect") {
        auto joined = std::make_shared<std::string>();
        // A weak pointer keeps the handlers given to the call from owning it in turn, which would
        // be a cycle. Both handlers share joined: requests "a" and "b" make it "a", then "a,b",
        // and the end handler sends that.
        std::weak_ptr<ServerCall> weak = call;
        call->SetRequestHandlers(
            [joined](const array_view& r) { *joined += (joined->empty() ? "" : ",") + r.to_string(); },
            [weak, joined](const AppStatus& end) {
                auto c = weak.lock();
                if (!c) return;
                if (end.ok())
                    c->writer()->Last(array_view(*joined));
                else
                    c->writer()->Error(AppStatus(end.code(), "client ended with an error"));
            });
    } else if (name == "Count") {
        // The request must be a decimal number, or stoi throws. "3" sends 0, 1 and 2 before Done;
        // "0" sends Done alone.
        int n = std::stoi(request.to_string());
        for (int i = 0; i < n; ++i) call->writer()->Next(array_view(std::to_string(i)));
        call->writer()->Done();
    } else if (name == "Hang") {
        std::lock_guard<std::mutex> lock(mu_);
        // Holding the call here keeps it alive unanswered; a later Hang replaces one not yet
        // taken.
        hang_ = call;
        cv_.notify_all();
    } else if (name == "Fail") {
        call->writer()->Error(AppStatus(AppStatus::INVALID_ARGUMENT, "bad request"));
    } else if (name == "Big") {
        call->writer()->Last(array_view(std::string(std::stoul(request.to_string()), 'x')));
    }
}

std::vector<std::string> TestService::finished() {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_;
}

std::vector<std::string> TestService::client_ids() {
    std::lock_guard<std::mutex> lock(mu_);
    return client_ids_;
}

std::shared_ptr<ServerCall> TestService::last_hang() {
    std::unique_lock<std::mutex> lock(mu_);
    // On time-out hang_ is still null, and null is what the caller gets. The move below empties
    // hang_, so the next caller waits for a new call.
    test_support::WaitOn(cv_, lock, [&] { return hang_ != nullptr; });
    return std::move(hang_);
}

bool TestService::WaitFinished(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // n is the total since the service was built, not the number of further endings.
    return test_support::WaitOn(cv_, lock, [&] { return finished_.size() >= n; });
}

RawWirePeer::RawWirePeer(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    int one = 1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        ::close(fd);
        return;
    }
    // Set only once every step has succeeded, so ok() never reports a half-prepared socket.
    fd_ = fd;
}

bool RawWirePeer::Send(wire::FrameType type, uint32_t channel, uint32_t call, const std::string& payload) {
    return SendBytes(wire::EncodeFrame(type, channel, call, payload));
}

bool RawWirePeer::SendBytes(const std::string& frame) {
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < frame.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool RawWirePeer::ReadExactly(void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd_, p, size, 0);
        // Zero is the end of the stream, negative an error or the receive time-out. Bytes already
        // taken are not put back, so after a failure the stream may stand in the middle of a
        // frame.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool RawWirePeer::Read(wire::Header* header, std::string* payload) {
    if (fd_ < 0) return false;
    uint8_t bytes[wire::kHeaderSize];
    std::string why;
    if (!ReadExactly(bytes, sizeof(bytes)) ||
        !wire::DecodeHeader(bytes, RpcConnectionOptions::kHardMaxPayload, header, &why))
        return false;
    payload->resize(header->payload_size);
    return payload->empty() || ReadExactly(payload->data(), payload->size());
}

void RawWirePeer::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close, such as the destructor's, do nothing, rather than close a descriptor
    // number that may since have been reused.
    fd_ = -1;
}

}  // namespace zem::rpc::testing
