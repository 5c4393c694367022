// SmartNICManager: the process-wide keeper of each host switch's DPU offload state on a host
// with SmartNICs. Per offloaded switch it remembers the configured active and standby DPU, the
// DPU that is active now, whether the switch is enabled on its DPU, the switch's virtual
// database (VDB) id and whether a DPU failover is in progress. Every record is mirrored into the
// local configuration database (object type 219) and, on request and after each failover, into
// the backing-map file "/etc/tarvex/zema/hs_backing_msgs.bin", read back at start-up. It
// performs DPU failover (host daemon op 12, the "simulate-snic-failover" CLI command) and
// re-applies the offload on an uplink update (op 13).
//
// Two DPU identities are kept apart: the SmartNIC id (the management plane's uuid; the records
// hold it and relays address it) and the host-OS DPU id (failover events carry it). `snIdMap`
// maps the second to the first.
//
// Threads: no thread of its own. Callers are the host-sync task thread, the host-daemon link,
// the CLI, "smartNICManagerTaskThread" (VDB creation) and the database client's callback
// threads. One non-recursive lock guards both maps and the read flag; the operations marked
// "locks" take it for their whole body (helper commands and database requests included, which
// return at once), the others expect it held or take nothing. No locking operation is called
// with the lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/zema/common/runnable.h"
#include "app/zema/common/synchronizable.h"
#include "proto/switching.pb.h"
#include "proto/tarndb.pb.h"

namespace zem::tarndb {
class TarnDbClientInterface;
}
namespace zem::rpc {
class Status;
}

namespace zem::zema {

class SmartNICManager {
  public:
    // The DPU backing of one offloaded host switch. The SmartNIC ids are the manager's uuids;
    // an empty standby id means the switch has no standby DPU (non-HA).
    struct HostSwitchSmartNICInfo {
        std::string activeSnicId;
        std::string stbySnicId;
        uint32_t vdbId = 0;
        bool zemEnabled = false;
        std::string currentActiveSnicId;
        bool failoverInProgress = false;
    };

    // The host property that holds a switch's failover state: byte 0 the number of active
    // entries, byte 1 the number of standby entries, then 128-byte entries (active first), each a
    // zero-terminated DPU id in the switch's own form.
    static constexpr const char* kFailoverStateProperty =
        "com.tarvex.common.host.volatile.dpu.failover.state";
    static constexpr size_t kFailoverStateEntrySize = 128;
    static constexpr const char* kBackingFilePath = "/etc/tarvex/zema/hs_backing_msgs.bin";
    // The database object type of a switch's backing record.
    static constexpr int kBackingObjectType = 219;
    // The failure reasons stored with a failover in progress.
    static constexpr int kReasonCrash = 1;
    static constexpr int kReasonLinkDown = 2;
    static constexpr int kReasonUserInitiated = 3;

    // What the manager talks to. Init fills the missing ones with the agent's own (the switch
    // library's DVSBRAK_HostPropGet, LumoHandler, the local database handler's client, the
    // persisted host configuration); tests set their own with SetDependencies.
    struct Dependencies {
        // DVSBRAK_HostPropGet: (switch id, property, out malloc'ed data, out length) -> status.
        using HostPropGet = uint32_t (*)(const char*, const char*, void**, uint32_t*);
        HostPropGet hostPropGet = nullptr;
        // One helper command: 0 or -1, the reply line.
        std::function<int(const std::string& command, const std::string& expected, std::string& reply)>
            invokeCommand;
        // The local configuration database; empty: the database handler's client at the call.
        std::function<boost::shared_ptr<tarndb::TarnDbClientInterface>()> tarnDbClient;
        // The persisted host configuration (RetrieveHostConfigMsgFromFile).
        std::function<bool(tarvex::zem::switching::HostConfigMsg& msg, std::string& error)> readHostConfig;
        // The uplink-update re-apply on a local host-configuration task (ReconfigureOnUplinkUpdate's
        // task steps); empty: the host-configuration task's own.
        std::function<void(const tarvex::zem::switching::HostConfigMsg& msg, const std::string& dvsId)>
            reconfigureOnUplinkUpdate;
        // Where the backing map is kept; empty: kBackingFilePath.
        std::string backingFilePath;
    };

    // Creates the one instance (once; never destroyed), binds the switch library's
    // DVSBRAK_HostPropGet (again on every call) and initialises SNUtil.
    static void Init();
    // The instance; null before Init.
    static SmartNICManager* GetInstance();
    // Tests: replaces the dependencies (also those Init filled); call before use.
    static void SetDependencies(const Dependencies& deps);
    // Tests: empties both maps and the read flag of the instance.
    static void ResetForTest();

