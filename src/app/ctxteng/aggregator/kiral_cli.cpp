#include "app/ctxteng/aggregator/kiral_cli.h"

#include "app/ctxteng/aggregator/kiral.h"
#include "framework/cli/cli_command.h"
#include "framework/cli/cli_server.h"
#include "framework/logger.h"

namespace Ctxt::KiralClient {

namespace {

using zem::Korvel::CliRegistration;
using zem::Korvel::CliServer;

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

constexpr zem::Korvel::CliCommand kPublish = {"publish/guestContext", "",     0, 0, CliRegistration::kAlways,
                                              HandlePublish,          nullptr};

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

bool RegisterKiralCliCommands(CliServer& server, const char* after) {
    return server.AddCommand(kPublish, after);
}

}  // namespace Ctxt::KiralClient
