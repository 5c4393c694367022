// Packet-path tracing's two inputs from outside: a management-plane message as the messaging
// client delivers it (OnVekMessage: the first byte picks the type, the next two the header's
// length, then header and payload) and a data-path envelope (DpPacketHandler, the rest of the
// input parsed as a VelquistMsg). The app has no client and no data path; its response map is
// swept on a manual clock so that it keeps taking rounds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "app/velquist/velquist_app.h"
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
    static zem::Korvel::VelquistApp app(&provider, nullptr, nullptr);
    if (data[0] & 0x80) {
        tarvex::zem::velquist::VelquistMsg msg;
        if (msg.ParseFromArray(data + 1, static_cast<int>(size - 1))) app.DpPacketHandler(msg);
        return 0;
    }
    pmqClientMessage msg{};
    msg.messageType = data[0] % 14;
    const size_t headerLen = std::min<size_t>((static_cast<size_t>(data[1]) << 8 | data[2]), size - 3);
    std::vector<char> header(data + 3, data + 3 + headerLen);
    std::vector<char> payload(data + 3 + headerLen, data + size);
    // The client hands on finished documents whose length word is their size.
    if (header.size() < 5) header.resize(5, 0);
    const uint32_t len = static_cast<uint32_t>(header.size());
    std::memcpy(header.data(), &len, 4);
    msg.amqpHeader = (data[1] & 0x80) ? nullptr : header.data();
    msg.amqpPayload = payload.empty() ? nullptr : payload.data();
    msg.amqpPayloadLen = payload.size();
    app.OnVekMessage(&msg);
    provider.manual_timers()->Advance(std::chrono::seconds(2));
    app.EvictRounds();
    return 0;
}
