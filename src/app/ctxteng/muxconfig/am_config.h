// Ctxt::AMConfig: the malware-prevention ("JIV") configuration of the host's configuration
// database as per-VM AM entries of MuxConfigMsg (configuration kind 2). It follows four kinds of
// records (VM-group relations 131, rule sections of type 5 (30), rules of type 6 (29), context
// profiles with a "JIV" attribute (129)), picks each VM's winning rule and pushes a full
// configuration after every full read and the affected VMs after every monitored change. Barriers
// (110) are acknowledged as processed barriers (112, writer 13); realisation errors are kept and
// written back as runtime status (125, writer 17). Results go to the health reporter (300-304).
//
// Threads: the database callbacks run on the database client's threads (with its lock held),
// HandleMuxReconnect on the library's callback thread inside the multiplexer-event lock. Locks:
// `mapsLock_` guards the four maps and the full loads' id table, `errorLock_` the error list;
// each is taken alone and neither is held across a push, a database call or a call into the
// health reporter.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/ctxteng/locks.h"
#include "platform/rpc/status.h"
#include "proto/pelgi.pb.h"
#include "proto/tarndb.pb.h"

namespace zem::tarndb {
class TarnDbClientInterface;
}

namespace Ctxt {

// An immutable text that every copy shares: a copy takes a reference to the one text, never a
// heap block of its own, and two copies of one text compare equal without reading it. A full
// load makes one per distinct id and every rule naming the id shares it. Thread-safe as a
// std::shared_ptr is. The default text is empty.
class SharedText {
  public:
    SharedText() = default;
    SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}
    // A text that lives for the whole program (a constant): its copies count no references.
    static SharedText Constant(const std::string& text);

    const std::string& str() const { return text_ ? *text_ : Empty(); }
    const char* c_str() const { return str().c_str(); }
    bool SameAs(const SharedText& o) const { return text_ == o.text_; }
    int compare(const SharedText& o) const { return SameAs(o) ? 0 : str().compare(o.str()); }
    friend bool operator==(const SharedText& a, const SharedText& b) {
        return a.SameAs(b) || a.str() == b.str();
    }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }

  private:
    static const std::string& Empty();
    std::shared_ptr<const std::string> text_;
};

class LoadIds;

// One rule of type 6 applied to one group; a default record means "no rule".
struct AMRuleConfig {
    bool valid = false;
    uint32_t ruleId = 0;
    SharedText contextProfileId;
    SharedText action;
    uint64_t sectionPriority = UINT64_MAX;
    uint64_t rulePriority = UINT64_MAX;
    SharedText sectionId;
};

// Smaller section priority, then section id, then rule priority.
bool RulePrecedes(const AMRuleConfig& a, const AMRuleConfig& b);

// The solution settings of one "JIV" context profile.
struct AMProfileConfig {
    std::string solutionId;
    std::string vendorTemplateKey;
    std::string fileCategories;
};

// One pending change of one VM.
struct AMVmConfigEntry {
    std::string vmId;
    std::string contextProfileId;
    std::string ruleId;
    std::string action;
    int operation = 0;  // 1 add or replace, 2 remove, 0 neither
};

class AMConfig {
  public:
    static constexpr uint32_t kModuleId = 7;
    static constexpr uint32_t kErrorDatabase = 9000;
    static constexpr uint32_t kErrorMux = 9001;
    static constexpr uint32_t kBarrierWriter = 13;
    static constexpr uint32_t kStatusWriter = 17;

    AMConfig();
    virtual ~AMConfig();
    AMConfig(const AMConfig&) = delete;
    AMConfig& operator=(const AMConfig&) = delete;

    // Sets the kind to 2 and pushes: the multiplexer status (0 success). A refusal is reported
    // (304) and recorded (9001). Raises CtxtProtobufError when the message does not serialise.
    virtual uint32_t PushToMux(const std::shared_ptr<tarvex::zem::pelgi::MuxConfigMsg>& msg);
    // Puts the runtime-status record (125) with every error of the list.
    virtual void WriteErrorMessage();
    virtual void HandleRuleSectionChange(const tarvex::zem::tarndb::RuleSectionMsg& newSection,
                                         const tarvex::zem::tarndb::RuleSectionMsg& oldSection, bool deleted);

    // Keeps the client, subscribes to the channel status and to module 7's monitor.
    void ConfigureTarnDbMonitor(boost::shared_ptr<zem::tarndb::TarnDbClientInterface> db);
    void GetAllFromTarnDb();
    void TarnDbGetCallback(const std::list<tarvex::zem::tarndb::TypedObjectMsg>& objects,
                           const zem::rpc::Status& status);
    void TarnDbMonitorCallback(const tarvex::zem::tarndb::MonitorUpdateMsg& update);
    void TarnDbBarrierCallback();
    void TarnDbChannelStatusCallback(bool up);
    void HandleMuxReconnect();

