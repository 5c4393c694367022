// zem::rpc::StubFactory::StubCreator<Stub>: the state machine of one stub creation
// (requesting, waiting to retry, finished). Owned only through shared and weak
// pointers: its pending channel request and its retry timer keep it alive, the
// time-out timer refers to it weakly. Handlers arrive on provider threads and are
// serialised by the creator lock; the outcome is posted to the dispatcher, at most
// once. Part of rpc/stub_factory.h, which includes this file; include that one.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "platform/rpc/close_reason.h"
#include "platform/runtime/log_level.h"
#include "rpc/rpc_log.h"

namespace zem::rpc {

// One mutex guards the changing state. Create starts a request; OnChannel turns the answer into a
// stub or, through RequestChannel, arms a retry timer that leads back to DoRequestChannel. The
// time-out runs beside this loop, and whichever of a final answer and the time-out takes the lock
// first decides the outcome. Instances must be owned by a shared_ptr, because the handlers are
// built with shared_from_this.
template <class Stub>
class StubFactory::StubCreator : public std::enable_shared_from_this<StubFactory::StubCreator<Stub>> {
  public:
    using Self = StubCreator<Stub>;
    using CallbackType = StubFactory::Callback<Stub>;

    StubCreator(const std::string& requester, const std::string& endpoint, const ClientContext& context,
                const RetryPolicy& retry_policy, const std::chrono::milliseconds& timeout,
                StubFactory& factory, const RpcChannelOptions& options, TimerFactory& timer_factory)
        : factory_(factory),
          timer_factory_(timer_factory),
          name_("RpcStubCreator[" + std::string(Stub::service_name()) + ", " + endpoint + ", " + requester +
                "]"),
          requester_(requester),
          endpoint_(endpoint),
          context_(context),
          retry_policy_(retry_policy),
          timeout_ms_(timeout.count()),
          options_(options) {}

    // Releases the stored channel under the lock. A lock that cannot be taken is fatal:
    // logged with RPC9999, then the process aborts.
    ~StubCreator() {
        // Locking a std::mutex can throw, and an exception leaving a destructor would end the
        // process without this log line.
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            channel_.reset();
        } catch (const std::exception& e) {
            ZEM_RPC_LOG(LOG_LEVEL_FATAL, "errorCode:RPC9999", "Exception in %s: %s", "~StubCreator",
                        e.what());
            std::abort();
        } catch (...) {
            ZEM_RPC_LOG(LOG_LEVEL_FATAL, "errorCode:RPC9999", "Exception in %s", "~StubCreator");
            std::abort();
        }
    }

    StubCreator(const StubCreator&) = delete;
    StubCreator& operator=(const StubCreator&) = delete;

    // Starts the creation; call once.
    void Create(const CallbackType& callback) {
        ZEM_RPC_LOG(LOG_LEVEL_DEBUG, nullptr, "%s Initiating stub creation", name_.c_str());
        // Held until the request has been started, so a handler on another thread sees complete
        // state. The mutex is not recursive: neither the timer factory nor the transport may run a
        // handler inside these calls.
        std::lock_guard<std::mutex> lock(mutex_);
        blocking_ = false;
        callback_ = callback;
        // Armed once, before the first request, so the limit covers all attempts and the waits
        // between them, not each attempt separately.
        ScheduleTimeoutTimer();
        DoRequestChannel();
    }

    const std::string& name() const { return name_; }

    // Weak trampolines: act on the creator when it still exists, otherwise log.
    static void TimeoutReached_(const std::weak_ptr<Self>& weak, const std::string& name) {
        // The locked pointer keeps the creator alive for the whole call. The name travels
        // separately because it is still needed for the log when the creator is gone.
        if (auto self = weak.lock()) {
            self->TimeoutReached();
            return;
        }
        ZEM_RPC_LOG(LOG_LEVEL_DEBUG, nullptr, "%s Ignoring timeout callback - already destroyed",
                    name.c_str());
    }

    static void OnChannel_(const std::weak_ptr<Self>& weak, const std::string& name,
                           const boost::system::error_code& error,
                           const std::shared_ptr<RpcChannel>& channel) {
        if (auto self = weak.lock()) {
            self->OnChannel(error, channel);
            return;
        }
        ZEM_RPC_LOG(LOG_LEVEL_DEBUG, nullptr, "%s Ignoring channel callback - already destroyed",
                    name.c_str());
        if (!error && channel) {
            ZEM_RPC_LOG(LOG_LEVEL_WARNING, nullptr,
                        "%s Close Channel - Active handler invoked after stub creator destroyed",
                        name.c_str());
            channel->Close(CLOSE_REASON_NOT_NEEDED);
        }
    }

