// The health check's input from outside: a management-plane or SmartNIC message as the
// messaging client delivers it (the first byte picks the type, the next two the header's
// length, then header and payload). The app has no client and no checker; its passes run after
// each message so that the table keeps taking rounds.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/property_tree/ptree.hpp>

#include "app/healthcheck/healthcheck.h"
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
    static boost::intrusive_ptr<zem::Korvel::HealthCheck> app(
        new zem::Korvel::HealthCheck(nullptr, &provider));
    zem::test_support::FuzzPmqMessage msg(data, size, 14, true);
    app->OnVekMessage(msg.get());
    app->DispatchPendingRequests();
    provider.manual_timers()->Advance(std::chrono::seconds(1801));
    app->EvictRequests();
    return 0;
}
