// Shared pieces of the RPC library's tests: a running io_context, a test service with
// one method of each kind, a consumer that records what a call delivers, and a peer
// that writes and reads raw frames.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/message_consumer.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/rpc/service_base.h"
#include "platform/rpc/wire/frame.h"
#include "platform/runtime/platform_log.h"
#include "rpc/client_context.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/io_threads.h"

namespace zem::rpc::testing {

// The context type handed to RpcCall::Start in these tests.
using TestContext = zem::rpc::ClientContext;

// Set while a test thread is inside RpcCall::Start, Send, End or Cancel.
inline thread_local bool inside_call_operation = false;

using test_support::IoThreads;

// What one call delivered, in order: "prepare", "next:<bytes>", "remote:<code>", "final:<code>".
class RecordingConsumer : public MessageConsumer {
  public:
    Status Prepare(const BaseContext&) override { return Add("prepare"); }
    Status Next(const array_view& payload) override { return Add("next:" + payload.to_string()); }
    Status RemoteStatus(const Status& s) override { return Add("remote:" + std::to_string(s.code())); }
    Status CallStatus(const Status& s) override {
        final_message = s.message();
        return Add("final:" + std::to_string(s.code()));
    }

    // Waits until CallStatus arrived (or 10 s passed); returns the events.
    std::vector<std::string> WaitFinal() {
        std::unique_lock<std::mutex> lock(mu_);
        test_support::WaitOn(cv_, lock, [&] { return done_; });
        return events_;
    }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        return test_support::WaitOn(cv_, lock, [&] { return events_.size() >= n; });
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mu_);
        return events_;
    }
    // Set when a delivery ran inside an operation of the test thread, or after the end.
    bool misordered = false;
    std::string final_message;

  private:
    Status Add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mu_);
        if (inside_call_operation || done_) misordered = true;
        if (events_.empty() != (e == "prepare")) misordered = true;
        events_.push_back(e);
        if (e.rfind("final:", 0) == 0) done_ = true;
        cv_.notify_all();
        return Status::Ok();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    bool done_ = false;
};

// Records the thread of every delivery.
class ThreadRecordingConsumer : public RecordingConsumer {
  public:
    Status Prepare(const BaseContext& c) override { return Note(RecordingConsumer::Prepare(c)); }
    Status Next(const array_view& p) override { return Note(RecordingConsumer::Next(p)); }
    Status CallStatus(const Status& s) override { return Note(RecordingConsumer::CallStatus(s)); }
    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mu_);
        return threads_;
    }

  private:
    Status Note(Status s) {
        std::lock_guard<std::mutex> lock(mu_);
        threads_.insert(std::this_thread::get_id());
        return s;
    }
    std::mutex mu_;
    std::set<std::thread::id> threads_;
};

// "test.Echo": Echo (unary, answers its request), Collect (client stream, answers the
// requests joined by ',' at the end), Count (server stream: request "n" gives "0".."n-1"),
// Hang (unary, never answers), Fail (unary, INVALID_ARGUMENT), Big (unary, answers
// with a response of the requested size).
class TestService : public ServiceBase {
  public:
    TestService() {
        const std::string s = "test.Echo";
        methods_ = {RpcMethod(s, "Echo", RpcMethodKind::kUnary),
                    RpcMethod(s, "Collect", RpcMethodKind::kClientStream),
                    RpcMethod(s, "Count", RpcMethodKind::kServerStream),
                    RpcMethod(s, "Hang", RpcMethodKind::kUnary),
                    RpcMethod(s, "Fail", RpcMethodKind::kUnary),
                    RpcMethod(s, "Big", RpcMethodKind::kUnary)};
    }
    const std::string& service() const override { return name_; }
    const std::vector<RpcMethod>& methods() const override { return methods_; }
    void Dispatch(size_t index, const std::shared_ptr<ServerCall>& call, const array_view& request) override;

    const RpcMethod& method(const std::string& name) const {
        for (auto& m : methods_)
            if (m.name() == name) return m;
        throw std::runtime_error("no method " + name);
    }
    // Final statuses of server calls, as SetOnFinished saw them, and their client ids.
    std::vector<std::string> finished();
    std::vector<std::string> client_ids();
    // The latest Hang call not yet taken (waits up to 10 s).
    std::shared_ptr<ServerCall> last_hang();
    bool WaitFinished(size_t n);

