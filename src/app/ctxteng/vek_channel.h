// The context engine's link to the messaging client: registers each context application's app
// type with the messaging client as the node persona requires (host, SmartNIC, host with
// SmartNICs), builds and sends the outgoing messages (a header of correlation id, payload type
// and message family, and the serialised payload), and receives: the messaging client's thread
// checks and copies each inbound message onto a bounded queue, and one receiving thread turns
// it into a `Ctxt::CtxtMsg`, parses its payload and hands it to the application's callback.
// One per process (`GetInstance`); `Ctxt::CtxtChannel` is its only user.
//
// A message with a call end (`CtxtMsg::CallEnd`) hears the end of its RPC call: on a host the
// messaging client reports every one-way call's end to its app type's error callback with the
// correlation id, and the channel keeps each such end under its wire correlation id until then.
//
// Threads: `StartReceiveThread`, `RegisterClient` and `Stop` on the engine's start-up and
// shutdown thread; `SendMsg` on any thread; `OnPmqMessage` on the messaging client's delivering
// threads; the callbacks on the receiving thread, one message at a time, with no lock of this
// class held; the call ends on the RPC library's threads (or in `SendMsg`, `Stop`), with no
// lock of this class held. `Stop` returns once the receiving thread has ended, also when no
// application was connected or the queue was full.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/ctxteng/ctxt_msg.h"
#include "app/ctxteng/msg_queue.h"
#include "platform/pmq/pmq_client.h"

namespace zem {
class AsioZemProvider;
class VekClient;
}  // namespace zem

namespace Ctxt {

class VekChannel {
  public:
    // Receives one message of an application, with the application's id.
    using Callback = void (*)(std::shared_ptr<CtxtMsg> msg, const char* appId);

    // One inbound message as the receiving thread handles it: owned copies only.
    struct Record {
        int32_t type = 0;
        std::string appType;
        std::string payloadType;
        std::string replyTo;
        std::string correlationId;
        std::string payload;
        bool end = false;  // ends the receiving thread while stopping
    };

    static VekChannel& GetInstance();

    // Starts the receiving thread; one that already runs is kept.
    void StartReceiveThread();
    // Registers `appType` with the messaging client and keeps its client and `callback`.
    // `context` is not used. Throws CtxtMemoryAllocationError.
    void RegisterClient(const char* appId, const char* appType, Callback callback, void* context,
                        zem::AsioZemProvider* provider);
    // Sends `msg` as messaging-client message `type` (10, 11 or 12) through the client of
    // `appType`: the client's result (0 sent, negative failed; -1 when no client is kept).
    // Throws CtxtProtobufError when the payload cannot be serialised. The message's call end
    // runs once when 0 is returned, never otherwise: at its call's end where the client reports
    // one (a host's client over the RPC transport), else before this returns, as delivered (a
    // SmartNIC's relay client and the legacy transport report none). A held message's end runs
    // when it is sent.
    int SendMsg(std::shared_ptr<CtxtMsg> msg, int32_t type, const std::string& appType);
    // Closes every connection, ends the receiving thread and forgets the registrations; the
    // calls whose end was not heard by then end as failed.
    void Stop();

    // The error callback of every app type's host client: the one-way call of `correlationId`
    // ended, delivered when `code` is 0. A call with no end kept here is left alone.
    static void CallEnded(int32_t code, const std::string& correlationId);
    // How many sent messages wait for their call's end.
    size_t PendingCallEnds();

    // The messaging client's receive callback.
    static void PmqMessageCallback(pmqClientMessage* msg);
    // Checks one inbound message and queues its copy; what fails a check is dropped (logged).
    void OnPmqMessage(const pmqClientMessage* msg);
    static const char* MsgTypeToString(int32_t type);

    // How many messages of `appType` wait for its registration acknowledgement.
    size_t HeldCount(const std::string& appType);
    static constexpr size_t kMaxHeld = 64;

    size_t QueueSize() { return queue_.Size(); }
    bool IsReceiving() const { return receiving_.load(); }

  private:
    struct ClientInfo {
        std::string appId;
        std::string appType;
        Callback callback = nullptr;
        bool connected = false;
        boost::shared_ptr<zem::VekClient> client;
    };

    VekChannel() = default;
    ~VekChannel();
    void MsgHandlingThread();
    void Deliver(const Record& record);
    bool AreAllClientsDisconnected();
    // The messages of `appType` held until its acknowledgement, sent now (delivering thread).
    void SendHeld(const std::string& appType);
    // The application's own correlation id sent under a UUID on the wire; `wire` when unknown.
    std::string AppCorrelationId(const std::string& wire);
    // `client`'s send of `out` under `wire`, with the message's call end kept or run.
    int SendWithEnd(zem::VekClient& client, pmqClientMessage* out, const std::string& wire,
                    const CtxtMsg::CallEnd& end);
    // The kept call end of `wire`, no longer kept; null when none is.
    CtxtMsg::CallEnd TakeCallEnd(const std::string& wire);

    std::atomic<bool> stopping_{false};
    std::atomic<bool> receiving_{false};
    MsgQueue<std::shared_ptr<Record>> queue_;
    std::thread thread_;
    boost::shared_mutex mapLock_;
    std::map<std::string, ClientInfo> clients_;  // by app type
    std::mutex wireLock_;
    std::deque<std::pair<std::string, std::string>> wireIds_;  // the last sends: wire id, application's id
    // Messages waiting for their client's registration acknowledgement, by app type, with their
    // message type. Taken after mapLock_ is released, never with it.
    std::mutex heldLock_;
    std::map<std::string, std::deque<std::pair<std::shared_ptr<CtxtMsg>, int32_t>>> held_;
    // The call ends of sent messages by wire correlation id, each taken once: by the error
    // callback, by a send that failed, or by `Stop`.
    std::mutex endLock_;
    std::map<std::string, CtxtMsg::CallEnd> callEnds_;
};

}  // namespace Ctxt
