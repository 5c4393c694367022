// The agent's run: platform detection, configuration, provider, bring-up, main loop, take-down.
#pragma once

namespace zem {

// Runs the agent on the calling (main) thread until SIGTERM or SIGINT. Returns 0 after an
// orderly stop, -1 when the platform information, the configuration file, the shutdown pipe
// or sample-client mode fails at start (each with a text on standard output). A signal at any
// point after the call has begun stops the agent in order: start-up waits end, the main loop
// returns at once and the take-down runs. Exceptions from the components pass to the caller.
// `argc` and `argv` are handed on to the sample client. Call once per process.
int RunAgent(int argc, char** argv);

}  // namespace zem
