// Packet-path tracing's two inputs from outside: a management-plane message as the messaging
// client delivers it (OnVekMessage: the first byte picks the type, the next two the header's
// length, then header and payload) and a data-path envelope (DpPacketHandler, the rest of the
// input parsed as a VelquistMsg). The app has no client and no data path; its response map is
// swept on a manual clock so that it keeps taking rounds.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/property_tree/ptree.hpp>

#include "app/velquist/velquist_app.h"
#include "framework/logger.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/fixtures/fuzz_pmq_message.h"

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
    zem::test_support::FuzzPmqMessage message(data, size, 14, true);
    app.OnVekMessage(message.get());
    provider.manual_timers()->Advance(std::chrono::seconds(2));
    app.EvictRounds();
    return 0;
}
