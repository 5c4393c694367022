// The health check's input from outside: a management-plane or SmartNIC message as the
// messaging client delivers it (the first byte picks the type, the next two the header's
// length, then header and payload). The app has no client and no checker; its passes run after
// each message so that the table keeps taking rounds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "app/healthcheck/healthcheck.h"
#include "framework/logger.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    if (size < 3) return 0;
    static zem::AsioZemProvider provider = [] {
        boost::property_tree::ptree c;
        c.put("provider.manual_clock", true);
        return zem::AsioZemProvider(c, "fuzz");
    }();
    static boost::intrusive_ptr<zem::Korvel::HealthCheck> app(
        new zem::Korvel::HealthCheck(nullptr, &provider));
    pmqClientMessage msg{};
    msg.messageType = data[0] % 14;
    const size_t headerLen = std::min<size_t>((static_cast<size_t>(data[1]) << 8 | data[2]), size - 3);
    std::vector<char> header(data + 3, data + 3 + headerLen);
    std::vector<char> payload(data + 3 + headerLen, data + size);
    if (header.size() < 5) header.resize(5, 0);
    const uint32_t len = static_cast<uint32_t>(header.size());
    std::memcpy(header.data(), &len, 4);
    msg.amqpHeader = (data[1] & 0x80) ? nullptr : header.data();
    msg.amqpPayload = payload.empty() ? nullptr : payload.data();
    msg.amqpPayloadLen = payload.size();
    app->OnVekMessage(&msg);
    app->DispatchPendingRequests();
    provider.manual_timers()->Advance(std::chrono::seconds(1801));
    app->EvictRequests();
    return 0;
}
