#include "app/ctxteng/aggregator/kiral_cli.h"

#include "app/ctxteng/aggregator/kiral.h"
#include "framework/cli/cli_command.h"
#include "framework/cli/cli_json.h"
#include "framework/cli/cli_server.h"
#include "framework/logger.h"
#include "openvswitch/json.h"

namespace Ctxt::KiralClient {

namespace {

using zem::Korvel::CliRegistration;
using zem::Korvel::CliServer;

void HandleStatus(CliServer& server, unixctl_conn* conn, int, const char*[], const void*) {
    server.Reply(conn, GuestContextStatus(Kiral::GetInstance()));
}

void HandlePublish(CliServer& server, unixctl_conn* conn, int, const char*[], const void*) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, "ctxteng").put("CliServer: Publishing the guest context");
    bool ok = true;
    const std::string reply = PublishGuestContext(Kiral::GetInstance(), &ok);
    if (ok) {
        server.Reply(conn, reply);
    } else {
        server.ReplyError(conn, reply);
    }
}

constexpr zem::Korvel::CliCommand kRows[] = {
    {"get/guestContextStatus", "", 0, 0, CliRegistration::kAlways, HandleStatus, nullptr},
    {"publish/guestContext", "", 0, 0, CliRegistration::kAlways, HandlePublish, nullptr},
};

}  // namespace

std::string PublishGuestContext(Kiral& kiral, bool* ok) {
    *ok = true;
    switch (kiral.PublishNow()) {
        case Kiral::PublishResult::kPublished:
            return "Status OK";
        case Kiral::PublishResult::kCollectionOff:
            return "Guest-context collection is disabled, nothing published";
        case Kiral::PublishResult::kNoProducer:
            return "Kafka client not configured yet, nothing published";
        case Kiral::PublishResult::kFailed:
            break;
    }
    *ok = false;
    return "Publishing the guest context failed";
}

std::string GuestContextStatus(const Kiral& kiral) {
    struct json* object = json_object_create();
    json_object_put(object, "collection", json_boolean_create(kiral.CollectionEnabled()));
    json_object_put(object, "interval_ms", json_integer_create(kiral.CollectionInterval()));
    json_object_put(object, "producer", json_boolean_create(kiral.HasProducer()));
    json_object_put(object, "vm_queue", json_integer_create(kiral.VmQueueSize()));
    json_object_put(object, "conn_queue", json_integer_create(kiral.ConnQueueSize()));
    json_object_put(object, "user_queue", json_integer_create(kiral.UserQueueSize()));
    json_object_put(object, "messages_sent", json_integer_create(kiral.Stats().contextMsgsSent.load()));
    json_object_put(object, "messages_dropped", json_integer_create(kiral.Stats().contextMsgsDropped.load()));
    return zem::Korvel::TakeJsonText(object);
}

bool RegisterKiralCliCommands(CliServer& server, const char* after) {
    if (after == nullptr) return server.AddCommandsAfterNearest(kRows, {});
    const char* const earlier[] = {after};
    return server.AddCommandsAfterNearest(kRows, earlier);
}

}  // namespace Ctxt::KiralClient
