/*
 * Moves guest login and logoff records from the threads that report them to the management plane.
 * The listener puts a record into the bounded cache; the router thread wakes on the cache
 * threshold or its timer, drains the cache into one message and waits for the acknowledgement,
 * which the channel's callback hands over from another thread. Cache, messenger and router share
 * one mutex and condition variable, so each wait tests its condition again after a wake-up. A
 * failed batch stays pending and is sent again under the same correlation id, unless the cache has
 * filled up meanwhile.
 */
#include "app/ctxteng/login_logoff_router.h"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "app/ctxteng/ctxt_conversions.h"
#include "app/ctxteng/ctxt_exception.h"
#include "framework/logger.h"
#include "proto/context_idfw.pb.h"

namespace Ctxt {
namespace {

constexpr const char* kComp = "ctxteng";
constexpr const char* kAppId = "8888";
constexpr const char* kAppType = "IDFW-Vertical";
constexpr const char* kEventMsgType = "com.tarvex.zem.context.idfw.LoginLogoffEventMsg";
constexpr const char* kAckMsgType = "com.tarvex.zem.context.idfw.LoginLogoffEventAckMsg";

namespace idfwpb = tarvex::zem::context::idfw;

// The receive handler of the messenger constructed last (the channel's registration is one per
// process).
std::mutex g_handlerLock;
// Guarded by g_handlerLock. It is null once the messenger it names is destroyed, and a message
// that arrives then is dropped.
LoginLogoffInfoMessenger* g_handler = nullptr;

// g_handlerLock stays held through HandleMsg, so the messenger's destructor, which takes the same
// lock, cannot finish while a message is being handled. HandleMsg takes the router's mutex inside
// it; code that holds that mutex must therefore not take g_handlerLock, or the two orders could
// deadlock.
void RecvMsgCallback(std::shared_ptr<CtxtMsg> msg) {
    std::lock_guard<std::mutex> guard(g_handlerLock);
    if (g_handler != nullptr) g_handler->HandleMsg(msg);
}

// Packs the 16 bytes of a uuid into two numbers, first byte highest:
// 00000000-0000-0001-0000-000000000002 gives left 1 and right 2. Text that FormatUuidString turns
// into nothing, or that the parser refuses, gives 0 and 0, so the event still goes out.
void SetUuid(const std::string& text, tarvex::zem::UuidMsg* out) {
    uint64_t left = 0, right = 0;
    const std::string canonical = FormatUuidString(text);
    try {
        if (!canonical.empty()) {
            const boost::uuids::uuid u = boost::uuids::string_generator()(canonical);
            for (int i = 0; i < 8; ++i) left = left << 8 | u.data[i];
            for (int i = 8; i < 16; ++i) right = right << 8 | u.data[i];
        }
    } catch (const std::exception&) {
        left = right = 0;
    }
    out->set_left(left);
    out->set_right(right);
}

}  // namespace

RouterClock RouterClock::Steady() {
    RouterClock c;
    c.now = [] { return std::chrono::steady_clock::now(); };
    // Returns on a notification, at the deadline or spuriously, without telling which; Run and
    // Send therefore look at their state and at the clock again after each return.
    c.waitUntil = [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     std::chrono::steady_clock::time_point deadline) { cv.wait_until(lock, deadline); };
    return c;
}

// ---- cache

LoginLogoffInfoCache::LoginLogoffInfoCache(uint32_t limit, uint8_t threshold, std::mutex& mutex,
                                           std::condition_variable& cv)
    : limit_(limit), threshold_(threshold), mutex_(mutex), cv_(cv) {}

// The count must exceed the percentage, not just meet it: with a limit of 100 and a threshold of
// 50, 50 records are not enough and 51 are. Since the count does not pass the limit, a threshold
// of 100 is never reached and the timer alone starts a delivery.
bool LoginLogoffInfoCache::IsThresholdReached() const {
    return static_cast<double>(count_.load()) > static_cast<double>(threshold_) / 100.0 * limit_;
}

// Takes ownership of `r`, which must not be null: it is read at once for the log. The record is
// queued under queueLock_ and the router is woken under mutex_; the two locks are taken one after
// the other, never together.
void LoginLogoffInfoCache::Add(std::unique_ptr<LoginLogoffInfo> r) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Idfw: Dump LOGIN/LOGOFF INFO");
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("\tUserName: %s", r->userName.c_str());
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("\tDomain: %s", r->domainName.c_str());
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("\tVM kq uuid: %s", r->kqUuid.c_str());
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("\tVM bios uuid: %s", r->biosUuid.c_str());
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("\tEvent timestamp: %lu", static_cast<unsigned long>(r->timestamp));
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("\tSession ID: %u", r->sessionId);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("\tEvent Type: %d", r->eventType);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("\tClient ip %s", r->clientAddress);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("\tClient type %u", r->clientAddressType);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Idfw: Dump LOGIN/LOGOFF INFO DONE");
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        // Without this exit a limit of 0 would keep the loop below true for an empty queue and pop
        // from it. The record counts as dropped.
        if (limit_ == 0) {
            ++dropped_;
            return;
        }
        // Makes room before the push, so the queue never exceeds the limit: with a limit of 3
        // holding A, B, C, adding D leaves B, C, D and raises the drop count by one.
        while (queue_.size() >= limit_) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX571")
                .put("Idfw: Login/logoff cache is full, cache limit is %u. Dropping old event...", limit_);
            queue_.pop_front();
            --count_;
            ++dropped_;
        }
        queue_.push_back(std::move(r));
        // count_ follows the queue's size under queueLock_, which lets Size, IsFull and
        // IsThresholdReached read it without that lock.
        ++count_;
    }
    // The router tests the threshold and starts to wait under this mutex. Taking it here, after
    // the count has risen, means the router either sees the new count or is already waiting when
    // the notification comes; without it the wake-up could fall between the two.
    std::unique_lock<std::mutex> lock(mutex_);
    if (IsThresholdReached()) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("Idfw: Login/logoff cache threshold of %u percent is reached.", threshold_);
        // Unlocked first, so that the woken thread does not run straight into a mutex still held
        // here.
        lock.unlock();
        cv_.notify_all();
    }
}

