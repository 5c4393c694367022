// The registry of the context applications that talk to the management plane (health "7777",
// identity firewall "8888", IDS events "1801" and captures "1802"): for each app id its app
// type and the function that receives its messages. It decides whether this node may send for
// an app, picks the messaging-client message kind, and hands the message to `VekChannel`, which
// sends and receives. One per process (`GetInstance`).
//
// Threads: `Initialize` and `Shutdown` on the engine's start-up and shutdown thread;
// `RegisterClient` and `SendMsg` on the applications' threads; the receive functions run on
// the channel's receiving thread, one message at a time, with no lock of the registry held.
#pragma once

#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/ctxteng/ctxt_msg.h"

namespace zem {
struct AgentContext;
class AsioZemProvider;
}  // namespace zem

namespace Ctxt {

class CtxtChannel {
  public:
    using Receive = std::function<void(std::shared_ptr<CtxtMsg>)>;
    // A road to the management plane other than the messaging client (tests): 0 on success.
    using Transport = std::function<int(const CtxtMsg&, bool request)>;

    static CtxtChannel& GetInstance();

    // Starts the receiving thread and keeps the provider the registrations are made with (the
    // agent's, or a caller's; null: the apps are registered here only).
    void Initialize(zem::AgentContext* context);
    void Initialize(zem::AsioZemProvider* provider);
    // Closes every connection, ends the receiving thread and forgets every app: the same ids
    // may register again afterwards.
    void Shutdown();
    // Registers an app with the messaging client and here. Throws CtxtChannelError ("PMQ client
    // already registered") for an app id registered before; the first registration then stays
    // and the messaging client is not touched. Registrations run one at a time.
    void RegisterClient(const std::string& appId, const std::string& appType, Receive receive);
    // 0 when the message was handed over, or when there was nothing to send (an app this node
    // does not serve, an app not registered); otherwise the messaging client's non-zero result
    // (logged, CTX251). CtxtProtobufError passes through for a payload that does not serialise.
    // The message's call end runs once when 0 is returned, never otherwise: at the end of its
    // RPC call where the messaging client reports one (`VekChannel::SendMsg`), else before this
    // returns (nothing to send, a transport's 0) as delivered.
    int SendMsg(const std::shared_ptr<CtxtMsg>& msg, bool request);
    // Hands one received message to the receive function of `appId`; an unknown app drops it.
    void RecvMsg(std::shared_ptr<CtxtMsg> msg, const std::string& appId);
    // The receiving thread's entry.
    static void CallbackWrapper(std::shared_ptr<CtxtMsg> msg, const char* appId);
    // The same by app type (a transport of the caller's choice delivers this way).
    void Deliver(const std::string& appType, std::shared_ptr<CtxtMsg> msg);

    bool IsClientRegistered(const std::string& appId);
    size_t ClientCount();
    void DumpClientMap();

    // Replaces the road to the management plane (none: the messaging client); returns the old.
    Transport SetTransport(Transport transport);
    // Shutdown (the registrations are forgotten).
    void Reset();

  private:
    struct ClientInfo {
        std::string appType;
        Receive receive;
    };
    CtxtChannel() = default;
    std::shared_ptr<ClientInfo> FindClient(const std::string& appId);
    void AddClient(const std::string& appId, const std::string& appType, Receive receive);
    void ClearClientMap();

    std::mutex registerLock_;  // one registration at a time: check, messaging client, insert
    boost::shared_mutex clientMapLock_;
    std::unordered_map<std::string, std::shared_ptr<ClientInfo>> clients_;  // by app id
    zem::AsioZemProvider* provider_ = nullptr;                              // under clientMapLock_
    Transport transport_;                                                   // under clientMapLock_
};

}  // namespace Ctxt
