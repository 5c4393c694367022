// The operator's packet-capture commands on the agent's CLI socket: "packet-capture/status",
// "query", "list", "get", "start" and "stop". Each handler reaches the application only through
// PktCapApp::Instance (null: "Not running") and answers once. Handlers run on the CLI server's
// thread and take the session mutex only inside the application's session operations.
#pragma once

#include <string>

#include "proto/packetcapture.pb.h"

struct unixctl_conn;

namespace zem::Korvel {

class CliServer;

// Adds the six rows, in their order, after the nearest earlier row of the agent's table that
// the server holds. False when a row could not be added.
bool RegisterPktcapCliCommands(CliServer& server);

// The session object {"ID": id, <kind name>: cap_value}, compact.
std::string PktcapCliSessionJson(const std::string& sessionId,
                                 const tarvex::zem::packetcapture::PktCapRequestMsg& request);

// The handlers (the CLI handler form).
void PktcapCliStatus(CliServer& server, unixctl_conn* conn, int argc, const char* argv[], const void* data);
void PktcapCliQuery(CliServer& server, unixctl_conn* conn, int argc, const char* argv[], const void* data);
void PktcapCliList(CliServer& server, unixctl_conn* conn, int argc, const char* argv[], const void* data);
void PktcapCliGet(CliServer& server, unixctl_conn* conn, int argc, const char* argv[], const void* data);
void PktcapCliStart(CliServer& server, unixctl_conn* conn, int argc, const char* argv[], const void* data);
void PktcapCliStop(CliServer& server, unixctl_conn* conn, int argc, const char* argv[], const void* data);

}  // namespace zem::Korvel