// Hands over the records oldest first until the queue is found empty, including those added while
// it runs. The lock is taken per record and released before `consume`, so producers are not held
// up while a record is converted.
void LoginLogoffInfoCache::ConsumeAll(const std::function<void(std::unique_ptr<LoginLogoffInfo>)>& consume) {
    for (;;) {
        std::unique_ptr<LoginLogoffInfo> r;
        {
            std::lock_guard<std::mutex> guard(queueLock_);
            if (queue_.empty()) return;
            r = std::move(queue_.front());
            queue_.pop_front();
            --count_;
        }
        consume(std::move(r));
    }
}

void AddLoginLogoffInfoToMsg(const LoginLogoffInfo& r, idfwpb::LoginLogoffEventMsg& msg) {
    idfwpb::LoginLogoffEvent* e = msg.add_events();
    e->set_session_id(r.sessionId);
    e->set_timestamp(r.timestamp);
    SetUuid(r.kqUuid, e->mutable_vm_kq_uuid());
    SetUuid(r.biosUuid, e->mutable_vm_bios_uuid());
    // The address array may be filled to its last byte without a terminator; then its whole size
    // is the length. Text of 8 characters followed by a zero gives a length of 8.
    const void* end = memchr(r.clientAddress, '\0', sizeof(r.clientAddress));
    const std::string address(r.clientAddress, end != nullptr
                                                   ? static_cast<const char*>(end) - r.clientAddress
                                                   : sizeof(r.clientAddress));
    // The message numbers the address types one higher than the record does: 0 becomes 1 and 1
    // becomes 2. For other types client_ip is not set at all, but the event itself is kept.
    if (r.clientAddressType == 0 || r.clientAddressType == 1) {
        e->mutable_client_ip()->set_type(r.clientAddressType + 1);
        e->mutable_client_ip()->set_address(address);
    } else if (r.clientAddressType == 65535) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("Idfw: Address type not specified for login/logoff event client IP");
    } else {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("Idfw: Unknown IP address type for login/logoff event client IP");
    }
    e->mutable_user_info()->set_user_id(r.userId);
    e->mutable_user_info()->set_user_name(r.userName);
    e->mutable_user_info()->set_domain_name(r.domainName);
    // Indexed by the record's event type: 0 gives 1 and 1 gives 2, but 2 (connect) gives 4 and 3
    // (disconnect) gives 3, so adding one would be wrong for the last two.
    static const uint32_t kTypes[] = {1, 2, 4, 3};
    // The bound keeps the index inside the table; an event of type 4 or above goes out with its
    // event type unset.
    if (r.eventType < 4) {
        e->set_event_type(kTypes[r.eventType]);
    } else {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("Idfw: Unknown login/logoff event type");
    }
}

