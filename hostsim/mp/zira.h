// zem::hostsim::mp::Zira: one management-plane proxy hub. It connects to the gateway router
// (in gateway mode, announcing its uuid as endpoint id), so that the agent reaches it as
// "zem://<uuid>", and serves RpcMsgHandler and MsgHandler of the management-plane services.
// While it runs, a gateway that cannot be reached or a lost gateway connection (the proxy
// restarted) is dialled again every kRedialInterval, as a real hub reconnects to its proxy.
// It answers the app-init request with an AppInitConfigMsg naming itself, echoes other
// requests (or answers as scripted), records every message it receives, and calls the
// agent's host services ("zem://<agent endpoint id>") on command, recording the answers.
// Faults: answer with an error status, hold calls unanswered, vanish (disconnect), lose the
// streams (the agent's channels close while the zira stays connected).
// Thread-safe: the control operations may be called from any thread; RPC work runs on the
// io_context's threads. Always held by shared pointer (the services hold it weakly).
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/rpc/net/endpoint.h"
#include "platform/rpc/rpc_channel.h"
#include "platform/rpc/server.h"
#include "platform/rpc/server_call_handle.h"
#include "platform/rpc/transport.h"
#include "proto/common.pb.h"
#include "proto/messaging.pb.h"

namespace zem::hostsim::mp {

inline constexpr const char kRpcMsgHandler[] = "RpcMsgHandler";
inline constexpr const char kMsgHandler[] = "MsgHandler";

// One message the zira received.
struct ReceivedMessage {
    uint64_t seq = 0;     // 1, 2, ... per zira
    std::string service;  // full name
    std::string method;   // kRpcMsgHandler or kMsgHandler
    std::string caller;   // the endpoint id the router stamped (the sender)
    tarvex::zem::messaging::GenericUnifiedMsg envelope;
    bool unified_ok = false;        // the payload read as a unified message
    std::string type_name;          // of the carried message; empty when none
    int field = 0;                  // the field that carries it; 0 when none
    std::string app_init_app_type;  // the app type an AppInit request names
    // How it was answered: 0 with a reply, an error code, or -1 while held unanswered.
    int32_t answer_code = -1;
};

// A call of a host service of the agent.
struct HostCall {
    std::string target;    // the agent's endpoint id (its app type, "SwitchingVertical")
    std::string service;   // full name, "tarvex.zem.messaging.L2HostService"
    bool one_way = false;  // MsgHandler instead of RpcMsgHandler
    tarvex::zem::messaging::GenericUnifiedMsg request;
};

// What became of a HostCall.
struct HostCallResult {
    uint64_t id = 0;
    HostCall call;
    bool done = false;
    int32_t code = -1;  // the final status; 16 (UNAVAILABLE) when the channel could not open
    std::string message;
    std::vector<tarvex::zem::messaging::GenericUnifiedMsg> replies;  // RpcMsgHandler answers
};

// How the zira answers; see the setters of Zira.
struct ZiraFailure {
    int32_t code = 0;  // 0: no failure
    std::string text;
    bool app_init_only = false;
};

class Zira : public std::enable_shared_from_this<Zira> {
  public:
    // The management-plane services a zira serves by default.
    static const std::vector<std::string>& DefaultServices();

    Zira(boost::asio::io_context& io, std::string uuid, net::Endpoint gateway,
         std::vector<std::string> services);
    ~Zira();
    Zira(const Zira&) = delete;
    Zira& operator=(const Zira&) = delete;

    const std::string& uuid() const { return uuid_; }

    // Connects to the gateway and serves (again, after Vanish). False (logged) when it is
    // running already or the gateway endpoint is not valid; a gateway that does not answer
    // shows as not connected, and is dialled again until it answers or the zira vanishes.
    bool Start();
    // Disconnects: every channel of the agent to this zira closes (the router reports the
    // peer removed), held calls are dropped, open host calls end with UNAVAILABLE.
    void Vanish();
    bool running() const;
    bool connected() const;
    bool WaitConnected(std::chrono::milliseconds timeout) const;

    // Closes the agent's channels to one service (every service when empty) while the zira
    // stays connected and keeps serving new channels. False for a service it does not serve.
    bool LoseStreams(const std::string& service = std::string());

    // Answers every later call (app-init requests only, when app_init_only) with the error
    // code and text; code 0 answers normally again.
    void SetFailure(const ZiraFailure& failure);
    // While holding, requests are recorded and kept unanswered (one-way messages too).
    void SetHold(bool hold);
    // Answers the held calls as the zira would have at their arrival; returns how many.
    size_t ReleaseHeld();
    // A role that answers some requests itself (the alarms collector, collector.h). It sees every
    // message the zira receives and returns the reply payload (a host unified message), a
    // withhold (the call stays unanswered until the zira goes), or nothing to let the zira
    // answer as usual. Runs with the zira's lock held: it must not call back into the zira.
    struct RoleAnswer {
        bool withhold = false;
        std::string payload;
    };
    using Role = std::function<std::optional<RoleAnswer>(const ReceivedMessage&)>;
    void SetRole(Role role);

