// The agent's bring-up and take-down: the fixed order in which the framework objects and the
// applications (the rows of app_table.h) are created, started, waited for and stopped. Both run
// once, on the start-up thread, around the provider's main loop.
#pragma once

#include "framework/startup/agent_context.h"

namespace zem {

enum class BringUpResult {
    kContinue,             // go on to the main loop
    kShutdownPipeFailure,  // the shutdown pipe could not be opened; the agent ends with -1
    kSampleClientRun,      // the sample client ran instead of the agent; the agent ends with 0
};

// Creates and starts everything, in order, into `context`. Start-up waits end early when
// context.stop is requested; the bring-up then still completes (every later step is quick),
// so that the take-down finds what it expects. Objects created before an early result stay
// in `context` for DestroyAgentObjects. Exceptions from a component pass to the caller.
BringUpResult BringUp(AgentContext& context);

// Stops everything the bring-up started, in the take-down order, each step with its line.
// Call once, after the main loop has returned, and only after BringUp gave kContinue.
void TakeDown(AgentContext& context);

}  // namespace zem
