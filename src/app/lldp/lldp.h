// The LLDP reporter: answers the management plane's LLDP requests ("LldpVertical") with the bytes
// of the LLDP helper behind "/etc/tarvex/zem-korvel/LldpLumo". A request's payload goes to the
// helper unchanged ("rpcquery"); the helper's reply goes back unchanged as the payload of a
// "com.tarvex.zem.lldp.LldpInterfacesMsg" reply. A status loop pings the helper every 30 s.
//
// Threads: OnVekMessage and the helper exchange of a request run on the messaging client's
// delivery thread; the status loop and the send loop each occupy one thread of the "lldp" work
// group for the life of the reporter; Start and Stop run on the start-up thread. Locks: the rpc
// mutex serialises helper exchanges; the queue mutex guards the reply queue and the kept client
// (the send loop sends while holding it); each loop's condition mutex is a leaf.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "framework/lumo/lumo_link.h"
#include "framework/refcounted.h"
#include "framework/workgroup/work_group.h"
#include "vekclient/message/pmq_message.h"

namespace zem {
class AsioZemProvider;
class VekClient;
}  // namespace zem

namespace zem::Korvel {

class LldpUlvo : public RefCounted<LldpUlvo, IRefCountable> {
  public:
    static constexpr const char* kAppType = "LldpVertical";
    static constexpr const char* kLinkName = "/etc/tarvex/zem-korvel/LldpLumo";
    static constexpr size_t kRecvBufferSize = 10240;
    static constexpr size_t kSendBufferSize = 10244;

    struct Options {
        std::string linkName = kLinkName;
        std::chrono::seconds pingInterval{30};
        std::chrono::seconds sendWake{2};
        int replyWaitSeconds = 3;
    };

    LldpUlvo(AsioZemProvider* provider, boost::intrusive_ptr<WorkGroup> workGroup, Options options);
    ~LldpUlvo() override;

    void Start();
    void Stop();
    // The messaging client's receive callback; never takes the message.
    void OnVekMessage(pmqClientMessage* msg);
    void HandleRpcRequest(pmqClientMessage* msg);
    // The reply data's length (in the receive buffer, and copied to `reply` when given), or -1 on
    // any failure.
    int ExecuteRpc(const std::string& command, const char* data, size_t length, std::string* reply = nullptr);
    bool PingLLdpLumo();
    void CheckLumoStatusLoop();
    void SendResponseLoop();
    void StopLoops();

    // The reply bytes of the last successful exchange.
    std::string LastReply() const;

    // What sends a queued reply (default: the kept messaging client's SendMsg); the message stays
    // the caller's. Tests put a recorder of the replies here.
    using Sender = std::function<int(pmqClientMessage*)>;
    void SetSender(Sender sender);
    // Uses `link` for the helper exchanges without starting anything (tests, fuzzing).
    void UseLink(LumoLinkPtr link) { link_ = std::move(link); }

  private:
    void Init();
    static void FreeMessage(pmqClientMessage* msg);

    char recvBuffer_[kRecvBufferSize];
    char sendBuffer_[kSendBufferSize];
    std::string appType_;
    std::string identity_;
    std::deque<pmqClientMessage*> responseQueue_;
    bool statusLoopRunning_ = false;
    bool sendLoopRunning_ = false;
    AsioZemProvider* provider_;
    boost::intrusive_ptr<WorkGroup> workGroup_;
    boost::shared_ptr<VekClient> client_;
    LumoLinkPtr link_;
    Options options_;
    int lastReplyLength_ = 0;
    Sender sender_;

    mutable std::mutex rpcMutex_;
    std::mutex queueMutex_;
    std::mutex sendMutex_;
    std::condition_variable sendCv_;
    std::mutex statusMutex_;
    std::condition_variable statusCv_;
};

// The process-wide reporter as the start-up code sees it.
class Lldp {
  public:
    static Lldp* GetInstance(AsioZemProvider* provider);
    virtual ~Lldp() = default;

    void Start();
    void Stop();
    // Host configuration from the host-switch agent (a HostConfigMsg); nothing is done with it.
    void OnHostConfig(const void* hostConfig);

    LldpUlvo* worker() { return worker_.get(); }

    // Registers OnHostConfig with the host-switch agent (ZemaApp::RegisterHostCfgMsgCallBack)
    // under a module id; without an agent it logs and registers nothing. Tests may replace it.
    static std::function<void(int moduleId, std::function<void(const void*)>)>&
    RegisterHostCfgMsgCallBackSlot();
    // Tests: where the worker's link points and how long its loops wait.
    void SetOptionsForTest(const LldpUlvo::Options& options) { options_ = options; }

  private:
    explicit Lldp(AsioZemProvider* provider) : provider_(provider) {}

    AsioZemProvider* provider_;
    boost::intrusive_ptr<WorkGroup> workGroup_;
    boost::intrusive_ptr<LldpUlvo> worker_;
    LldpUlvo::Options options_;
};

}  // namespace zem::Korvel
