// Delivers arbitrary messages to the discovery agent's messaging channel as the messaging
// client would (VekClientCallback on its thread, HandleRxMsg on the dispatcher): the input's
// first byte picks the message type, the next two the header's length; header and payload are
// the rest. Nothing may crash; events reach a machine whose components do nothing.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/zemda/communication_handler.h"
#include "app/zemda/da.h"
#include "app/zemda/da_state.h"
#include "framework/logger.h"
#include "platform/runtime/manual_dispatcher.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/fixtures/fuzz_pmq_message.h"

namespace {
struct Idle : ZemUlvoDa::ICommunicationHandler, ZemUlvoDa::IDataCollector, ZemUlvoDa::IHelperProcess {
    void SendMsg(const tarvex::zem::oxa::OxaMsg&) override {}
    void SendSyncInitRequest() override {}
    void Unregister() override {}
    void Connect() override {}
    void Close() override {}
    void FetchFullSync(tarvex::zem::oxa::OxaMsg&) override {}
    void FetchUpdates(std::list<tarvex::zem::oxa::DcMsg>&) override {}
    void StartPyD(std::function<void(bool)>) override {}
    bool KillPriorPyD() override { return true; }
    void CancelStart() override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    if (size < 3) return 0;
    static zem::ManualDispatcher dispatcher;
    static zem::ManualTimerFactory timers;
    static auto idle = std::make_shared<Idle>();
    static ZemUlvoDa::Da* da = [] {
        ZemUlvoDa::DaComponentFactory none;
        ZemUlvoDa::Da::Options o;
        o.watchdog = false;
        auto* d = new ZemUlvoDa::Da(dispatcher, timers, none, o);
        d->communicationHandler = idle;
        d->dataCollector = idle;
        d->pyD = std::make_unique<Idle>();
        d->state = ZemUlvoDa::Init::GetInstance();
        return d;
    }();
    static auto handler = std::make_shared<ZemUlvoDa::CommunicationHandler>(dispatcher, *da);
    zem::test_support::FuzzPmqMessage msg(data, size, 12, false);
    handler->VekClientCallback(msg.get());
    dispatcher.RunPending();
    return 0;
}