// ---- messenger

LoginLogoffInfoMessenger::LoginLogoffInfoMessenger(uint32_t ackTimeout, std::mutex& mutex,
                                                   std::condition_variable& cv, const RouterClock& clock)
    : ackTimeout_(ackTimeout), mutex_(mutex), cv_(cv), clock_(clock) {
    std::lock_guard<std::mutex> guard(g_handlerLock);
    // The newest messenger takes over the process-wide handler; an older one still alive gets no
    // more messages.
    g_handler = this;
}

LoginLogoffInfoMessenger::~LoginLogoffInfoMessenger() {
    std::lock_guard<std::mutex> guard(g_handlerLock);
    // Only its own registration is withdrawn. If B was built after A, destroying A must leave B in
    // place.
    if (g_handler == this) g_handler = nullptr;
}

void LoginLogoffInfoMessenger::Connect() {
    try {
        // What is registered is a plain function that looks up the current handler, not this
        // object, so the registration can outlive a messenger.
        CtxtChannel::GetInstance().RegisterClient(kAppId, kAppType, &RecvMsgCallback);
    } catch (const CtxtChannelError&) {
        // Registered by an earlier messenger of this process; the receive handler is ours now.
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("Idfw: Successfully registered AppId: %s, AppType: %s with CtxtChannel", kAppId, kAppType);
}

// Only logs; the handler is given up in the destructor.
void LoginLogoffInfoMessenger::Disconnect() {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("Idfw: Disconnect Messenger");
}

std::shared_ptr<CtxtMsg> LoginLogoffInfoMessenger::BuildMsg(
    std::shared_ptr<idfwpb::LoginLogoffEventMsg> msg) {
    // The message gets the value before the increment, so the first id is 0 and counter_ is always
    // one ahead of the last id given out. CheckAck relies on that.
    const uint64_t id = counter_.fetch_add(1);
    auto out = std::make_shared<CtxtMsg>();
    out->SetMsgType("com.tarvex.zem.context");
    out->SetAppId(kAppId);
    out->SetAppType(kAppType);
    out->SetPayloadType(kEventMsgType);
    // The length and the event count are read here because `msg` is moved into the payload below
    // and is empty afterwards.
    out->SetPayloadLen(msg->ByteSizeLong());
    out->SetCorrelationId(std::to_string(id));
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("Idfw: Size of login/logoff events will be sent %d", msg->events_size());
    out->SetPayload(std::move(msg));
    return out;
}

// Makes one attempt in one of three ways: send the pending batch again, do nothing because there
// is nothing to send, or drain the cache into a new batch. On a resend the new records stay in the
// cache for a later round.
bool LoginLogoffInfoMessenger::SendCachedInfo(LoginLogoffInfoCache& cache, bool resendPending) {
    bool result;
    if (pending_ && resendPending) {
        result = Send();
    } else if (cache.Size() == 0) {
        // Reached with an empty cache when no pending batch is to be sent again; a batch still
        // held is let go.
        pending_.reset();
        hasPending_ = false;
        return true;
    } else {
        // The new batch takes the place of the unacknowledged one, whose events are lost. They do
        // not count in the cache's Dropped(), only in this log line.
        if (pending_) {
            const auto* old = static_cast<const idfwpb::LoginLogoffEventMsg*>(pending_->GetPayload().get());
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                .put("Idfw: Dropping %d unacknowledged login/logoff events, the cache is full",
                     old != nullptr ? old->events_size() : 0);
        }
        auto current = std::make_shared<idfwpb::LoginLogoffEventMsg>();
        cache.ConsumeAll([&](std::unique_ptr<LoginLogoffInfo> r) { AddLoginLogoffInfoToMsg(*r, *current); });
        pending_ = BuildMsg(std::move(current));
        result = Send();
    }
    if (result) pending_.reset();
    // pending_ belongs to the router thread; this flag is what other threads may read, brought up
    // to date once the attempt is over.
    hasPending_ = pending_ != nullptr;
    return result;
}

bool LoginLogoffInfoMessenger::Send() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // An answer left from an earlier attempt must not decide this one. It is cleared before
        // the send because the new acknowledgement may arrive before SendMsg returns; clearing it
        // afterwards could throw that one away.
        ackCheck_ = nullptr;
    }
    // Sent without holding mutex_, which the delivering thread needs to store the acknowledgement.
    // A refused send fails at once, without the wait.
    if (CtxtChannel::GetInstance().SendMsg(pending_, true) != 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX574")
            .put("Idfw: Failed to send login/logoff message to ZEM manager");
        return false;
    }
    const auto deadline = clock_.now() + std::chrono::seconds(ackTimeout_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Looked at before the deadline, so an acknowledgement that arrives just as the time runs
        // out still counts.
        if (ackCheck_) {
            const bool ok = ackCheck_();
            // One answer settles the attempt. A refusal or a wrong id ends it here instead of
            // using up the rest of the timeout.
            ackCheck_ = nullptr;
            if (ok) {
                ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                    .put("Idfw: Sent login/logoff message to ZEM Manager successfully");
                return true;
            }
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX572")
                .put("Idfw: Sent login/logoff message to ZEM manager, but failed to receive ack");
            return false;
        }
        // The stop flag is read under mutex_, where Stop sets it, so a shutdown does not sit out
        // the acknowledgement timeout.
        if (clock_.now() >= deadline || (stopping_ != nullptr && *stopping_)) break;
        clock_.waitUntil(cv_, lock, deadline);
    }
    ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("Idfw: Ack from MP IDFW-Vertical timed out");
    return false;
}

