// zem::rpc::ServerCall: one incoming call, as a service handler sees it. Shared; every
// operation may be called from any thread (writes are queued in order on the
// connection's provider thread). Writes after the final status are dropped (false).
// A response is copied once, into its outgoing frame; a message is serialised
// straight into it.
#pragma once

#include <functional>
#include <memory>

#include "platform/rpc/app_status.h"
#include "platform/rpc/array_view.h"
#include "platform/rpc/server_context.h"
#include "platform/rpc/status.h"
#include "platform/rpc/wire/out_frame.h"

namespace google::protobuf {
class MessageLite;
}

namespace zem::rpc {

// The response side of a server call.
class ServerWriter {
  public:
    virtual ~ServerWriter() = default;
    // One response (server streams may send many, unary calls one before the end).
    virtual bool Next(const array_view& payload) = 0;
    bool Next(const google::protobuf::MessageLite& message);
    // A last response and the final status OK.
    virtual bool Last(const array_view& payload) = 0;
    bool Last(const google::protobuf::MessageLite& message);
    // The final status OK without a further response.
    virtual bool Done() = 0;
    // Fails the call: the final status carries the application status's code and text.
    virtual bool Error(const AppStatus& status) = 0;
    // A non-final status for the client's RemoteStatus.
    virtual bool SendRemoteStatus(const Status& status) = 0;

  protected:
    // A response already in its frame (the payload written, the header not yet); with
    // `last`, the final status OK follows. As Next and Last otherwise.
    virtual bool NextFrame(wire::OutFrame frame, bool last) = 0;
    // An unwritten frame for a response of payload_size bytes (see OutFrame).
    virtual wire::OutFrame NewFrame(size_t payload_size) { return wire::OutFrame(payload_size); }
};

class ServerCall {
  public:
    using RequestHandler = std::function<void(const array_view&)>;
    using EndHandler = std::function<void(const AppStatus&)>;
    using FinishHandler = std::function<void(const Status&)>;

    virtual ~ServerCall() = default;
    virtual const ServerContext& context() const = 0;
    // The call's writer; valid as long as the call object.
    virtual ServerWriter* writer() = 0;
    // The final status (sent, client cancel: CANCELLED, connection lost: UNAVAILABLE),
    // or code -1 while the call is open.
    virtual Status status() const = 0;
    // Ends the call with CANCELLED on both sides.
    virtual void Cancel() = 0;
    // Closes the call's connection once what is queued on it has been written, so that the
    // peer reads this call's answer first (a caller the service refuses for good).
    virtual void CloseConnectionAfterAnswer() {}
    // Client streams: the handlers that receive each further request and the end of
    // the request stream (with the client's AppStatus). Requests that arrived before
    // are delivered, in order, right after registration (later, on the provider thread).
    virtual void SetRequestHandlers(RequestHandler on_request, EndHandler on_end) = 0;
    // Runs once with the final status, whoever ended the call.
    virtual void SetOnFinished(FinishHandler on_finished) = 0;
};

}  // namespace zem::rpc
