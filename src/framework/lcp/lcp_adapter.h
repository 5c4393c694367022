// zem::Korvel::LcpAdapter: the agent's message channel to the local
// control-plane agent. It owns one data-path link, sends each LcpDpMsg as one
// frame, and hands the packet-path tracing and live-trace members of every
// received type-1 frame to the handler registered for that member's type.
// Handlers run on the link's receive-loop worker with the adapter's lock
// held; SendMsg and RegisterMsgHandler may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <google/protobuf/message.h>

#include <boost/intrusive_ptr.hpp>

#include "framework/lcp/dataplane_link.h"
#include "framework/refcounted.h"
#include "framework/workgroup/work_group.h"
#include "proto/lcp.pb.h"

namespace zem {
class AsioZemProvider;
}

namespace zem::Korvel {

class LcpAdapter : public RefCounted<LcpAdapter, IRefCountable> {
  public:
    using Handler = std::function<void(const google::protobuf::Message&)>;

    // The frame type of an LcpDpMsg.
    static constexpr int kLcpDpMsgType = 1;
    // The control-plane agent's socket, and the one on a public-cloud gateway.
    static constexpr const char* kZemAgentSocketPath = "/var/run/tarvex/zem-agent/zema_link";
    static constexpr const char* kGatewaySocketPath = "/var/run/tarvex/gw-controller/gw_link";
    static constexpr size_t kMaxSocketPathLength = 107;
    // Names the adapter in its log lines.
    static constexpr const char* kSourcePath = "src/framework/lcpAdapter";

    // The socket for this node: the gateway's on a public-cloud gateway node,
    // the control-plane agent's everywhere else.
    static const char* SocketPathForNode(bool cloudGateway) {
        return cloudGateway ? kGatewaySocketPath : kZemAgentSocketPath;
    }

    // Stores the work group for the link's loops and the socket path, cut to
    // its first 107 characters (with a debug line) when longer. Opens nothing.
    LcpAdapter(boost::intrusive_ptr<WorkGroup> workGroup, std::string socketPath);
    ~LcpAdapter() override;

    // Creates the link on the socket path and starts it; the result is the
    // link's (true also while the peer is away). `provider` must outlive the
    // adapter. Call once.
    virtual bool Start(AsioZemProvider& provider);

    // Stops the link: its loops end and later sends are refused. Safe before
    // Start and more than once.
    void Stop();

    // Frames `message` with frame type `type` and queues it, waiting while the
    // link's queue is full. False when the message cannot be framed, when the
    // link refuses it (stopped), or before Start (with an error line).
    bool SendMsg(int type, const tarvex::zem::lcp::LcpDpMsg& message);

    // The link's data callback: one whole frame of `length` bytes. Frames of
    // another type, frames that do not parse and members without a handler are
    // dropped; a frame shorter than its header or than its length field says
    // is dropped with an error line.
    void OnReceive(const unsigned char* buffer, int length);

    // Stores `handler` for messages of type T (a generated message class),
    // replacing an earlier one; it applies from the next received frame. A
    // handler may register again or send; it runs with the adapter's lock held.
    template <typename T>
    void RegisterMsgHandler(Handler handler) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        handlers_[T::default_instance().GetDescriptor()->full_name()] = std::move(handler);
    }

    const std::string& SocketPath() const { return socketPath_; }
    // The link once started, else null.
    DataplaneLink* Link() const { return link_.get(); }

  private:
    void Dispatch(const google::protobuf::Message& member);

    std::string socketPath_;
    boost::intrusive_ptr<DataplaneLink> link_;
    boost::intrusive_ptr<WorkGroup> workGroup_;
    std::unordered_map<std::string, Handler> handlers_;
    // Recursive, so that a handler may register handlers on its own thread.
    std::recursive_mutex mutex_;
};

}  // namespace zem::Korvel