    bool LookupProfile(const std::string& contextProfileId, AMProfileConfig* out);
    bool AddVmConfig(tarvex::zem::pelgi::MuxConfigMsg& msg, const std::string& vmId,
                     const std::string& contextProfileId, const std::string& ruleId,
                     const std::string& action, int operation);
    bool AddVmConfigs(tarvex::zem::pelgi::MuxConfigMsg& msg, const std::vector<AMVmConfigEntry>& entries);
    void PushVmConfig(const std::string& vmId, const std::string& contextProfileId, const std::string& ruleId,
                      const std::string& action, int operation);

    // These four expect mapsLock_ to be held.
    AMRuleConfig GetGroupTopRule(const std::string& groupId) const;
    std::string GetWinningGroup(const std::set<std::string>& groupIds) const;
    bool AddRuleToGroup(const std::string& groupId, const AMRuleConfig& rule);
    bool RemoveRuleFromGroup(const std::string& groupId, uint32_t ruleId);

    static AMProfileConfig ParseSolutionConfig(const std::string& json);
    void ComputeFullConfig(const std::list<tarvex::zem::tarndb::TypedObjectMsg>& objects);

    void HandleVmGroupRelationChange(const tarvex::zem::tarndb::VmGroupRelationMsg& newRelation,
                                     const tarvex::zem::tarndb::VmGroupRelationMsg& oldRelation);
    void HandleRuleChange(const tarvex::zem::tarndb::RuleMsg& newRule,
                          const tarvex::zem::tarndb::RuleMsg& oldRule);
    void UpdateSectionPriority(const std::string& sectionId, uint64_t priority);
    void HandleContextProfileChange(const tarvex::zem::tarndb::ContextProfileMsg& newProfile,
                                    const tarvex::zem::tarndb::ContextProfileMsg& oldProfile);

    void CollectAffectedVms(std::vector<AMVmConfigEntry>& entries, const std::string& groupId, int operation);
    void RecomputeGroupMembers(std::vector<AMVmConfigEntry>& entries, const std::string& groupId);
    void CollectProfileUsers(std::vector<AMVmConfigEntry>& entries, const std::string& contextProfileId,
                             int operation = 1);
    static std::vector<AMVmConfigEntry> MergeVmEntries(std::vector<AMVmConfigEntry> a,
                                                       std::vector<AMVmConfigEntry> b);

    void AddErrorMessage(uint32_t code, const std::optional<tarvex::zem::tarndb::UuidMsg>& entity,
                         const std::string& text);
    bool ClearErrorForEntity(const std::optional<tarvex::zem::tarndb::UuidMsg>& entity);
    void ClearErrorMessage();
    std::vector<tarvex::zem::tarndb::RealizationErrorMsg> Errors();

  private:
    // errorLock_ held.
    bool IsNewError(uint32_t code, const std::optional<tarvex::zem::tarndb::UuidMsg>& entity,
                    const std::string& text) const;
    // mapsLock_ held.
    // The top rule of the winning group among these (nullptr: none) and, in *group, that group.
    const AMRuleConfig* WinningRule(const std::set<std::string>& groupIds, const std::string** group) const;
    void SortGroup(std::vector<AMRuleConfig>& rules) const;
    void ReportUpdateException(const std::optional<tarvex::zem::tarndb::UuidMsg>& entity);
    void PushIfAny(const std::vector<AMVmConfigEntry>& entries);

    std::unordered_map<std::string, std::set<std::string>> vmGroups_;
    std::unordered_map<std::string, uint64_t> sectionPriorities_;
    std::unordered_map<std::string, std::vector<AMRuleConfig>> groupRules_;
    std::unordered_map<std::string, AMProfileConfig> profiles_;
    // The ids of the full loads and their texts, kept from one load to the next.
    std::unique_ptr<LoadIds> loadIds_;
    Locks::Mutex mapsLock_;
    std::vector<tarvex::zem::tarndb::RealizationErrorMsg> errors_;
    Locks::Mutex errorLock_;
    boost::shared_ptr<zem::tarndb::TarnDbClientInterface> db_;
};

// The action number of a rule as the multiplexer names it: 21 "RA_DETECT", 24
// "RA_DETECT_PREVENT", any other the empty text.
std::string RuleActionName(int32_t action);
// The same name as a constant text.
SharedText RuleActionText(int32_t action);

}  // namespace Ctxt