    // Locks. True and a copy of the switch's record when the switch is known.
    bool GetHostSwitchSmartNICInfo(const std::string& dvsId, HostSwitchSmartNICInfo& info);
    // Locks. enabled: creates or refreshes the record (and asks for the VDB when anything
    // changed or the switch is not yet enabled); not enabled: deletes the record, its database
    // record and both DPUs' id mappings. Empty standby ids stay empty.
    void UpdateHostSwitchSmartNICInfo(const std::string& dvsId, const std::string& activeSnicId,
                                      const std::string& stbySnicId, bool enabled);
    // Locks. Sets `zemEnabled` of a known switch; an unknown one is ignored.
    void UpdateDvsEnabledStatus(const std::string& dvsId, bool enabled);
    // Locks. Active SmartNIC id to the enabled switches it carries (switch-id order). Always true.
    bool GetSNToEnabledDVSListMap(std::map<std::string, std::vector<std::string>>& snToDvsList);
    // Locks. Active SmartNIC id to standby SmartNIC id of every HA switch. Always true.
    bool GetActiveSNToStdbySNMap(std::map<std::string, std::string>& activeToStandby);
    // Does not lock: reads the switch's failover-state property and maps its active DPU through
    // `snIdMap`; `snicId` is left untouched when nothing is found. Inside the manager only, with
    // the lock held; callers outside use RetrieveCurrentActiveSmartNICLocked.
    void RetrieveCurrentActiveSmartNIC(const std::string& dvsId, std::string& snicId);
    // Locks, then as RetrieveCurrentActiveSmartNIC: for callers outside the manager.
    void RetrieveCurrentActiveSmartNICLocked(const std::string& dvsId, std::string& snicId);
    // Does not lock (callers hold it): asks the helper for the SmartNIC's host-OS id and
    // remembers the mapping; true when one was obtained.
    bool GetUlvoSNIDFromSNID(const std::string& snicId);
    // Does not lock (callers hold it): drops the first mapping to `snicId`; true when one was.
    bool RemoveCachedSNIdMapping(const std::string& snicId);
    // Does not lock (callers hold it): writes (add) or deletes the switch's type-219 record;
    // fire-and-forget.
    void UpdateHostSwitchSmartnicBackingInDb(const std::string& dvsId, const HostSwitchSmartNICInfo& info,
                                             bool add, const std::string& reason);
    // Locks. Asks for the VDB of every known switch.
    void CreateVDBsForOffloadDVSes();
    // Database callbacks (the client's threads).
    void VdbUpdateCB(const std::string& dvsId, bool create, unsigned int vdbId, const rpc::Status& status);
    void GetVdbIdCB(const std::string& dvsId, const std::list<tarvex::zem::tarndb::VDbMsg>& vdbs,
                    const rpc::Status& status);
    // Moves the switch to `newActiveSn` (a host-OS DPU id); true on success, else `error` holds
    // why. Refuses arguments that would change the helper command's fields. A successful
    // failover also rewrites the backing-map file, so that a restart keeps the new active DPU.
    bool ProcessFailOverEvent(const std::string& dvsId, const std::string& failedSn,
                              const std::string& newActiveSn, const std::string& reason,
                              const std::string& opId, std::string& error);
    // Locks. Writes the backing-map file; true when written. On failure `why` (when given) says
    // which file and what refused it, for the answer to the management plane.
    bool PersistHostSwitchSmartNICBackingMap(std::string* why = nullptr);
    // Locks. Loads the backing-map file (firstRead: replaces the state, and only once); true when
    // the state is loaded.
    bool ReadHostSwitchSmartNICBackingMap(bool firstRead);
    // Host daemon op 13: re-applies the offload of `dvsId` from the persisted host
    // configuration; true when that configuration could be read.
    bool ProcessUplinkUpdateEvent(const std::string& dvsId, const std::string& opId);
    // The uplink update's steps on a local host-configuration task.
    void ReconfigureOnUplinkUpdate(const tarvex::zem::switching::HostConfigMsg& msg,
                                   const std::string& dvsId);

    // Locks. Copies of the maps (tests, the benchmark and diagnostics).
    std::map<std::string, HostSwitchSmartNICInfo> HostSwitchInfoMapCopy();
    std::map<std::string, std::string> SnIdMapCopy();
    // Locks. The SmartNIC id that a host-OS DPU id maps to; false when none.
    bool LookupSnId(const std::string& ulvoSnId, std::string& snicId);
    bool BackingRead();

  private:
    SmartNICManager() = default;
    std::string BackingFilePath() const;
    boost::shared_ptr<tarndb::TarnDbClientInterface> Client() const;
    void RequestVdb(const std::string& dvsId, const char* caller);
    void StoreVdbId(const std::string& dvsId, uint32_t vdbId, const char* caller);
    // Writes the backing-map file from both maps; the caller holds the lock. True when written;
    // on failure `why` (when given) gets the file and the reason.
    bool WriteBackingMap(std::string* why = nullptr);

    static Synchronizable& Lock();

    std::map<std::string, HostSwitchSmartNICInfo> hostSwitchInfoMap_;
    bool backingRead_ = false;
    std::map<std::string, std::string> snIdMap_;
    Dependencies deps_;
};

// Switch id to its DPU backing.
using HostSwitchSmartNICInfoMap = std::map<std::string, SmartNICManager::HostSwitchSmartNICInfo>;

// The uuid text as the database's two big-endian halves; text that does not parse gives zeros
// (both halves still present).
void UuidTextToMsg(const std::string& text, tarvex::zem::tarndb::UuidMsg& out);
// The two halves as the 36-character lowercase text (absent halves read as 0).
std::string UuidMsgToText(const tarvex::zem::tarndb::UuidMsg& uuid);

// The failover-state property's active DPU entry (the switch's own id form); empty and `why`
// set ("incorrect result size", "incorrect result length", "no Active DPU") when the data is not
// a valid state. Pure; any thread.
std::string ParseFailoverStateActive(const uint8_t* data, size_t len, std::string& why);
// The property bytes for the given active and standby entries (each cut to 127 characters).
std::string BuildFailoverState(const std::vector<std::string>& active,
                               const std::vector<std::string>& standby);

// Queued on "smartNICManagerTaskThread" once the local database channel is up: on a host with
// SmartNICs asks for every offloaded switch's VDB.
class SmartNICVDBCreateTask : public Runnable {
  public:
    void Run() override;
};

}  // namespace zem::zema
