// The model behind the guest-introspection stand-in, and its control interface for tests and
// the guest simulator: VMs power on and off, raise network, system and timer events, and the
// multiplexer connects and reports. Each Raise queues one event for the VM's worker; nothing is
// delivered before OVSecEnableCallbacks. Any thread may call the control; WaitIdle blocks until
// every queued event has been delivered. Calls that fail are scripted with FailNext.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ovsec {

// A logon session of a guest.
struct Session {
    uint32_t id = 0;
    uint32_t state = 0;  // 0 active
    std::string userName;
    std::string domainName;
    std::string sid;  // Windows; Linux guests give the uid here in decimal
    std::vector<std::string> groupSids;
    std::vector<uint32_t> groupIds;
};

// What a VM's guest tells about itself; set before (or while) the VM is on.
//
// The VM id query answers the hex digits of `biosUuid` as its 16 id bytes and the configuration
// path. With a `kqUuid` the stand-in writes the VM's configuration file itself (a line
// "kq.uuid = \"<kqUuid>\"") under its datastore directory ("$ZEM_OVSEC_DATASTORE", else a
// directory of its own in the temporary directory) at `configPath` and answers that file's
// path; without one it answers `configPath` as given (a file the caller wrote, or none).
struct Guest {
    std::string biosUuid;
    std::string configPath;
    std::string kqUuid;  // as the configuration file writes it
    uint32_t osFamily = 1;
    bool rdsh = false;
    // The OS query (OVSEC_SYSTEM_INFO_OS). Windows: versions, service pack, product type (1
    // workstation, 2 domain controller, 3 server); Linux: up to eight texts in the record's
    // order (LSB version, distribution id, description, release, codename, kernel release,
    // kernel version, operating system). `osInfoStatus` 24: the agent is too old for it.
    uint32_t majorVersion = 10;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 19045;
    std::string servicePack;
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint8_t productType = 1;
    std::vector<std::string> linuxTexts;
    uint32_t osInfoStatus = 0;
    // The host-type query (OVSEC_SYSTEM_INFO_OS_EX) answers `rdsh` as key 1; false: it fails
    // with OVSEC_ERROR_NOT_SUPPORTED.
    bool hostTypeKnown = true;
    // The introspection query (OVSEC_SYSTEM_INFO_INTROSPECTION). Windows: driver, network
    // driver, tools and UMC versions; Linux: `agentStatus`, then the thin agent's and the
    // network driver's versions. `giAnswers`: statuses of the next queries, in order (259 while
    // the agent is not ready), consumed one per query; then it answers the versions.
    std::vector<std::string> giTexts;
    uint32_t agentStatus = 0;
    std::vector<uint32_t> giAnswers;
    std::vector<Session> sessions;
    std::map<std::string, std::pair<std::string, std::string>> users;  // SID or uid -> name, domain
    uint64_t eventsMask = 0;                                           // set by the library's caller
    uint64_t eventsMaskPushes = 0;
};

// One connection (network event). Protocol 0 TCP, 1 UDP, 2 ICMP; family 0 IPv4, 1 IPv6.
struct Connection {
    uint32_t protocol = 0;
    uint32_t family = 0;
    std::string source = "10.0.0.1";
    uint16_t sourcePort = 40000;
    std::string destination = "10.0.0.2";
    uint16_t destinationPort = 80;
    std::string sid;
    uint32_t uid = 0;
    uint64_t pid = 100;
    uint64_t creationTime = 1;
    std::string processName = "app.exe";
    std::string cmdline = "app.exe";
    std::string hash;  // raw digest bytes; empty: no hash
    std::vector<std::string> groupSids;
    std::vector<uint32_t> groupIds;
};

// One logon or logoff (system event). Client family 65535: no client address.
struct SessionEvent {
    std::string userName;
    std::string domainName;
    std::string sid;  // empty: none
    int32_t uid = -1;
    uint32_t sessionId = 1;
    uint32_t clientFamily = 65535;
    std::string clientIp;
};

class Model {
  public:
    static Model& Instance();

    // A VM powers on (its record pointer starts null; a VM that is on powers on again with a
    // new handle) / off. False when the library is not initialised, or (PowerOff, Network,
    // System, Timer) the VM is not on; events beyond "OVSecMaxEventsVM" queued are dropped.
    bool PowerOn(const std::string& vmId);
    bool PowerOff(const std::string& vmId);
    bool Network(const std::string& vmId, uint32_t eventClass, const Connection& connection = Connection());
    bool System(const std::string& vmId, uint32_t eventType, const SessionEvent& session = SessionEvent());
    bool Timer(const std::string& vmId);
    void Mux(uint32_t event);
    // Mux events 3 and 4 report this solution id.
    void SetSolutionId(const std::string& id);
    // The guest data of a VM (kept across power cycles), and one of its sessions (added or
    // replaced by id).
    void SetGuest(const std::string& vmId, const Guest& guest);
    void SetSession(const std::string& vmId, const Session& session);
    // A user the guest can tell about (SID or uid in decimal as key).
    void AddUser(const std::string& vmId, const std::string& key, const std::string& name,
                 const std::string& domain);
    void Error(uint32_t status);

    // The next call of the named function ("OVSecLibInit", "OVSecRegisterVMEventHandler", ...)
    // returns `status` without effect.
    void FailNext(const std::string& function, uint32_t status);

    // Blocks until nothing is queued or running, or `timeoutMs` passed; true when idle.
    bool WaitIdle(int timeoutMs);

    // A misbehaving guest: while `on`, every counted text, group list and session list it returns
    // claims the largest length its counter holds (the bytes stay within the record).
    void SetOversizedLengths(bool on);

    // Counters for tests.
    uint64_t Delivered() const;
    uint64_t Dropped() const;
    bool Initialised() const;
    bool Enabled() const;
    std::string Port() const;
    int WorkerThreads() const;
    // The loopback port the guest simulator reaches (the bound one when "OVSecPort" was 0);
    // 0 when not listening.
    int ListenPort() const;
    // The events mask last configured for a VM (0 when never).
    uint64_t EventsMask(const std::string& vmId) const;
    // How many times a VM's events mask was configured.
    uint64_t EventsMaskPushes(const std::string& vmId) const;
    // The multiplexer side: every configuration OVSecConfigureMux took, serialised, oldest first;
    // the next `times` pushes answer `status` instead; the health report OVSecGetHealthStatus
    // returns. ResetMux forgets all three.
    std::vector<std::string> MuxConfigs() const;
    void ScriptMuxStatus(uint32_t status, int times);
    // The results of the next OVSecConfigureMux calls, in order, replacing any script (0: taken);
    // then every push is taken again. MuxCalls counts every call, taken or not.
    void ScriptMux(const std::vector<uint32_t>& statuses);
    uint64_t MuxCalls() const;
    void SetHealthReport(const std::string& xml);
    void ResetMux();
    // Applies one command line of the guest simulator's protocol (ovsec_listener.h); the
    // answer is "ok", a value, or "err <reason>".
    std::string Command(const std::string& line);
};

}  // namespace ovsec
