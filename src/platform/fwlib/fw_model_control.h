// The control interface of the firewall-library stand-in (fw_lib.h), for tests and the
// simulated firewall's control socket: the filters the device lists, scripted failures, and
// what the library was asked to program. Any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fwlib {

struct Filter {
    std::string vmUuid;
    std::string name = "tarvex-sfw.0";
    uint32_t vnic = 0;
    bool vifId = true;
    uint64_t bypass = 0;
    uint64_t drop = 0;
};

// What one filter holds for one connection.
struct ConnectionAttr {
    std::string userSid;
    uint64_t processKey = 0;
    bool hasProcess = false;
};

// A connection as the tuple names it.
struct Connection {
    bool ipv6 = false;
    std::string source;
    std::string destination;
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    uint8_t protocol = 0;
    bool operator<(const Connection& o) const;
};

class FwModelControl {
  public:
    // Forgets filters, memberships, attributes and scripts (the library stays initialised).
    static void Reset();
    static void SetFilters(const std::vector<Filter>& filters);
    static void AddFilter(const Filter& filter);
    // Sets the counters of the filters of `vmUuid` with index `vnic`.
    static void SetCounters(const std::string& vmUuid, uint32_t vnic, uint64_t bypass, uint64_t drop);
    // The next call of the named function ("FW_Initialize", "FW_CreateConnectionAttr",
    // "FW_AddAttrUserSID", "FW_AddAttrProcessHash", "FW_SetConnectionAttr",
    // "FW_AddAttrUid2MultiSid", "FW_ReleaseConnectionAttr") returns `status` without effect; for
    // the device, "ioctl20" / "ioctl21" make the next such request fail with `status` in the
    // request's status word, and "open" makes the next open of the device fail with ENOENT.
    // With `times`, that many calls in a row fail so.
    static void FailNext(const std::string& function, uint32_t status, unsigned times = 1);
    // The group SIDs of a user on a VM, programmed on the filter with index `vnic`.
    static std::optional<std::vector<std::string>> Membership(const std::string& vmUuid, uint32_t vnic,
                                                              const std::string& userSid);
    static std::optional<ConnectionAttr> Attr(const std::string& vmUuid, uint32_t vnic, const Connection& c);
    static size_t AttrCount();
    static size_t MembershipCount();
    // How many device requests of each kind were answered; how many descriptors are open.
    static uint64_t Requests(uint32_t request);
    static int OpenDevices();
    static bool Initialised();
    // One line per filter, membership and attribute (the control socket's "dump").
    static std::vector<std::string> Dump();
};

}  // namespace fwlib
