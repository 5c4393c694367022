// The model behind the guest-introspection stand-in, and its control interface for tests and
// the guest simulator: VMs power on and off, raise network, system and timer events, and the
// multiplexer connects and reports. Each Raise queues one event for the VM's worker; nothing is
// delivered before OVSecEnableCallbacks. Any thread may call the control; WaitIdle blocks until
// every queued event has been delivered. Calls that fail are scripted with FailNext.
#pragma once

#include <cstdint>
#include <string>

namespace ovsec {

class Model {
  public:
    static Model& Instance();

    // A VM powers on (its record pointer starts null; a VM that is on powers on again with a
    // new handle) / off. False when the library is not initialised, or (PowerOff, Network,
    // System, Timer) the VM is not on; events beyond "OVSecMaxEventsVM" queued are dropped.
    bool PowerOn(const std::string& vmId);
    bool PowerOff(const std::string& vmId);
    bool Network(const std::string& vmId, uint32_t eventClass);
    bool System(const std::string& vmId, uint32_t eventType);
    bool Timer(const std::string& vmId);
    void Mux(uint32_t event);
    void Error(uint32_t status);

    // The next call of the named function ("OVSecLibInit", "OVSecRegisterVMEventHandler", ...)
    // returns `status` without effect.
    void FailNext(const std::string& function, uint32_t status);

    // Blocks until nothing is queued or running, or `timeoutMs` passed; true when idle.
    bool WaitIdle(int timeoutMs);

    // Counters for tests.
    uint64_t Delivered() const;
    uint64_t Dropped() const;
    bool Initialised() const;
    bool Enabled() const;
    std::string Port() const;
    int WorkerThreads() const;
};

}  // namespace ovsec
