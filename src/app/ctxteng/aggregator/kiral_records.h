// The guest-context aggregator's records: the queued VM event, and the per-VM aggregate that the
// aggregator thread builds from the queued events between two publications (service events,
// user events, and one entry per distinct guest process and user). Plain values: the intake
// builds a VmEvent on its own thread and hands it over through a queue; everything else lives
// on the aggregator's pass only.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/ctxteng/vm_data.h"

namespace Ctxt::KiralClient {

// VM event types.
constexpr uint32_t kVmPowerOn = 1;
constexpr uint32_t kVmPowerOff = 2;
constexpr uint32_t kVmGiInfo = 3;

struct VmEvent {
    std::string kqUuid;
    std::string biosUuid;  // 8-4-4-4-12 form; empty when the VM's could not be normalised
    std::string vmPath;
    GuestInfo guestInfo;
    uint64_t timestamp = 0;  // ms since the epoch, when queued
    uint32_t eventType = 0;
};

// A listen start (1) or stop (2) of a guest process.
struct ServiceEvent {
    uint32_t eventType = 0;
    std::string address;
    uint32_t port = 0;
    std::string processMapKey;
    uint64_t timestamp = 0;
};

// A logon (1), logoff (2), connect (3) or disconnect (4) of a guest user.
struct UserEvent {
    uint32_t eventType = 0;
    uint32_t sessionId = 0;
    uint64_t timestamp = 0;
    std::string clientIp;
    std::string userMapKey;
};

struct ProcessInfo {
    uint64_t processDfwKey = 0;
    uint64_t pid = 0;
    uint64_t creationTime = 0;
    std::string processHash;
    std::string name;
    std::string cmdline;
    std::string userId;
    uint32_t uid = 0;
    std::string userDfwKey;
};

struct UserInfo {
    std::string dfwKey;
    std::string userId;
    uint32_t uid = 0;
    std::string name;
    std::string domain;
    uint32_t groupCount = 0;
    uint64_t groupHash = 0;
};

// One VM's aggregate since the last publication. Events keep their arrival order; processes
// and users are de-duplicated by key.
struct VmInfo {
    std::list<std::shared_ptr<VmEvent>> vmEvents;
    std::list<std::shared_ptr<ServiceEvent>> serviceEvents;
    std::list<std::shared_ptr<UserEvent>> userEvents;
    std::unordered_map<std::string, std::shared_ptr<ProcessInfo>> processes;
    std::unordered_map<std::string, std::shared_ptr<UserInfo>> users;
};

// The collection settings of the aggregator's host configuration.
struct KiralCollectionConfig {
    bool enabled = false;
    uint32_t collectionInterval = 300000;  // ms
    std::vector<std::string> processNames;
    std::vector<std::string> processHashes;
    std::vector<std::string> filterUsers;
    std::vector<std::string> filterUserIds;
};

// The aggregator's counters; never reset. The intake raises vmEvents, connEvents and
// systemEvents on the library's threads; the producer's delivery reports the three of the
// context messages sent and dropped; the aggregator's pass the others.
struct KiralStats {
    std::atomic<uint32_t> vmEvents{0};
    std::atomic<uint64_t> connEvents{0};
    std::atomic<uint32_t> systemEvents{0};
    std::atomic<uint32_t> vmPowerOnEvents{0};
    std::atomic<uint32_t> vmPowerOffEvents{0};
    std::atomic<uint32_t> serviceEvents{0};
    std::atomic<uint32_t> serviceListenStartEvents{0};
    std::atomic<uint32_t> serviceListenStopEvents{0};
    std::atomic<uint32_t> userEvents{0};
    std::atomic<uint32_t> userlogonEvents{0};
    std::atomic<uint32_t> userLogoffEvents{0};
    std::atomic<uint32_t> userConnectEvents{0};
    std::atomic<uint32_t> userDisconnectEvents{0};
    std::atomic<uint32_t> vms{0};
    std::atomic<uint32_t> processes{0};
    std::atomic<uint32_t> users{0};
    std::atomic<uint32_t> contextMsgsSent{0};     // delivered (counted at the delivery report)
    std::atomic<uint32_t> contextMsgsDropped{0};  // refused by the kafka client, or undelivered
    std::atomic<uint64_t> contextMsgBytesSent{0};
    std::atomic<uint32_t> metricsMsgsSent{0};
    std::atomic<uint64_t> metricsMsgBytesSent{0};
};

}  // namespace Ctxt::KiralClient
