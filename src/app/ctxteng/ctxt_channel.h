// The context engine's road to the management plane: one messaging-client registration per
// context application (application id and type), messages out with their payload type and
// correlation id, messages in handed to the application's receive function. One per process
// (`GetInstance`).
//
// Threads: `RegisterClient` on the clients' initialisation thread; `SendMsg` on any thread;
// the receive functions run on the messaging client's delivering threads.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zem {
struct AgentContext;
class AsioZemProvider;
}  // namespace zem

namespace Ctxt {

class CtxtMsg {
  public:
    void SetMsgType(const std::string& t) { msgType_ = t; }
    void SetAppId(const std::string& id) { appId_ = id; }
    void SetAppType(const std::string& t) { appType_ = t; }
    void SetPayloadType(const std::string& t) { payloadType_ = t; }
    void SetPayload(std::shared_ptr<google::protobuf::Message> p) { payload_ = std::move(p); }
    void SetPayloadBytes(std::string bytes) { payloadBytes_ = std::move(bytes); }
    void SetPayloadLen(size_t n) { payloadLen_ = n; }
    void SetCorrelationId(const std::string& id) { correlationId_ = id; }
    void SetReplyTo(const std::string& r) { replyTo_ = r; }

    const std::string& GetMsgType() const { return msgType_; }
    const std::string& GetAppId() const { return appId_; }
    const std::string& GetAppType() const { return appType_; }
    const std::string& GetPayloadType() const { return payloadType_; }
    const std::shared_ptr<google::protobuf::Message>& GetPayload() const { return payload_; }
    // Received messages carry their payload as bytes.
    const std::string& GetPayloadBytes() const { return payloadBytes_; }
    size_t GetPayloadLen() const { return payloadLen_; }
    const std::string& GetCorrelationId() const { return correlationId_; }
    const std::string& GetReplyTo() const { return replyTo_; }

  private:
    std::string msgType_, appId_, appType_, payloadType_;
    std::shared_ptr<google::protobuf::Message> payload_;
    std::string payloadBytes_;
    size_t payloadLen_ = 0;
    std::string correlationId_, replyTo_;
};

class CtxtChannel {
  public:
    using Receive = std::function<void(std::shared_ptr<CtxtMsg>)>;
    // What carries a message to the management plane: 0 on success.
    using Transport = std::function<int(const CtxtMsg&, bool request)>;

    static CtxtChannel& GetInstance();

    // Sends through the agent's messaging client (registering the applications already known).
    void Initialize(zem::AgentContext* context);
    // The same over a provider of the caller's (null: no messaging client).
    void Initialize(zem::AsioZemProvider* provider);
    // Leaves the messaging client; the applications stay registered with the channel.
    void Shutdown();
    // Raises CtxtChannelError("PMQ client already registered") for an application registered
    // twice.
    void RegisterClient(const std::string& appId, const std::string& appType, Receive receive);
    // 0 on success; the application must be supported on this node.
    int SendMsg(const std::shared_ptr<CtxtMsg>& msg, bool request);
    // Hands a received message to its application's receive function (the messaging client's
    // delivery; also the way in for a transport of the caller's choice).
    void Deliver(const std::string& appType, std::shared_ptr<CtxtMsg> msg);

    // Replaces the road to the management plane (none: the messaging client); returns the old.
    Transport SetTransport(Transport transport);
    // Shutdown, and forgets every registration.
    void Reset();

  private:
    struct App {
        std::string appId;
        Receive receive;
    };
    int SendThroughMessagingClient(const CtxtMsg& msg, bool request);
    void Open(const std::string& appType, const std::string& appId);
    // The application's correlation id sent under a messaging-client id; `wire` when unknown.
    std::string AppCorrelationId(const std::string& wire);

    std::mutex mutex_;
    zem::AsioZemProvider* provider_ = nullptr;
    std::map<std::string, App> apps_;  // by application type
    Transport transport_;
    std::deque<std::pair<std::string, std::string>> wireIds_;  // the last sends: wire id, application id
};

}  // namespace Ctxt