    static void RequestRpcChannelW(const std::weak_ptr<Self>& weak, const std::string& name) {
        if (auto self = weak.lock()) {
            self->RequestRpcChannel();
            return;
        }
        ZEM_RPC_LOG(LOG_LEVEL_DEBUG, nullptr, "%s Ignoring channel request callback - already destroyed",
                    name.c_str());
    }

    // A channel result of the pending request.
    void OnChannel(const boost::system::error_code& error, const std::shared_ptr<RpcChannel>& channel) {
        ZEM_RPC_LOG(LOG_LEVEL_DEBUG, nullptr, "%s Got channel callback with status %i-%s", name_.c_str(),
                    error.value(), error.message().c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        // Set for a failed answer too; the retry branch below takes it back.
        done_ = true;
        if (!error) {
            channel_ = channel;
            // A final answer needs no time-out any more. A time-out handler already waiting for
            // the lock is stopped by done_ instead.
            timeout_timer_.reset();
        }
        if (blocking_) {
            cv_.notify_all();
            return;
        }
        // The failure has already been posted, so a late error is not retried and a late channel,
        // which no stub will own, is closed.
        if (timed_out_) {
            ZEM_RPC_LOG(LOG_LEVEL_DEBUG, nullptr, "%s Ignoring channel callback - already timed out",
                        name_.c_str());
            if (!error && channel_) {
                ZEM_RPC_LOG(LOG_LEVEL_WARNING, nullptr,
                            "%s Close Channel - Active handler invoked after stub timeout", name_.c_str());
                channel_->Close(CLOSE_REASON_NOT_NEEDED);
            }
            return;
        }
        if (error || !channel_) {
            // Cleared while a retry is pending, so that a time-out during the wait still posts the
            // failure; with done_ left true, TimeoutReached would ignore it. It is set again when
            // no retry follows, which makes a later time-out harmless to the outcome.
            done_ = false;
            if (RequestChannel()) return;
            done_ = true;
            PostCallback(boost::none, STUB_CREATION_FAILURE);
            return;
        }
        // Ownership passes to the stub, so the creator's destructor does not hold on to the
        // channel.
        std::shared_ptr<RpcChannel> moved = std::move(channel_);
        channel_.reset();
        PostCallback(Stub(requester_, endpoint_, context_, std::move(moved)), STUB_CREATION_SUCCESS);
    }

    // The creation time-out fired.
    void TimeoutReached() {
        ZEM_RPC_LOG(LOG_LEVEL_DEBUG, nullptr, "%s Timeout reached (%li ms)", name_.c_str(),
                    static_cast<long>(timeout_ms_));
        std::lock_guard<std::mutex> lock(mutex_);
        // Tells a later OnChannel that the outcome is already decided.
        timed_out_ = true;
        if (blocking_) {
            cv_.notify_all();
            return;
        }
        // Covers a timer that fires while OnChannel holds the lock: if the channel wins, this
        // handler finds done_ set and posts nothing.
        if (done_) {
            ZEM_RPC_LOG(LOG_LEVEL_DEBUG, nullptr, "%s Ignoring timeout callback - already done",
                        name_.c_str());
            return;
        }
        // A request or retry may still be in flight here. It keeps the creator alive, and
        // OnChannel discards its answer.
        PostCallback(boost::none, STUB_CREATION_FAILURE);
    }

    // A delayed channel request is due.
    void RequestRpcChannel() {
        // Taken here and not in DoRequestChannel, since Create calls that step with the lock
        // already held.
        std::lock_guard<std::mutex> lock(mutex_);
        DoRequestChannel();
    }

  private:
    // The steps below run with the creator lock held.
    void ScheduleTimeoutTimer() {
        // The short form of StubFactory::create passes -1 ms and so gets no timer; 0 does the
        // same.
        if (timeout_ms_ > 0) {
            ZEM_RPC_LOG(LOG_LEVEL_DEBUG, nullptr, "%s Scheduling stub creation timeout of %li ms",
                        name_.c_str(), static_cast<long>(timeout_ms_));
            // A weak reference lets a finished creator be destroyed without waiting for a long
            // time-out to expire.
            std::weak_ptr<Self> weak = this->shared_from_this();
            std::string name = name_;
            timeout_timer_ = TimerFactory::Schedule(timer_factory_, timeout_ms_,
                                                    [weak, name] { TimeoutReached_(weak, name); });
        } else {
            ZEM_RPC_LOG(LOG_LEVEL_DEBUG, nullptr, "%s Stub creation timeout is infinite", name_.c_str());
        }
    }

    void DoRequestChannel() {
        ZEM_RPC_LOG(LOG_LEVEL_DEBUG, nullptr, "%s Requesting new channel", name_.c_str());
        ChannelCreator::Completion completion;
        if (blocking_) {
            std::weak_ptr<Self> weak = this->shared_from_this();
            std::string name = name_;
            completion = [weak, name](const boost::system::error_code& error,
                                      const std::shared_ptr<RpcChannel>& channel) {
                OnChannel_(weak, name, error, channel);
            };
        } else {
            // StubFactory::create drops its pointer on return, so this strong capture is what
            // keeps the creator alive until the channel request is answered.
            auto self = this->shared_from_this();
            completion = [self](const boost::system::error_code& error,
                                const std::shared_ptr<RpcChannel>& channel) {
                self->OnChannel(error, channel);
            };
        }
        // Each attempt gets a fresh ChannelCreator, which lives on through the handler it gives
        // the transport.
        auto channel_creator =
            std::make_shared<ChannelCreator>(factory_.channel_factory(), net::Endpoint(endpoint_),
                                             Stub::service_full_name(), options_, std::move(completion));
        channel_creator->Create(factory_.transport());
    }

    // True when a delayed request was scheduled.
    bool RequestChannel() {
        // A transport that is shut down ends the creation now with a failure, without using up
        // another delay of the policy.
        if (factory_.transport().IsShutdown()) {
            ZEM_RPC_LOG(LOG_LEVEL_WARNING, nullptr,
                        "%s Transport is shutdown. Not scheduling channel request.", name_.c_str());
            return false;
        }
        // A negative delay means no attempts are left; 0 is valid and still goes through the
        // timer. With NoRetry the first value is already negative, so the first failed request is
        // final.
        const int64_t delay = static_cast<int64_t>(retry_policy_.NextDelay());
        if (delay < 0) {
            ZEM_RPC_LOG(LOG_LEVEL_DEBUG, nullptr, "%s Maximum number of attempts reached", name_.c_str());
            return false;
        }
        ZEM_RPC_LOG(LOG_LEVEL_DEBUG, nullptr, "%s Scheduling channel request in %li ms", name_.c_str(),
                    static_cast<long>(delay));
        if (blocking_) {
            std::weak_ptr<Self> weak = this->shared_from_this();
            std::string name = name_;
            retry_timer_ = TimerFactory::Schedule(timer_factory_, delay,
                                                  [weak, name] { RequestRpcChannelW(weak, name); });
        } else {
            // Between attempts no channel request holds the creator, so the timer's handler must.
            // The creator in turn holds the timer, a cycle that lasts as long as the handler is
            // kept.
            auto self = this->shared_from_this();
            retry_timer_ = TimerFactory::Schedule(timer_factory_, delay, [self] {
                // A quick failure on another thread can replace retry_timer_ while this handler
                // still runs. The local copy keeps the creator valid even if the handler and its
                // capture are destroyed meanwhile.
                std::shared_ptr<Self> keep = self;
                keep->RequestRpcChannel();
            });
        }
        return true;
    }

    void PostCallback(const boost::optional<Stub>& stub, StubCreationStatus status) {
        if (status == STUB_CREATION_SUCCESS) {
            ZEM_RPC_LOG(LOG_LEVEL_DEBUG, nullptr, "%s Successfully created stub", name_.c_str());
        } else {
            ZEM_RPC_LOG(LOG_LEVEL_DEBUG, nullptr, "%s Failed to create stub in time", name_.c_str());
        }
        // Emptying the member makes the outcome single: a second call finds no callback and
        // returns. It also frees whatever the callback captured as soon as it has run, not when
        // the creator dies.
        CallbackType callback = std::move(callback_);
        callback_ = nullptr;
        if (!callback) return;
        // Only posted, since the creator lock is held here and user code must not run under it.
        // The stub is captured by value because the caller's temporary ends with this call.
        factory_.dispatcher().Post(
            [callback = std::move(callback), stub, status] { callback(stub, status); });
    }

    StubFactory& factory_;
    TimerFactory& timer_factory_;
    std::mutex mutex_;
    const std::string name_;
    const std::string requester_;
    const std::string endpoint_;
    const ClientContext context_;
    // An own copy, not const, because NextDelay advances it; creations therefore do not share
    // their attempts.
    RetryPolicy retry_policy_;
    const int64_t timeout_ms_;
    CallbackType callback_;
    bool blocking_ = true;
    std::condition_variable cv_;
    bool timed_out_ = false;
    // Replaced on each retry, so at most the latest delayed request is held here.
    boost::shared_ptr<Timer> retry_timer_;
    boost::shared_ptr<Timer> timeout_timer_;
    bool done_ = false;
    std::shared_ptr<RpcChannel> channel_;
    const RpcChannelOptions options_;
};

}  // namespace zem::rpc
