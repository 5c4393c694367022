// The application table: one row per application that the bring-up creates, starts and waits
// for and the take-down stops. A row says when its object is created, when it is started and
// stopped (slot and order), under which switch and node condition, and which lines and thread
// name go with each step; its hooks do the work. Adding an application is adding its row.
// The table is built once and only read afterwards; the hooks run on the start-up thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "framework/startup/agent_context.h"

namespace zem {

// Points of the bring-up at which rows are created or started, in bring-up order.
enum class UpSlot {
    kConstruct,   // with the other application objects, after the profile service
    kHostSwitch,  // after the daemon-health server
    kEngine,      // next: the helper-script client and the context engine
    kDiscovery,   // next: the discovery agent's holder
    kHostApps,    // the node-local applications (full-host mode)
    kRelay,       // the helper-script link and the IP-reputation relay
    kLate,        // support bundle and alarms provider, before the profile service starts
};

// Points of the take-down at which rows are stopped, in take-down order.
enum class DownSlot {
    kFirst,       // after the messaging client, before the profile service
    kHostApps,    // after the profile service (full-host mode)
    kHelper,      // the helper-script client
    kEngine,      // the context engine
    kRelay,       // the IP-reputation relay
    kHostAgents,  // host-switch agent and discovery agent, before the adapter (full-host mode)
};

// A row's work. `create` is null while the application is not part of the build: then nothing
// of the row runs but its switch-carrying take-down line.
struct AppHooks {
    std::function<std::shared_ptr<void>(AgentContext&)> create;
    std::function<void(AgentContext&, void*)> start;
    // Returns when what it waits for is there, when it can no longer come (switched off or
    // failed), or when context.stop is requested; never on a time-out of its own.
    std::function<void(AgentContext&, void*)> wait;
    std::function<void(AgentContext&, void*)> stop;
    // Runs after the "korvel" work group has stopped, for a row that was stopped; may be null.
    std::function<void(AgentContext&, void*)> afterWorkGroups;
};

struct AppRow {
    const char* name;
    // Started, waited for and stopped only in full-host mode (created on every node).
    bool fullHostOnly;
    // The application's switch; null when it has none (always on).
    void (*getSwitch)(bool*);

    UpSlot create;
    const char* createLine;  // logged at level 4 before creating; may be null
    UpSlot start;
    int startOrder;          // order among the rows of its start slot
    const char* startLine;   // logged at level 4 before starting; may be null
    const char* threadName;  // the start-up thread's name while it starts; may be null
    const char* waitLine;    // logged at level 4 before its wait; null: no wait
    DownSlot stop;
    int stopOrder;  // order among the rows of its stop slot
    // Logged after the stop. With "%s" it carries "enabled" or "disabled" after the switch
    // and is logged whether or not the application ran; without, only after a stop call.
    const char* stopLine;

    AppHooks hooks;

    bool Built() const { return static_cast<bool>(hooks.create); }
    bool SwitchOn() const;
};

// Every row, in creation order within each create slot.
const std::vector<AppRow>& AppTable();

}  // namespace zem
