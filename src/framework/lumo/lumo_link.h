// One byte link to a Unix stream socket served by the host-management helper.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "framework/refcounted.h"

namespace zem::Korvel {

// A Unix stream connection to one socket of the helper, named by the socket's path. The link
// carries bytes only; framing belongs to its user. Any failure of Send, WaitResponse or Recv marks
// the link down and reports it through the error callback (set by LumoClient::Register), which
// restarts the helper and reopens the link. Every member may be called from any thread; the
// client opens and closes the link, its user sends and receives on its own thread.
class LumoLink : public RefCounted<LumoLink, IRefCountable> {
  public:
    enum State : int {
        LINK_UP = 0,
        LINK_DOWN = 1,
    };

    // Called with the link and LINK_UP after it opened, LINK_DOWN after it closed.
    using StateCallback = std::function<void(LumoLink*, int)>;
    // Called with the link after a failed send, receive or wait (never under the link's lock).
    using ErrorCallback = std::function<void(LumoLink*)>;
    // Called between connection attempts; true to try again, false to give up.
    using RetryPause = std::function<bool()>;

    // How long Recv waits for the next bytes of a reply that has begun before it counts the
    // helper as stalled and fails.
    static constexpr std::chrono::milliseconds kRecvStallTimeout{5000};

    // A down link to the socket at `name`; stateCallback may be empty.
    LumoLink(const std::string& name, StateCallback stateCallback);
    ~LumoLink() override;

    LumoLink(const LumoLink&) = delete;
    LumoLink& operator=(const LumoLink&) = delete;

    // Connects to the socket unless the link is open already. Without a pause one attempt is
    // made; with one, a failed attempt is followed by pause() and another attempt for as long
    // as pause() returns true. True when the link is up (state callback with LINK_UP on a new
    // connection); false when every attempt failed.
    virtual bool OpenLumoSocket(const RetryPause& pauseBeforeRetry = RetryPause());
    // Closes the connection when there is one: state LINK_DOWN and the state callback.
    virtual void CloseLumoSocket();
    // LINK_UP or LINK_DOWN.
    virtual int GetState();

    // Writes all `length` bytes. False at once while the link is down; false after marking the
    // link down and reporting the error when the write fails.
    bool Send(const void* data, int length);
    // Waits up to `seconds` for the link to become readable. True when it is (data or end of
    // file waiting); false at once while down; false after marking the link down and reporting
    // the error on time-out or failure; false without a report when the agent shuts down.
    bool WaitResponse(int seconds);
    // Reads exactly `length` bytes into buffer. True when they were read. False at once while
    // down; false after marking the link down and reporting the error when the peer closes, the
    // read fails or no byte arrives within the stall time-out. `received` (may be null) gets the
    // count of bytes read.
    bool Recv(void* buffer, int length, int* received = nullptr);

    const std::string& GetName() const { return name_; }
    void SetErrorCallback(ErrorCallback callback);
    // Replaces kRecvStallTimeout for this link (tests).
    void SetRecvStallTimeout(std::chrono::milliseconds timeout);

  private:
    // Marks the link down (lock held by `lock`), releases the lock and reports the error.
    void FailAndReport(std::unique_lock<std::mutex>& lock);

    const std::string name_;
    const StateCallback stateCallback_;
    ErrorCallback errorCallback_;
    int fd_ = -1;
    int state_ = LINK_DOWN;
    std::chrono::milliseconds recvStallTimeout_ = kRecvStallTimeout;
    std::mutex mutex_;
};

using LumoLinkPtr = boost::intrusive_ptr<LumoLink>;

}  // namespace zem::Korvel