// Runs on the channel's delivering thread and only parses and stores; the verdict is reached by
// CheckAck on the router thread, inside Send. Messages of another type or that do not parse leave
// the wait untouched.
void LoginLogoffInfoMessenger::HandleMsg(const std::shared_ptr<CtxtMsg>& msg) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Idfw: Received Session start message of type %s", msg->GetPayloadType().c_str());
    if (msg->GetPayloadType() != kAckMsgType) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX153")
            .put("Idfw: Invalid payload type: %s, ignoring", msg->GetPayloadType().c_str());
        return;
    }
    idfwpb::LoginLogoffEventAckMsg ack;
    if (!ack.ParseFromString(msg->GetPayloadBytes())) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX153")
            .put("Idfw: Unreadable %s, ignoring", kAckMsgType);
        return;
    }
    const int32_t status = ack.status_code();
    const std::string error = ack.error_msg();
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("Idfw: Received IDFW-Vertical ACK status_code %d, error_msg %s", status, error.c_str());
    const std::string corr = msg->GetCorrelationId();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The values are captured by copy because the check runs after this call has returned. A
        // second acknowledgement that arrives before the first is looked at replaces it.
        ackCheck_ = [this, corr, status, error] { return CheckAck(corr, status, error); };
    }
    cv_.notify_all();
}

bool LoginLogoffInfoMessenger::CheckAck(const std::string& correlationId, int32_t status,
                                        const std::string& error) const {
    try {
        const uint64_t id = strtoull(correlationId.c_str(), nullptr, 10);
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("Idfw: ACK corrId from IDFW-Vertical is: %lu", static_cast<unsigned long>(id));
        // counter_ is one past the last id built: after three messages it is 3, and only an
        // acknowledgement for id 2 matches. A resend keeps its id, so a late answer to the first
        // attempt also fits the second.
        if (id != counter_.load() - 1) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX575")
                .put("Idfw: The ackMsg correlation ID does not match");
            return false;
        }
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Idfw: ackMsg status code from IDFW-Vertical is %d", status);
        // Status 0 is the only success. Any other status leaves the batch pending for the next
        // round.
        if (status == 0) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Idfw: Received IDFW-Vertical ack msg from MP");
            return true;
        }
        if (!error.empty()) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put("Idfw: error_msg from IDFW-Vertical is: %s", error.c_str());
        }
        return false;
    } catch (const CtxtMemoryAllocationError& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1054")
            .put("Idfw: Failed to allocate memory, %s", e.what());
    } catch (const std::bad_alloc&) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1054")
            .put("Idfw: Failed to allocate memory, received a bad_alloc exception");
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:ERR_CTXT_PROCESS_LOGINLOGOFF_ACK_MSG")
            .put("Idfw: Unhandled exception occurred while processing ack from MP");
    }
    // Reached after an exception, which is treated as a missing acknowledgement.
    return false;
}

