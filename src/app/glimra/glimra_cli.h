// The operator's live-trace commands on the agent's CLI socket: "glimra/session/list" and
// "glimra/session/get <session-id>". Both reach the application only through
// GlimraApp::GetInstance (null: "Not running") and answer once, on the CLI server's thread;
// they take the session table's lock only inside the application.
#pragma once

#include <cstdint>
#include <string>

struct unixctl_conn;

namespace zem::Korvel {

class CliServer;

// Adds the two rows, in their order, after the nearest earlier row of the agent's table that
// the server holds. False when a row could not be added.
bool RegisterGlimraCliCommands(CliServer& server);

// The session id of "glimra/session/get": unsigned, with automatic base ("0x" hexadecimal,
// leading-zero octal, else decimal); text that is not a number reads as 0.
uint64_t GlimraCliSessionId(const char* text);

void GlimraCliSessionList(CliServer& server, unixctl_conn* conn, int argc, const char* argv[],
                          const void* data);
void GlimraCliSessionGet(CliServer& server, unixctl_conn* conn, int argc, const char* argv[],
                         const void* data);

}  // namespace zem::Korvel