    // The reply payload (a host unified message) for requests carrying `type_name`, in place
    // of the echo; an empty type name scripts the answer to everything without a script.
    void SetReply(const std::string& type_name, const std::string& payload);
    void ClearReplies();
    // Computes the reply payload of every RpcMsgHandler request to `service` (ahead of the
    // scripted replies and the echo); nullopt holds the call unanswered until ReleaseHeld, which
    // asks the responder again. Called with the zira's lock held: it must not call the zira.
    using Responder = std::function<std::optional<std::string>(const ReceivedMessage&)>;
    void SetResponder(const std::string& service, Responder responder);

    // Everything received so far, in order.
    std::vector<ReceivedMessage> Received() const;
    size_t ReceivedCount() const;
    bool WaitForReceived(size_t n, std::chrono::milliseconds timeout) const;
    // Waits for a message that `match` accepts; the first one found.
    std::optional<ReceivedMessage> WaitForMessage(const std::function<bool(const ReceivedMessage&)>& match,
                                                  std::chrono::milliseconds timeout) const;
    void ClearReceived();

    // Calls a host service of the agent through the router. Returns the call's id (the
    // result is recorded), 0 when the zira is not running.
    uint64_t CallHost(const HostCall& call);
    // The result once done; nullopt after the timeout or for an unknown id.
    std::optional<HostCallResult> WaitHostCall(uint64_t id, std::chrono::milliseconds timeout) const;
    std::vector<HostCallResult> HostCalls() const;
    // The host calls once none is open, or as they stand after the timeout.
    std::vector<HostCallResult> HostCallsOnceEnded(std::chrono::milliseconds timeout) const;

    // One line: uuid, state, counts.
    std::string Describe() const;

    // Most records kept, of received messages and of ended host calls each; older ones are
    // dropped (the first drop of received messages is logged).
    static constexpr size_t kMaxRecords = 100000;
    // The pause before the gateway is dialled again.
    static constexpr std::chrono::milliseconds kRedialInterval{1000};

  private:
    class MpService;
    class HostCallConsumer;
    using ReplyHandle = rpc::ServerCallHandle<tarvex::zem::messaging::GenericUnifiedMsg>;
    using VoidHandle = rpc::ServerCallHandle<tarvex::zem::VoidMsg>;
    struct Held {
        ReceivedMessage record;
        ReplyHandle reply;
        VoidHandle one_way;
    };

    void OnCall(const std::string& service, const std::string& method, const rpc::ServerContext& context,
                const tarvex::zem::messaging::GenericUnifiedMsg& request, ReplyHandle reply,
                VoidHandle one_way);
    // The answer to a received message; mu_ held.
    int32_t AnswerLocked(const ReceivedMessage& record, const ReplyHandle& reply, const VoidHandle& one_way,
                         const std::string* responded = nullptr);
    Role role_;
    std::vector<ReplyHandle> role_withheld_;
    void SetAnswerCode(uint64_t seq, int32_t code);
    bool StartServiceLocked(const std::string& service);  // ctl_mu_ held
    void StopLocked();                                    // ctl_mu_ held
    void FinishHostCall(uint64_t id, int32_t code, const std::string& message);
    void AddHostReply(uint64_t id, const tarvex::zem::messaging::GenericUnifiedMsg& reply);
    void OpenHostChannel(uint64_t id, const HostCall& call);
    // Dials the gateway for the Start of `generation`; mu_ held, dialer_ set.
    void DialLocked(uint64_t generation);
    // Dials again after kRedialInterval unless that Start has ended or the zira is connected;
    // mu_ held.
    void RedialLaterLocked(uint64_t generation);

    boost::asio::io_context& io_;
    const std::string uuid_;
    const net::Endpoint gateway_;
    const std::vector<std::string> services_;

    // Serving state, under ctl_mu_ (taken before mu_; RPC callbacks never take it).
    mutable std::mutex ctl_mu_;
    std::unique_ptr<rpc::Transport> transport_;
    std::map<std::string, std::unique_ptr<rpc::Server>> served_;
    std::map<std::string, std::shared_ptr<MpService>> service_objects_;

    // Records and behaviour, under mu_.
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool connected_ = false;
    uint64_t connection_id_ = 0;
    // The running Start's transport (null once stopped) and whether its dials are failing.
    rpc::Transport* dialer_ = nullptr;
    bool redialing_ = false;
    uint64_t generation_ = 0;  // bumped by every Start and Vanish
    std::vector<ReceivedMessage> received_;
    uint64_t next_seq_ = 1;
    bool dropped_logged_ = false;
    ZiraFailure failure_;
    bool hold_ = false;
    std::vector<Held> held_;
    std::map<std::string, std::string> replies_;
    std::map<std::string, Responder> responders_;
    std::map<uint64_t, HostCallResult> host_calls_;
    uint64_t next_host_call_ = 1;
    std::map<std::string, std::shared_ptr<rpc::RpcChannel>> channels_;  // "target|service"
};

}  // namespace zem::hostsim::mp