// ---- router

LoginLogoffInfoRouter::LoginLogoffInfoRouter(const CtxtClientParamBlock& p, RouterClock clock)
    : cacheLimit_(p.CacheLimit),
      timerInterval_(p.TimerInterval),
      ackTimeout_(p.AckTimeout),
      cacheThreshold_(p.CacheThreshold),
      maxBackoff_(p.MaxBackoffCounter),
      clock_(std::move(clock)),
      cache_(std::make_shared<LoginLogoffInfoCache>(cacheLimit_, cacheThreshold_, mutex_, cv_)),
      listener_(std::make_shared<LoginLogoffEventListener>(cache_)),
      messenger_(std::make_unique<LoginLogoffInfoMessenger>(ackTimeout_, mutex_, cv_, clock_)) {
    // Set before Start creates the thread, so the messenger already has the flag when it first
    // waits.
    messenger_->SetStopFlag(&stopping_);
    messenger_->Connect();
}

LoginLogoffInfoRouter::~LoginLogoffInfoRouter() {
    // The thread must have ended before the messenger it uses is torn down.
    Stop();
    messenger_->Disconnect();
}

// May be called once: assigning to a std::thread that is still joinable ends the program, and
// after Stop the flag stays set, so a new thread would return at once.
void LoginLogoffInfoRouter::Start() {
    thread_ = std::thread([this] { Run(); });
}

void LoginLogoffInfoRouter::Stop() {
    {
        // The flag changes under the mutex so that neither the timer wait nor the acknowledgement
        // wait can miss it between test and sleep.
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    // Covers a router never started and a second Stop, such as the destructor's after an explicit
    // one.
    if (!thread_.joinable()) return;
    // A thread cannot join itself, so when Stop runs on the router thread the thread is detached
    // instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX576").put("Idfw: Failed during thread join");
        thread_.detach();
        return;
    }
    thread_.join();
}

void LoginLogoffInfoRouter::Run() {
    for (;;) {
        // The wait grows with the backoff: at an interval of 30 seconds it is 30, then 60, then
        // 120 after two failures.
        const uint32_t sleep = backoff_.load() * timerInterval_;
        bool threshold = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto deadline = clock_.now() + std::chrono::seconds(sleep);
            for (;;) {
                // Tested before the threshold, so a stopping router leaves without a last
                // delivery; what the cache still holds is not sent.
                if (stopping_) return;
                threshold = cache_->IsThresholdReached();
                // A reached threshold ends the wait early, whatever the backoff is.
                if (threshold || clock_.now() >= deadline) break;
                clock_.waitUntil(cv_, lock, deadline);
            }
            if (threshold) {
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put(
                        "Idfw: Cache reached the threshold of %u percent. Sending login/logoff info to ZEM "
                        "manager.",
                        cacheThreshold_);
            } else {
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put(
                        "Idfw: Timer expired. SleepDuration is %u. Sending login/logoff info to ZEM manager.",
                        sleep);
            }
        }
        // Called with the mutex released, because Send locks it again and std::mutex is not
        // recursive.
        SendLoginLogoffInfo();
        ++rounds_;
    }
}

void LoginLogoffInfoRouter::SendLoginLogoffInfo() {
    // Past the maximum, one round is skipped and the count starts over. With a maximum of 8,
    // failures take the backoff through 2, 4, 8 and 16; the next round sends nothing and sets it
    // to 1.
    if (backoff_.load() > maxBackoff_) {
        backoff_ = 1;
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("Idfw: Reach the max retry for sending a login/logoff msg to MP. Restart backoff counts");
        return;
    }
    // While the cache has room, an unacknowledged batch is sent again. Once it is full, the old
    // batch is given up so that the cache can be drained.
    if (messenger_->SendCachedInfo(*cache_, !cache_->IsFull())) {
        backoff_ = 1;
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
        .put("Idfw: Failed to send the login/logoff msg to ZEM manager, will try again");
    // The counter is 8 bits wide: it stops at 255 rather than wrap to 0 (a tight send loop).
    const uint32_t b = backoff_.load();
    // Doubling 128 would give 256, so the value stays at 255 from there on.
    if (b <= maxBackoff_) backoff_ = std::min<uint32_t>(b * 2, 255);
}

}  // namespace Ctxt
