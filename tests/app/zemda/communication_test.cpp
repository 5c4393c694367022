// What the discovery agent's messaging channel makes of delivered messages: the message types
// and type names that carry a discovery message, the commands it expects and refuses, payloads
// that do not parse, and messages that arrive while the agent stops. The messages are handed in
// as the messaging client's delivery thread hands them; the machine sits in Init, so the events
// that reach it show as its "Unexpected Event" lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/zemda/communication_handler.h"
#include "app/zemda/da.h"
#include "app/zemda/da_state.h"
#include "platform/runtime/manual_dispatcher.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/message/legacy_bson.h"

namespace ZemUlvoDa {
namespace {

struct Case {
    const char* name;
    int type;
    const char* typeId;  // null: no type id in the header
    const char* correlationId;
    int messageType;  // of the OxaMsg payload; -1: garbage payload; -2: no payload
    int command;      // -1: not set
    const char* line;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Channel : public ::testing::TestWithParam<Case> {};

// Builds the client's message by hand: a BSON header, a protobuf payload and a C struct that
// points into both. VekClientCallback takes it in, RunPending runs what the callback queued, and
// the outcome is read from the log.
TEST_P(Channel, DeliveredMessage) {
    const Case& c = GetParam();
    zem::test_support::SyslogCapture syslog;
    zem::Logger::logLevel = zem::LOG_LEVEL_DEBUG;
    zem::ManualDispatcher dispatcher;
    zem::ManualTimerFactory timers;
    Da::Options options;
    options.watchdog = false;
    Da da(dispatcher, timers, DaComponentFactory{}, options);
    // Start is not called here, so the state is set by hand.
    da.state = Init::GetInstance();
    auto handler = std::make_shared<CommunicationHandler>(dispatcher, da);

    zem::bsonlegacy::bson header{};
    zem::bsonlegacy::bson_init(&header);
    if (c.typeId) zem::bsonlegacy::bson_append_string(&header, "__TypeId__", c.typeId);
    if (c.correlationId) zem::bsonlegacy::bson_append_string(&header, "amqp_correlationId", c.correlationId);
    zem::bsonlegacy::bson_finish(&header);
    std::string payload;
    // Each of these bytes has the varint continuation bit set, so the first protobuf tag does not
    // end within the payload and parsing fails.
    if (c.messageType == -1) {
        payload = "\xff\xff\xff";
    } else if (c.messageType >= 0) {
        tarvex::zem::oxa::OxaMsg msg;
        msg.set_message_type(static_cast<tarvex::zem::oxa::MessageType>(c.messageType));
        if (c.command >= 0) {
            // A value the enumeration does not know travels as an unknown field.
            if (tarvex::zem::oxa::OxaCommand_IsValid(c.command)) {
                msg.set_command(static_cast<tarvex::zem::oxa::OxaCommand>(c.command));
            }
        }
        payload = msg.SerializeAsString();
        // 0x10 is the protobuf tag of field 2 with a varint value (2 << 3 | 0). Command 7 thus
        // adds the bytes 0x10 0x07. One byte holds values up to 127; a larger command would need a
        // longer varint.
        if (c.command >= 0 && !tarvex::zem::oxa::OxaCommand_IsValid(c.command)) {
            payload.push_back(0x10);
            payload.push_back(static_cast<char>(c.command));
        }
    }
    pmqClientMessage msg{};
    msg.messageType = c.type;
    msg.amqpHeader = const_cast<char*>(zem::bsonlegacy::bson_data(&header));
    // With messageType -2 the payload stays empty and goes in as a null pointer with length 0.
    msg.amqpPayload = payload.empty() ? nullptr : payload.data();
    msg.amqpPayloadLen = payload.size();
    handler->VekClientCallback(&msg);
    // Destroyed before the queued work runs, so whatever the handler needs from the header has to
    // be copied out during the callback.
    zem::bsonlegacy::bson_destroy(&header);
    dispatcher.RunPending();
    EXPECT_FALSE(syslog.MessagesContaining(c.line).empty()) << c.line;
    EXPECT_EQ(da.StateName(), "Init");
}

constexpr const char* kOxa = "com.tarvex.zem.oxa.OxaMsg";
constexpr const char* kOxaMessage = "com.tarvex.zem.oxa.OxaMessage";
constexpr const char* kCorr = "6f1c2a9e-0000-4000-8000-0000000000c1";

// For the parsed payloads of message type 2 the command decides: 1 becomes SyncInit, 2 is checked
// as an ACK, and 3, 4 and 7 are refused. This channel has sent nothing, so the ACK's correlation
// id matches no message and the out-of-order line follows. The row with the other type id carries
// a valid SyncInit payload, yet the message is just logged because of its header.
const Case kCases[] = {
    {"SyncInitAsPayload", 3, kOxa, kCorr, 2, 1, "Unexpected Event: SyncInit in state: Init"},
    {"SyncInitAsRpcRequest", 8, kOxaMessage, kCorr, 2, 1, "Unexpected Event: SyncInit in state: Init"},
    {"SyncInitAsRpcResponse", 9, kOxa, kCorr, 2, 1, "Unexpected Event: SyncInit in state: Init"},
    {"AckOfAnotherMessage", 9, kOxa, kCorr, 2, 2,
     "Received ACK out of order from MP. Correlation Id received"},
    {"HeartbeatRefused", 3, kOxa, kCorr, 2, 3, "Communication Handler received HEARTBEAT. Should not ever"},
    {"SyncInitReqRefused", 3, kOxa, kCorr, 2, 4, "Communication Handler received SYNC_INIT_REQ. Should not"},
    {"CommandSevenIsInvalid", 3, kOxa, kCorr, 2, 7, "Communication Handler received OXA_INVALID. Should not"},
    {"UpdatesFromTheManagerRefused", 3, kOxa, kCorr, 1, -1,
     "Communication Handler received UPDATES. Should not"},
    {"GarbagePayload", 3, kOxa, kCorr, -1, -1, "Failed to parse OxaMsg"},
    {"OtherTypeIdCarriesNoPayload", 3, "com.tarvex.zem.other.Msg", kCorr, 2, 1,
     "Received 3 message. TypeId com.tarvex.zem.other.Msg"},
    {"RegistrationAckWithoutAClient", 2, nullptr, nullptr, -2, -1, "Connection to VEK was closed"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Channel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // Makes a single row selectable, for example
                             // Cases/Channel.DeliveredMessage/GarbagePayload with --gtest_filter.
                             return std::string(info.param.name);
                         });

TEST(ChannelStopping, MessagesWhileTheAgentStopsAreDropped) {
    zem::test_support::SyslogCapture syslog;
    zem::ManualDispatcher dispatcher;
    zem::ManualTimerFactory timers;
    Da::Options options;
    options.watchdog = false;
    Da da(dispatcher, timers, DaComponentFactory{}, options);
    da.state = Init::GetInstance();
    auto handler = std::make_shared<CommunicationHandler>(dispatcher, da);
    pmqClientMessage msg{};
    msg.messageType = 2;
    handler->VekClientCallback(&msg);
    // Set between the delivery and the queued work, so the test shows that the flag is looked at
    // when the work runs, not just in the callback.
    da.stopping = true;
    dispatcher.RunPending();
    EXPECT_EQ(syslog.MessagesContaining("DA Stopping, ignoring message received from VEK client").size(), 1u);

    handler->VekClientCallback(&msg);
    // The second message is already queued when the handler goes away; the queued work has to
    // notice that and must not touch the handler.
    handler.reset();
    // Cleared so that the line about stopping cannot take the place of the one about the destroyed
    // handler.
    da.stopping = false;
    dispatcher.RunPending();
    EXPECT_EQ(
        syslog.MessagesContaining("Rcvd message from VEK Client on destroyed Communication Handler").size(),
        1u);
}

}  // namespace
}  // namespace ZemUlvoDa
