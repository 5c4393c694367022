// Hands the support-bundle client a delivered record with an arbitrary message type, header
// and payload (one of its three requests, or another type name): every input gets an answer or
// is dropped, never a crash, and the worker record stays consistent.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/sbundle/sbundle_codes.h"
#include "app/sbundle/support_bundle_client.h"
#include "app/sbundle/worker_info.h"
#include "framework/logger.h"
#include "vekclient/message/unified_msg.h"

namespace {

using namespace zem::Korvel;

// Provider and client are built on the first call and kept for the whole process, so they carry
// over from input to input. The send hook reports success and discards the answer.
SupportBundleClient& Client() {
    static zem::AsioZemProvider* provider = new zem::AsioZemProvider();
    static SupportBundleClient* client = [] {
        SupportBundleOptions options;
        options.clock = std::make_shared<ManualSbundleClock>();
        options.send = [](pmqClientMessage*) { return 0; };
        return new SupportBundleClient(*provider, zem::CreateKorvelMetricPage(), options);
    }();
    return *client;
}

// The states the record may hold.
const uint32_t kStates[] = {1, 2, 3, 5, 6, 7, 8, 11, 12, 13, 14, 22, 23, 24, 25, 26, 27};

// Only the low two bits count: 0 to 2 name the three requests, and 3 gives a name that is none of
// them.
const char* TypeName(uint8_t choice) {
    switch (choice % 4) {
        case 0:
            return kBundleGenerationRequestType;
        case 1:
            return kBundleStatusRequestType;
        case 2:
            return kBundleCancelRequestType;
        default:
            return "com.tarvex.zem.support_bundle.Other";
    }
}

}  // namespace

// Four control bytes come first: the type choice, the message type, the header form with the
// starting state, and the split point. The rest is cut into head and payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = zem::LOG_LEVEL_OFF;
    if (size < 4) return 0;
    const uint8_t choice = data[0];
    const int32_t messageType = data[1] % 15;
    const bool rawHeader = (data[2] & 1) != 0;
    // The upper seven bits pick the starting state, wrapped to the table's 17 entries. A byte of
    // 43 sets rawHeader and gives 21; 21 % 17 = 4 selects state 6.
    const uint8_t activeState = data[2] >> 1;
    const std::string rest(reinterpret_cast<const char*>(data + 4), size - 4);
    // The + 1 lets the split fall at the very end, so either half may be empty. With 10 bytes left
    // and a control byte of 25, 25 % 11 = 3 puts 3 bytes in head and 7 in payload.
    const size_t split = rest.empty() ? 0 : data[3] % (rest.size() + 1);
    const std::string head = rest.substr(0, split);
    const std::string payload = rest.substr(split);

    // Clears what the previous input left in the shared worker record, so that a failure can be
    // reproduced from its own input.
    ResetWorkerInfoForTest(0);
    {
        // The inner block releases the lock before the message is delivered; the final check takes
        // it again.
        LockWorkerInfo lock;
        // The built message uses the same half of head as its correlation ID, so there the two
        // texts match.
        workerInfo.generateId = head.substr(0, head.size() / 2);
        SetWorkerState(kStates[activeState % (sizeof(kStates) / sizeof(kStates[0]))]);
    }

    if (rawHeader) {
        // A header document of arbitrary elements, its length prefix true to its size.
        std::string doc(4, '\0');
        doc += head;
        const uint32_t len = static_cast<uint32_t>(doc.size());
        // BSON's length prefix is little-endian and counts its own four bytes: a 6-byte head gives
        // 10, stored as 0A 00 00 00.
        for (int i = 0; i < 4; ++i) doc[i] = static_cast<char>(len >> (8 * i));
        // Fields not set below stay zero or null. The message borrows its pointers from doc and
        // payload, which must outlive the OnMessage call.
        pmqClientMessage msg{};
        msg.messageType = messageType;
        msg.amqpHeader = doc.data();
        msg.amqpPayload = const_cast<char*>(payload.data());
        msg.amqpPayloadLen = payload.size();
        Client().OnMessage(&msg);
    } else {
        zem::InboundPmqMessage inbound;
        zem::InboundPmqMessage::Fields f;
        f.appType = kSupportBundleAppType;
        f.typeName = TypeName(choice);
        f.oneWay = (choice & 4) != 0;
        f.correlationId = head.substr(0, head.size() / 2);
        f.replyTo = head.substr(head.size() / 2);
        f.messageType = messageType;
        f.payload = payload;
        // When Build refuses the fields nothing is delivered, but the state check below still
        // runs.
        if (inbound.Build(f)) Client().OnMessage(&inbound.message());
    }
    // Whatever the message did, the record must end in one of the listed states. A new worker
    // state has to be added to kStates, or reaching it traps here.
    LockWorkerInfo lock;
    bool known = false;
    for (uint32_t state : kStates) known = known || workerInfo.state == state;
    if (!known) __builtin_trap();
    return 0;
}
