// ZemUlvoDa::SyncDataParser: turns the discovery helper's answers into inventory messages. The
// line grammar is InventoryLineParser's; this class converts each parsed object: the host with
// its NICs (read from three host tools), DPUs and capability files, the VMs with their NICs. It
// keeps the last host message (the baseline of update comparison) and the VIF cache that keeps
// the VIF records of the local database in step with the VM NICs.
//
// Threads: one caller at a time (the Da's dispatcher thread). Host tools run synchronously,
// each bounded by a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/zemda/inventory_line_parser.h"
#include "app/zemda/tarndb_writers.h"
#include "proto/oxa.pb.h"
#include "proto/tarndb.pb.h"

namespace ZemUlvoDa {

struct VifCacheEntry {
    std::string vifId;
    uint64_t mac = 0;
};

class SyncDataParser {
  public:
    struct shellCommand {
        std::string command;
        std::string purpose;
    };

    static constexpr const char* kCapabilityDir = "/etc/tarvex/networking/capability/";
    // Longest a host tool may run before it is killed and counts as failed.
    static constexpr std::chrono::seconds kCommandTimeout{30};
    static constexpr size_t kMaxArgs = 6;
    // Most of a host tool's output that is kept (a NIC listing is a few kilobytes); the tool runs
    // on past it and the rest is dropped with one WARNING.
    static constexpr size_t kMaxCommandOutputBytes = 4 * 1024 * 1024;

    struct Options {
        shellCommand virtualNics{"/bin/ulvocfg-braknic -l", "get host virtual interfaces information"};
        shellCommand physicalNics{"/sbin/pramcli network nic list",
                                  "get host physical interfaces information"};
        shellCommand fascNics{"/bin/ulvocfg-nics -e", "get host dpdk physical interfaces information"};
        std::string capabilityDir = kCapabilityDir;
        std::chrono::milliseconds commandTimeout = kCommandTimeout;
    };

    SyncDataParser();
    explicit SyncDataParser(Options options);

    void ParseFullSyncData(const std::list<std::string>& lines, tarvex::zem::oxa::OxaMsg& msg);
    void ParseUpdateSyncData(const std::list<std::string>& lines,
                             std::list<tarvex::zem::oxa::DcMsg>& updates);
    std::list<tarvex::zem::oxa::DcMsg> GetDcMessages(const ParsedInventoryObject& object, bool fullSync);

    // ---- Host.
    void AddHostVirtualNics(tarvex::zem::oxa::HostMsg& msg, const UlvoHost& host);
    void AddHostPhysicalNics(tarvex::zem::oxa::HostMsg& msg, const UlvoHost& host);
    void SetDpuList(tarvex::zem::oxa::HostMsg& msg, const UlvoHost& host);
    bool MergeWithLastHostMsg(tarvex::zem::oxa::HostMsg& candidate);
    void AddCapabilities(tarvex::zem::oxa::HostMsg& msg);
    void ReadCapabilityFile(const std::string& path, tarvex::zem::oxa::HostMsg& msg);
    // Runs the tool through Util::RunChild (its own process group, commandTimeout,
    // kMaxCommandOutputBytes, killed at the agent's shutdown). -1 when it could not be started,
    // was killed (by a signal of its own too) or overran its time-out; else its exit status. The
    // output (at most kMaxCommandOutputBytes of it) is appended.
    int32_t ExecuteCommand(const shellCommand& command, std::string& output);

    // ---- VMs and VIFs.
    void ProcessVifUpdate(const tarvex::zem::oxa::DcMsg& nic);
    void HandleVifLeave(const VifCacheEntry& entry, const std::string& vmLocalId,
                        tarvex::zem::tarndb::DaVifMsg& record,
                        const tarvex::zem::oxa::VirtualNetworkInterfaceMsg& nic);
    void HandleVmLeaving(const std::string& vmLocalId);
    void RemoveDeviceFromVm(const std::string& vmLocalId, const std::string& deviceKey);

    const tarvex::zem::oxa::HostMsg& lastHostMsg() const { return lastHostMsg_; }
    InventoryLineParser& lineParser() { return lineParser_; }
    size_t VifCacheSize() const { return vifCache_.size(); }
    size_t PendingIpUpdateCount() const { return pendingIpUpdates_.size(); }

  private:
    void ConvertHost(const ParsedInventoryObject& object, bool fullSync,
                     std::list<tarvex::zem::oxa::DcMsg>& out);
    void ConvertVm(const ParsedInventoryObject& object, bool fullSync,
                   std::list<tarvex::zem::oxa::DcMsg>& out);

    Options options_;
    InventoryLineParser lineParser_;
    tarvex::zem::oxa::HostMsg lastHostMsg_;
    std::unordered_map<std::string, VifCacheEntry> vifCache_;
    std::unordered_map<std::string, tarvex::zem::oxa::VirtualNetworkInterfaceMsg> pendingIpUpdates_;
    std::map<std::string, std::set<std::string>> vmDevices_;
    VifMsgHandler fillHandler_;
    VifMsgHandler vifHandler_;
};

// The cell of `row` under `name`, whose column starts where its name first occurs in the header
// and ends where the next listed column starts; trimmed, "" when out of range.
std::string GetColumnValue(const std::vector<size_t>& positions, const std::vector<std::string>& names,
                           const std::string& name, const std::string& row);
// The cache key of a VM's NIC; the VM id's length comes first, so no two pairs share a key.
std::string GetCacheKey(const std::string& vmLocalId, const std::string& deviceKey);
// "aa:bb:cc:dd:ee:ff" as a 48-bit number (first octet most significant); 0 when unreadable.
uint64_t MacToNumber(const std::string& mac);
std::string GetVniProperty(const tarvex::zem::oxa::VirtualNetworkInterfaceMsg& nic, int key);
std::string GetOwnerVmProperty(const tarvex::zem::oxa::VmIdentifierMsg& ids, int key);

// Operations on VIF records that use no handler state but the one read in FillDaVifMsg.
void FillDaVifMsg(VifMsgHandler& reader, tarvex::zem::tarndb::DaVifMsg& record,
                  const tarvex::zem::oxa::VirtualNetworkInterfaceMsg& nic, const VifCacheEntry& entry);
void AddOwnerVmLocalId(tarvex::zem::tarndb::DaVifMsg& record, const std::string& vmLocalId);
void SetMacAddress(tarvex::zem::tarndb::DaVifMsg& record, uint64_t mac);

}  // namespace ZemUlvoDa
