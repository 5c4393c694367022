/*
 * Turns protobuf messages into length-prefixed frames for a socket link, and received frames back
 * into handler calls. An outgoing message is serialised behind its header into a malloc'd buffer
 * that is then handed to the link. Incoming frames arrive through the callback installed in Start,
 * are checked against their own length field and parsed, and the members present are dispatched by
 * protobuf type name. Start has to come before the first send.
 */
#include "framework/lcp/lcp_adapter.h"

#include <cstdlib>
#include <cstring>

#include "framework/lcp/dp_link.h"
#include "framework/lcp/dp_msg.h"
#include "framework/logger.h"
#include "framework/proto_text.h"
#include "platform/runtime/asio_zem_provider.h"

namespace zem::Korvel {

LcpAdapter::LcpAdapter(boost::intrusive_ptr<WorkGroup> workGroup, std::string socketPath)
    : socketPath_(std::move(socketPath)), workGroup_(std::move(workGroup)) {
    if (socketPath_.size() > kMaxSocketPathLength) {
        socketPath_.resize(kMaxSocketPathLength);
        ZEM_LOG(LOG_LEVEL_DEBUG, "framework")
            .put("%s: Zem-Agent socket path too long, truncated to [%s]", LcpAdapter::kSourcePath,
                 socketPath_.c_str());
    }
}

LcpAdapter::~LcpAdapter() {
    if (link_) link_->Stop();
}

bool LcpAdapter::Start(AsioZemProvider& provider) {
    if (link_) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS00201").c_str())
            .put("%s: the link to zem-agent is already started", LcpAdapter::kSourcePath);
        return false;
    }
    // The callback keeps the adapter alive while the receive loop may still
    // call it; the loop drops the callback when it ends after Stop.
    boost::intrusive_ptr<LcpAdapter> self(this);
    link_ = new DpLink(
        socketPath_, [self](const unsigned char* buffer, int length) { self->OnReceive(buffer, length); },
        DataplaneLink::ConnectionCheck(), &provider, workGroup_);
    // The link is kept even when its start fails, so a second call to Start is refused either way.
    return link_->Start();
}

void LcpAdapter::Stop() {
    if (link_) link_->Stop();
}

bool LcpAdapter::SendMsg(int type, const tarvex::zem::lcp::LcpDpMsg& message) {
    if (!link_) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS00002").c_str())
            .put("Send msg to zem-agent before the link is started");
        return false;
    }
    ZEM_LOG(LOG_LEVEL_DEBUG, "framework")
        .put("Send msg to zem-agent, msg is %s", ProtoMsgToLogString(message, 2, 0).c_str());
    size_t size = message.ByteSizeLong();
    // Checked before the header is added, so the total is at most 16777216 and the casts to 32-bit
    // integers below keep their value.
    if (size > static_cast<size_t>(kMaxDpMsgLength) - kDpMsgHeaderSize) return false;
    size_t total = size + kDpMsgHeaderSize;
    auto* buffer = static_cast<unsigned char*>(std::malloc(total));
    if (buffer == nullptr) return false;
    std::memset(buffer, 0, total);
    EncodeDpMsgHeader(buffer, static_cast<uint8_t>(type), static_cast<int32_t>(total));
    if (!message.SerializeToArray(buffer + kDpMsgHeaderSize, static_cast<int>(size))) {
        std::free(buffer);
        return false;
    }
    // The link owns the buffer from here and frees it also when it refuses the frame, so it must
    // not be used or freed after this call.
    return link_->Send(buffer) == 1;
}

void LcpAdapter::OnReceive(const unsigned char* buffer, int length) {
    if (buffer == nullptr || length < 1) return;
    ZEM_LOG(LOG_LEVEL_DEBUG, "framework").put("receive a message from zem-agent");
    if (length < static_cast<int>(kDpMsgHeaderSize)) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS00205").c_str())
            .put("drop a message from zem-agent of %d bytes, shorter than its header", length);
        return;
    }
    if (buffer[1] != kLcpDpMsgType) return;
    int32_t total = DpMsgLength(buffer);
    // A length field of 6 or less, negative values included, counts as an empty payload. With 20
    // bytes received and a field of 30, the payload would be 24, more than the 14 present, so the
    // frame is dropped.
    int payload =
        total > static_cast<int32_t>(kDpMsgHeaderSize) ? total - static_cast<int>(kDpMsgHeaderSize) : 0;
    if (payload > length - static_cast<int>(kDpMsgHeaderSize)) {
        ZEM_LOG(LOG_LEVEL_ERROR, "framework")
            .tag(Logger::ErrorCodeTag("OPS00205").c_str())
            .put("drop a message from zem-agent of %d bytes whose header says %d", length, total);
        return;
    }
    tarvex::zem::lcp::LcpDpMsg msg;
    if (!msg.ParseFromArray(buffer + kDpMsgHeaderSize, payload)) return;
    // Taken only after parsing and held across both dispatches, so a registration from another
    // thread waits until the handlers return.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (msg.has_velquist_msg()) Dispatch(msg.velquist_msg());
    if (msg.has_glimra_msg()) Dispatch(msg.glimra_msg());
}

void LcpAdapter::Dispatch(const google::protobuf::Message& member) {
    auto it = handlers_.find(member.GetDescriptor()->full_name());
    // An empty handler counts as none, because calling an empty std::function throws.
    if (it == handlers_.end() || !it->second) return;
    // A copy: the handler may replace itself while it runs.
    Handler handler = it->second;
    handler(member);
}

}  // namespace zem::Korvel
