// Checks the arguments of "simulate-snic-failover" before they reach the SmartNIC manager.
// The manager pastes them, unquoted, into a helper command of the form
// "ApplyDPUFailoverOnDvs(dvs|newActive|reason|opId)", so a '|' or a parenthesis in any of them
// would change what the helper parses. The operator command's arguments must beyond that have
// the shape of what they name:
//   1 <dvs-id>            a switch id: hex digits, blanks and '-', 1 to 64 characters
//                         ("50 0e 2a 1b 3c 4d 5e 6f-70 81 92 a3 b4 c5 d6 e7", or a uuid);
//   2 <failedSN-uuid>     a SmartNIC uuid, 8-4-4-4-12 hex digits;
//   3 <newActiveSn-uuid>  the same;
//   4 <reason>            letters, digits, blanks, '_', '.' and '-', 1 to 64 characters.
// Pure functions; any thread.
#pragma once

#include <string>

namespace zem::Korvel {

// The characters that no failover argument may hold.
inline constexpr const char* kFailoverForbiddenChars = "|()";

// The command's usage text (its row's).
inline constexpr const char* kFailoverUsage = "<dvs-id> <failedSN-uuid> <newActiveSn-uuid> <reason>";

// The empty text when no argument of argv[1] .. argv[argc - 1] holds a forbidden character;
// otherwise the error for the first one, naming its position and the character, for example
// "simulate-snic-failover: argument 2 contains '|', which is not allowed". The SmartNIC manager
// applies it to every failover request (the host daemon's too).
std::string FailoverArgumentError(int argc, const char* const argv[]);

// The operator command's full check of its four arguments argv[1] .. argv[4] (argc must be 5):
// FailoverArgumentError first, then the first argument without its shape (above), with the
// usage text, for example "simulate-snic-failover: argument 2 is not a SmartNIC uuid; usage:
// simulate-snic-failover <dvs-id> ...". Empty when all four are acceptable.
std::string SimulateFailoverArgumentError(int argc, const char* const argv[]);

}  // namespace zem::Korvel
