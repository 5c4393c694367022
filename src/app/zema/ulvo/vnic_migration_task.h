// VnicMigrationTask: the local kernel-NIC, physical-NIC and VM-NIC migration that "zema/migration"
// schedules. It reads the VM port file (the VIF port data handed to the host-daemon link, which
// may create the VMs' switch ports ahead of their attach requests) and the braknic request file
// (turned into the persisted host configuration's `ulvo_if_migration` and applied like a
// management-plane configuration), and records the outcome in the result file, whose request ids
// make a repeated request recognisable as done.
//
// The files live in a folder that root writes ("/tmp/zem"): a file is read or replaced only when
// it and its folder are the agent's user's own, are not symlinks and cannot be written by others;
// anything else is refused, recorded as a failure and left alone.
//
// Threads: Run on "hostSyncTaskThread" (so never beside an apply); the task thread owns and
// deletes the task after Run. The files are read and written without locks.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

#include "app/zema/common/zema_constants.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"

namespace zem::zema {

class TrevdHandler;

inline constexpr const char* kVnicMigrationDir = "/tmp/zem";
inline constexpr const char* kVmMapFile = "/tmp/zem/vm_map.json";
inline constexpr const char* kBrakMigrationFile = "/tmp/zem/k2p_vnics_migration.json";
inline constexpr const char* kBrakMigrationResultFile = "/tmp/zem/k2p_vnics_migration_result.txt";

// Where the task reads and writes (tests use a folder of their own).
struct VnicMigrationPaths {
    std::string vmMapFile = kVmMapFile;
    std::string requestFile = kBrakMigrationFile;
    std::string resultFile = kBrakMigrationResultFile;
    std::string hostConfigFile = kHostConfigFile;
    std::string optionsFile = kOptionsFile;
};

class VnicMigrationTask : public HostConfigTaskUlvo {
  public:
    // A task for the CLI, with the host's paths and the process-wide host-daemon link. Owned by
    // the caller until queued.
    static VnicMigrationTask* Create(bool vmPorts, bool brakPnic);

    // `link` null: TrevdHandler::GetInstance().
    VnicMigrationTask(bool vmPorts, bool brakPnic, VnicMigrationPaths paths, TrevdHandler* link = nullptr);

    // The whole job; never throws.
    void Run() override;

    // Whether the last recorded migration counts as successful (a missing or empty result file
    // does); the recorded ids are stored when present.
    bool readBrakMigrationResultFile(std::string& requestId, std::string& vmsRequestId);
    // The VM port part; sets `writeResult` when the file was handled and `vmsRequestId` when it
    // succeeded or was already done.
    bool LoadPortDataFromVmsMigrationFile(const std::string& lastVmsRequestId, bool& writeResult,
                                          std::string& vmsRequestId);
    // The braknic part: true when the task's message now holds a migration to apply.
    bool PopulateBrakMigrationMsgFromFile(bool lastSucceeded, const std::string& lastRequestId,
                                          const std::string& vmsRequestId, bool& writeResult,
                                          std::string& requestId);
    // Replaces the result file (a write failure is logged only).
    void SaveBrakMigrationResultToFile(const std::string& requestId, const std::string& vmsRequestId);

    // False when `key` exists under `node` and converts; true after recording the failure.
    bool GetStringValue(const boost::property_tree::ptree& node, const std::string& key, std::string& value);
    bool GetIntValue(const boost::property_tree::ptree& node, const std::string& key, int& value);

    bool VmPorts() const { return vmPorts_; }
    bool BrakPnic() const { return brakPnic_; }

  private:
    // The file's text into `tree`. "missing": absent or empty. False after recording a refusal
    // or a parse error.
    enum class Load { kMissing, kLoaded, kFailed };
    Load LoadJson(const std::string& path, const char* function, boost::property_tree::ptree& tree);
    // Replaces `path` with `tree` (indented); the error text, empty on success.
    std::string WriteJson(const std::string& path, const boost::property_tree::ptree& tree);
    void RecordFailure(const char* function, const std::string& text);
    // Sets `id` as the tree's "request_id" and writes the tree to `path`; false, recorded for
    // `function`, when the write failed.
    bool StampRequestId(const char* function, const std::string& path, boost::property_tree::ptree& tree,
                        const std::string& id);
    // The tree's "migrate_to_mirox" flag; false, recorded for `function`, when it is missing or
    // not a flag.
    bool ReadMigrateToMirox(const char* function, const boost::property_tree::ptree& tree, bool& toMirox);

    bool vmPorts_;
    bool brakPnic_;
    VnicMigrationPaths paths_;
    TrevdHandler* link_;
};

}  // namespace zem::zema