  private:
    std::string name_ = "test.Echo";
    std::vector<RpcMethod> methods_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> finished_;
    std::vector<std::string> client_ids_;
    std::shared_ptr<ServerCall> hang_;
};

// Holds every thread of a loop inside a handler of its own until Release (or the end of
// the gate), so that a test sees what a caller outside the loop does by itself.
class LoopGate {
  public:
    // Returns once `threads` threads of io wait in the gate; held() tells whether they did.
    LoopGate(boost::asio::io_context& io, int threads) : state_(std::make_shared<State>()) {
        std::shared_future<void> open = state_->open.get_future().share();
        for (int i = 0; i < threads; ++i) {
            boost::asio::post(io, [state = state_, open] {
                {
                    std::lock_guard<std::mutex> lock(state->mu);
                    ++state->waiting;
                    state->cv.notify_all();
                }
                open.wait();
            });
        }
        std::unique_lock<std::mutex> lock(state_->mu);
        held_ = test_support::WaitOn(state_->cv, lock, [&] { return state_->waiting == threads; });
    }
    ~LoopGate() { Release(); }
    LoopGate(const LoopGate&) = delete;
    LoopGate& operator=(const LoopGate&) = delete;

    bool held() const { return held_; }
    void Release() {
        if (released_) return;
        released_ = true;
        state_->open.set_value();
    }

  private:
    struct State {
        std::promise<void> open;
        std::mutex mu;
        std::condition_variable cv;
        int waiting = 0;
    };
    std::shared_ptr<State> state_;
    bool held_ = false;
    bool released_ = false;
};

// An open channel to "test.Echo" at ep, through p's transport; null on failure or after 10 s.
std::shared_ptr<RpcChannel> OpenEcho(RpcProvider& p, const net::Endpoint& ep);

// A peer that speaks the wire protocol by hand over a blocking loopback TCP socket, so
// that a test sees exactly which frames the other side sends. One thread only.
class RawWirePeer {
  public:
    // Connects to 127.0.0.1:port; ok() tells whether that worked.
    explicit RawWirePeer(uint16_t port);
    // Takes over a connected socket (see RawWireServer).
    struct Adopt {
        int fd;
    };
    explicit RawWirePeer(Adopt socket) : fd_(socket.fd) {}
    ~RawWirePeer() { Close(); }
    RawWirePeer(const RawWirePeer&) = delete;
    RawWirePeer& operator=(const RawWirePeer&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Writes one frame; false when the socket is closed or the write fails.
    bool Send(wire::FrameType type, uint32_t channel, uint32_t call, const std::string& payload);
    // Writes the bytes (frames joined, or part of one) with one send where the socket takes them.
    bool SendBytes(const std::string& bytes);
    // Reads the next frame, waiting up to 10 s; false on end of stream, error or time-out.
    bool Read(wire::Header* header, std::string* payload);
    // Closes the socket (the peer sees the end of the stream).
    void Close();

  private:
    bool ReadExactly(void* data, size_t size);
    int fd_ = -1;
};

// The platform libraries' log lines that contain `what`, while it lives.
class LogLines {
  public:
    explicit LogLines(std::string what) {
        {
            // A line of the connections going may still be on its way to the sink.
            std::lock_guard<std::mutex> lock(Mutex());
            Store() = Lines{std::move(what), {}};
        }
        platform::SetLogSink(&LogLines::Sink);
    }
    ~LogLines() { platform::SetLogSink(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(Mutex());
        return Store().lines;
    }

  private:
    struct Lines {
        std::string what;
        std::vector<std::string> lines;
    };
    static std::mutex& Mutex() {
        static std::mutex mu;
        return mu;
    }
    static Lines& Store() {
        static Lines lines;
        return lines;
    }
    static void Sink(int, const char*, const std::string& text) {
        std::lock_guard<std::mutex> lock(Mutex());
        if (text.find(Store().what) != std::string::npos) Store().lines.push_back(text);
    }
};

}  // namespace zem::rpc::testing
