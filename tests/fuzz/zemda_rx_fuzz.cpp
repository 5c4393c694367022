// Delivers arbitrary messages to the discovery agent's messaging channel as the messaging
// client would (VekClientCallback on its thread, HandleRxMsg on the dispatcher): the input's
// first byte picks the message type, the next two the header's length; header and payload are
// the rest. Nothing may crash; events reach a machine whose components do nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "app/zemda/communication_handler.h"
#include "app/zemda/da.h"
#include "app/zemda/da_state.h"
#include "framework/logger.h"
#include "platform/runtime/manual_dispatcher.h"
#include "platform/runtime/manual_timer_factory.h"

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
    pmqClientMessage msg{};
    msg.messageType = data[0] % 12;
    const size_t headerLen = std::min<size_t>((static_cast<size_t>(data[1]) << 8 | data[2]), size - 3);
    std::vector<char> header(data + 3, data + 3 + headerLen);
    std::vector<char> payload(data + 3 + headerLen, data + size);
    // The client hands on finished documents whose length word is their size.
    if (header.size() < 5) header.resize(5, 0);
    const uint32_t len = static_cast<uint32_t>(header.size());
    std::memcpy(header.data(), &len, 4);
    msg.amqpHeader = header.data();
    msg.amqpPayload = payload.empty() ? nullptr : payload.data();
    msg.amqpPayloadLen = payload.size();
    handler->VekClientCallback(&msg);
    dispatcher.RunPending();
    return 0;
}
