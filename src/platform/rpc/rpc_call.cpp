/*
 * Turns protobuf messages into frames for the two sides of a call. The message overloads of Send,
 * SendLast, Next and Last share one helper, which serialises into a frame from the object's own
 * NewFrame. The finished frame then goes to the virtual SendFrame or NextFrame, so queueing and
 * state checks stay with the implementing class. A message that fails to serialise is logged and
 * returns false before either is reached.
 */
#include "platform/rpc/rpc_call.h"

#include <google/protobuf/message_lite.h>

#include <climits>

#include "platform/rpc/impl/log.h"
#include "platform/rpc/server_call.h"

namespace zem::rpc {

namespace {
// Serialises the message straight into the payload of a frame new_frame(size) makes;
// false when it does not serialise.
template <class NewFrame>
bool Serialize(const google::protobuf::MessageLite& message, NewFrame&& new_frame, wire::OutFrame* frame) {
    const size_t size = message.ByteSizeLong();
    // SerializeToArray takes its size as an int, so a larger size must be turned away before the
    // cast below.
    if (size > static_cast<size_t>(INT_MAX)) return false;
    wire::OutFrame f = new_frame(size);
    if (!message.SerializeToArray(f.payload(), static_cast<int>(size))) return false;
    *frame = std::move(f);
    // Reached only on success; after a failure the caller's frame is left as it was.
    return true;
}
}  // namespace

bool RpcCall::Send(const google::protobuf::MessageLite& message) {
    wire::OutFrame frame;
    if (!Serialize(
            message, [this](size_t n) { return NewFrame(n); }, &frame)) {
        ZEM_RPC_LOG(impl::kLogError, "request of %s does not serialise (missing required fields)",
                    method().full_name().c_str());
        return false;
    }
    // The null status leaves the request stream open for further requests.
    return SendFrame(std::move(frame), nullptr);
}

bool RpcCall::SendLast(const google::protobuf::MessageLite& message, const AppStatus& status) {
    wire::OutFrame frame;
    if (!Serialize(
            message, [this](size_t n) { return NewFrame(n); }, &frame)) {
        ZEM_RPC_LOG(impl::kLogError, "request of %s does not serialise (missing required fields)",
                    method().full_name().c_str());
        return false;
    }
    return SendFrame(std::move(frame), &status);
}

bool ServerWriter::Next(const google::protobuf::MessageLite& message) {
    wire::OutFrame frame;
    if (!Serialize(
            message, [this](size_t n) { return NewFrame(n); }, &frame)) {
        ZEM_RPC_LOG(impl::kLogError, "response does not serialise (missing required fields)");
        return false;
    }
    return NextFrame(std::move(frame), false);
}

bool ServerWriter::Last(const google::protobuf::MessageLite& message) {
    wire::OutFrame frame;
    if (!Serialize(
            message, [this](size_t n) { return NewFrame(n); }, &frame)) {
        ZEM_RPC_LOG(impl::kLogError, "response does not serialise (missing required fields)");
        return false;
    }
    return NextFrame(std::move(frame), true);
}

}  // namespace zem::rpc
