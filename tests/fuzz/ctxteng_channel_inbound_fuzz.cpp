// Inbound messages of the context applications as the messaging client hands them over: any
// message type, app type, header document and payload is checked, copied and queued, or dropped
// with its error line; the receiving thread parses what it delivers. Nothing crashes.
// Input: byte 0 the message type, byte 1 the app type (of five, one unregistered), bytes 2-3 the
// header's length, then the header document and the payload.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/vek_channel.h"
#include "framework/logger.h"
#include "platform/pmq/pmq_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    static const char* const kTypes[] = {"Context-Health", "IDFW-Vertical", "ZEM-IntrusionServices",
                                         "ZEM-IdsPcapService", "Unregistered"};
    static const bool ready = [] {
        Ctxt::CtxtChannel& channel = Ctxt::CtxtChannel::GetInstance();
        channel.Initialize(static_cast<zem::AsioZemProvider*>(nullptr));
        const char* const ids[] = {"7777", "8888", "1801", "1802"};
        for (int i = 0; i < 4; ++i) {
            channel.RegisterClient(ids[i], kTypes[i], [](std::shared_ptr<Ctxt::CtxtMsg> m) {
                if (m->GetPayload()) m->GetPayload()->ByteSizeLong();
            });
        }
        return true;
    }();
    (void)ready;
    if (size < 4) return 0;
    const size_t headerLen =
        std::min<size_t>(static_cast<size_t>(data[2]) | static_cast<size_t>(data[3]) << 8, size - 4);
    // The messaging client hands over a document whose length prefix matches its buffer.
    std::vector<char> header(std::max<size_t>(headerLen, 5), 0);
    memcpy(header.data(), data + 4, headerLen);
    const uint32_t len = static_cast<uint32_t>(header.size());
    memcpy(header.data(), &len, 4);
    std::string payload(reinterpret_cast<const char*>(data) + 4 + headerLen, size - 4 - headerLen);
    pmqClientMessage m{};
    m.messageType = data[0] % 16;
    m.appType = kTypes[data[1] % 5];
    m.amqpHeader = (data[1] & 0x80) ? nullptr : header.data();
    m.amqpPayload = payload.empty() ? nullptr : payload.data();
    m.amqpPayloadLen = payload.size();
    Ctxt::VekChannel::GetInstance().OnPmqMessage(&m);
    return 0;
}
