// Checks the arguments of "simulate-snic-failover" before they reach the SmartNIC manager.
// The manager pastes them, unquoted, into a helper command of the form
// "ApplyDPUFailoverOnDvs(dvs|newActive|reason|opId)", so a '|' or a parenthesis in any of them
// would change what the helper parses. Pure function; any thread.
#pragma once

#include <string>

namespace zem::Korvel {

// The characters that no failover argument may hold.
inline constexpr const char* kFailoverForbiddenChars = "|()";

// The empty text when argv[1] .. argv[argc - 1] are all acceptable; otherwise the error reply
// for the first offending argument, naming its position and the character, for example
// "simulate-snic-failover: argument 2 contains '|', which is not allowed".
std::string FailoverArgumentError(int argc, const char* const argv[]);

}  // namespace zem::Korvel
