/*
 * Works out, for each VM, which rule applies to it and sends that rule's context profile settings
 * to the multiplexer. A full load rebuilds the four maps (groups per VM, rules per group, section
 * priorities, profile settings) from one database read and pushes everything; a monitor update
 * changes the maps for one object and pushes only the VMs it touches. The maps are guarded by
 * mapsLock_ and the error list by errorLock_, and pushes are made with the maps lock released.
 * Failures are kept in the error list, which is written back to the database after each change.
 */
#include "app/ctxteng/muxconfig/am_config.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/muxconfig/mux_push.h"
#include "app/ctxteng/muxconfig/pelgi_config.h"
#include "framework/logger.h"
#include "framework/util/uuid_msg.h"
#include "platform/ovsec/ovsec.h"
#include "tarndb/tarndb_client_interface.h"

namespace Ctxt {
namespace {

namespace db = tarvex::zem::tarndb;
namespace pelgi = tarvex::zem::pelgi;
using Entity = std::optional<db::UuidMsg>;
constexpr const char* kComp = "ctxteng";

// Codes for ReportContextError, each sent with the text of the matching name below. 300 is the one
// that reports success.
constexpr int32_t kConfigured = 300;
constexpr int32_t kSerializeError = 301;
constexpr int32_t kMonitorError = 302;
constexpr int32_t kUpdateError = 303;
constexpr int32_t kMuxError = 304;
constexpr const char* kConfiguredText = "Successfully configured Mux with AM config";
constexpr const char* kSerializeText = "Error in serializing AM config protobuf message";
constexpr const char* kMonitorText = "Error in configuring Tarndb monitor for AM config message";
constexpr const char* kUpdateText = "Error in processing Tarndb AM config update message";
constexpr const char* kMuxText =
    "Error in zem-context-library while configuring zem-context-mux with AM config";

// Sections of another type, and rules of a type other than the next constant, do not enter the
// maps.
constexpr uint32_t kSectionType = 5;
constexpr uint32_t kRuleType = 6;
// The operation code that marks a rule section's change as its deletion.
constexpr uint32_t kOpDeleted = 8;
// The attribute key under which a context profile carries its settings; the JSON text is the
// attribute's first value.
constexpr const char* kJiv = "JIV";

// This text form is the key of the maps, so each look-up by uuid has to go through the same
// conversion.
std::string Id(const db::UuidMsg& id) {
    return Util::UuidMsgToString(id);
}

bool SameEntity(const db::UuidMsg& a, const db::UuidMsg& b) {
    return a.left() == b.left() && a.right() == b.right();
}

// For single changes: a record that does not parse throws, and TarnDbMonitorCallback turns that
// into an error entry. The full load uses ParseLoaded instead, which skips the record.
template <typename Msg>
Msg ParseRecord(const std::string& bytes, const char* what) {
    Msg msg;
    if (!msg.ParseFromString(bytes)) throw std::runtime_error(std::string(what) + " does not parse");
    return msg;
}

// A record of a full load; one that does not parse is logged and left out, and the load goes on.
template <typename Msg>
bool ParseLoaded(const db::TypedObjectMsg& object, const char* what, Msg* msg) {
    // ParseFromString clears the message first, so nothing of the record before shows through when
    // the caller reuses one message for the whole load.
    if (msg->ParseFromString(object.value())) return true;
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:CTX351")
        .put("AMConfig: Leaving out %s of %zu bytes that does not parse from the full load", what,
             object.value().size());
    return false;
}

// The VM's entry in the multiplexer's terms.
void AppendVm(pelgi::MuxConfigMsg& msg, const std::string& vmId, const AMProfileConfig& profile,
              const std::string& ruleId, const std::string& action, int operation) {
    pelgi::VmInfoMsg* vm = msg.add_vms();
    // As the callers use it, 1 sets the VM's configuration and 2 takes it away.
    vm->set_operation(operation);
    vm->set_vm_id(vmId);
    pelgi::VmInfoMsg_SolutionMsg* solution = vm->add_solutions();
    solution->set_id(profile.solutionId);
    // The tag joins template key and action: "key1" with "RA_DETECT" gives "key1_RA_DETECT".
    solution->set_tag(profile.vendorTemplateKey + "_" + action);
    solution->set_order(profile.solutionId);
    solution->set_action(action);
    solution->set_file_categories(profile.fileCategories);
    solution->set_rule_id(ruleId);
}

}  // namespace

// The ids of the full loads, found by their two halves: a load names a few hundred distinct ids
// tens of thousands of times. Each id's entry holds its text, built once and shared by every
// record naming the id, the priority of a section of type 5 and, for a group, its rule list,
// how many records of this load it holds so far, whether they are in rule order and the order
// key of the last one. The table outlives a load: the next load finds the same texts, so that a
// record that names what its place held before is left as it is (no reference counted); the ids
// the last load did not name are dropped after it. The table is open-addressed with a
// power-of-two size; the entries themselves never move. Guarded by the maps lock.
class LoadIds {
  public:
    // References to an entry stay good while ids are added, but EndLoad may move the entries, so
    // none may be kept beyond it.
    struct Entry {
        uint64_t left, right;
        SharedText text;
        // True by default because an entry is created by being named; BeginLoad sets it back to
        // false.
        bool named = true;
        // The largest value stands for a section not seen so far, which sorts its rules behind
        // those of known sections.
        uint64_t sectionPriority = UINT64_MAX;
        // Points at the group's list inside groupRules_. It is set when the first rule of a load
        // names the group and stays null for ids that are not groups with rules.
        std::vector<AMRuleConfig>* rules = nullptr;
        // Places below this count hold records of the current load; those from it upward are left
        // over from the load before.
        size_t loaded = 0;
        bool inOrder = true;
        // The key of the record placed last, which Place compares with the next one. It has
        // meaning only once `loaded` is above 0.
        uint64_t lastSectionPriority = 0, lastRulePriority = 0;
        const SharedText* lastSectionId = nullptr;
    };

    std::deque<Entry>& Entries() { return entries_; }

    // Every entry as no load has named it yet.
    void BeginLoad() {
        // Id and text are kept and the other fields go back to their defaults. The entry is
        // overwritten in place, so the pointers in the slots stay valid.
        for (Entry& entry : entries_) entry = {entry.left, entry.right, std::move(entry.text), false};
    }

    // Drops the entries this load did not name (their texts live on in the records holding them).
    void EndLoad() {
        size_t named = 0;
        for (const Entry& entry : entries_) named += entry.named ? 1 : 0;
        // When each entry was named again, the common case of an unchanged database, the table is
        // left as it is.
        if (named == entries_.size()) return;
        std::deque<Entry> kept;
        for (Entry& entry : entries_)
            if (entry.named) kept.push_back(std::move(entry));
        // The kept entries now live at new addresses, so the slots are thrown away and rebuilt.
        // Grow starts from 256 slots again, which also lets the table shrink: 300 kept entries end
        // up in 1024 slots.
        entries_.swap(kept);
        slots_.clear();
        Grow();
    }

    // Finds the entry of an id or creates it, and marks it as named by this load either way.
    Entry& Of(const db::UuidMsg& id) {
        const uint64_t left = id.left(), right = id.right();
        // Growing before the search keeps at least half the slots free, so the probe below always
        // meets a free slot and ends. It also covers the first call, when there are no slots yet.
        if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
        // Linear probing; because the size is a power of two, the mask wraps the index from the
        // last slot to the first.
        for (size_t i = SlotOf(left, right);; i = (i + 1) & (slots_.size() - 1)) {
            IdSlot& slot = slots_[i];
            if (slot.entry == nullptr) {
                // Appending to a deque leaves its other elements where they are, so the pointers
                // in the slots and those held by the caller survive.
                entries_.push_back({left, right, SharedText(Util::UuidMsgToString(id))});
                slot = {left, right, &entries_.back()};
                return entries_.back();
            }
            if (slot.left == left && slot.right == right) {
                slot.entry->named = true;
                return *slot.entry;
            }
        }
    }

  private:
    // A slot holds the id beside its entry, so that a look-up reads one slot.
    struct IdSlot {
        uint64_t left = 0, right = 0;
        Entry* entry = nullptr;  // none: a free slot
    };

    // The top bits of a multiplicative mix of both halves.
    size_t SlotOf(uint64_t left, uint64_t right) const {
        return static_cast<size_t>((((left * 0x9e3779b97f4a7c15ull) ^ right) * 0xbf58476d1ce4e5b9ull) >>
                                   shift_);
    }

    // At most half the slots are used.
    void Grow() {
        // The limit includes one entry to come: 127 entries still fit 256 slots, since 128 * 2 is
        // 256, while 128 entries need 512.
        size_t size = slots_.empty() ? 256 : slots_.size() * 2;
        while ((entries_.size() + 1) * 2 > size) size *= 2;
        // Leaves as many top bits as the size needs: 256 slots give a shift of 56, and so an index
        // from 0 to 255.
        shift_ = 64 - std::countr_zero(size);
        slots_.assign(size, IdSlot());
        // The entries are known to be distinct, so re-inserting only looks for a free slot and
        // compares no ids.
        for (Entry& entry : entries_) {
            size_t i = SlotOf(entry.left, entry.right);
            while (slots_[i].entry != nullptr) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = {entry.left, entry.right, &entry};
        }
    }

    std::vector<IdSlot> slots_;
    std::deque<Entry> entries_;
    // Not usable as it stands, since shifting a 64-bit value by 64 is undefined; Of calls Grow,
    // which sets it, before the first SlotOf.
    int shift_ = 64;
};

namespace {

// The action's name as a constant text.
const SharedText& ActionText(int32_t action) {
    // Never destroyed: copies may outlive the end of the program's static objects.
    static const std::string& detect = *new std::string("RA_DETECT");
    static const std::string& detectPrevent = *new std::string("RA_DETECT_PREVENT");
    static const std::string& none = *new std::string();
    // Static because callers keep the address of an element, as LoadedRule does with its action.
    static const SharedText texts[] = {SharedText::Constant(detect), SharedText::Constant(detectPrevent),
                                       SharedText::Constant(none)};
    // Codes other than 21 and 24 give the empty text; a VM with such a rule is still configured,
    // with a tag that ends in the underscore.
    switch (action) {
        case 21:
            return texts[0];
        case 24:
            return texts[1];
        default:
            return texts[2];
    }
}

// Rule order on the key of two records: smaller section priority, then section id, then rule
// priority.
bool KeyPrecedes(uint64_t sectionPriority, const SharedText& sectionId, uint64_t rulePriority,
                 uint64_t otherSectionPriority, const SharedText& otherSectionId,
                 uint64_t otherRulePriority) {
    // A strict order: two equal keys precede each other in neither direction, as std::sort and
    // std::upper_bound require. The rule priority counts only within one section, so priority 1,
    // section "a", rule 9 comes before priority 1, section "b", rule 2.
    if (sectionPriority != otherSectionPriority) return sectionPriority < otherSectionPriority;
    if (const int order = sectionId.compare(otherSectionId); order != 0) return order < 0;
    return rulePriority < otherRulePriority;
}

// A rule of the load as it arrives, its texts those of the load's table (the action a constant).
struct LoadedRule {
    // Holds pointers rather than texts, so that building it counts no references. They lead into
    // the load's table and are good until EndLoad.
    uint32_t ruleId;
    uint64_t sectionPriority, rulePriority;
    const SharedText* sectionId;
    const SharedText* contextProfileId;
    const SharedText* action;
};

// `to` takes `from`'s text, unless it holds that text already.
void Share(SharedText& to, const SharedText& from) {
    if (!to.SameAs(from)) to = from;
}

// A record of this load joins its group's list: in the place of the previous load's record
// there, if any, so that the list keeps its room and each old record is visited once; the
// fields it already holds are left as they are.
void Place(LoadIds::Entry& group, const LoadedRule& rule) {
    std::vector<AMRuleConfig>& rules = *group.rules;
    // Comparing with the last record is enough, because the list was in order up to there. Once
    // false, the flag stays false for this load, and equal keys do not clear it.
    if (group.loaded > 0 && group.inOrder)
        group.inOrder = !KeyPrecedes(rule.sectionPriority, *rule.sectionId, rule.rulePriority,
                                     group.lastSectionPriority, *group.lastSectionId, group.lastRulePriority);
    group.lastSectionPriority = rule.sectionPriority;
    group.lastSectionId = rule.sectionId;
    group.lastRulePriority = rule.rulePriority;
    // Old records are overwritten from the front. With 5 left from the last load and 3 in this
    // one, places 0 to 2 are reused and ComputeFullConfig cuts off the other two.
    if (group.loaded < rules.size()) {
        AMRuleConfig& to = rules[group.loaded];
        to.valid = true;
        to.ruleId = rule.ruleId;
        Share(to.contextProfileId, *rule.contextProfileId);
        Share(to.action, *rule.action);
        to.sectionPriority = rule.sectionPriority;
        to.rulePriority = rule.rulePriority;
        Share(to.sectionId, *rule.sectionId);
    } else {
        // This may reallocate the list, which does no harm here: group.rules points at the vector,
        // not at its elements.
        rules.push_back({true, rule.ruleId, *rule.contextProfileId, *rule.action, rule.sectionPriority,
                         rule.rulePriority, *rule.sectionId});
    }
    ++group.loaded;
    // The group's next place is written a few hundred records later, in one of as many lists
    // as the load has groups: fetched now (both its ends), it is in the cache by then.
    if (group.loaded < rules.size()) {
        const char* next = reinterpret_cast<const char*>(&rules[group.loaded]);
        __builtin_prefetch(next, 1);
        // A record may straddle two cache lines; its last byte brings in the second.
        __builtin_prefetch(next + sizeof(AMRuleConfig) - 1, 1);
    }
}

// Whether a VM's groups are the texts of these ids (repeats counting once): so that a load that
// finds a VM in the same groups as the load before keeps its set as it is.
bool SameGroups(const std::set<std::string>& groups,
                const google::protobuf::RepeatedPtrField<db::UuidMsg>& ids, LoadIds& texts) {
    constexpr int kCompared = 16;  // a VM in more groups is given its set again
    // With fewer ids than groups the two cannot be equal. This exit names no id in the table, but
    // the caller then calls Of for each of them.
    if (ids.size() > kCompared || static_cast<size_t>(ids.size()) < groups.size()) return false;
    size_t distinct = 0;
    for (int i = 0; i < ids.size(); ++i) {
        if (groups.count(texts.Of(ids[i]).text.str()) == 0) return false;
        bool repeat = false;
        // Repeats are found by comparing with the earlier ids, which is cheap for at most 16. Ids
        // A, B, A against the groups A and B give 2 distinct ids and count as the same.
        for (int j = 0; j < i && !repeat; ++j)
            repeat = ids[j].left() == ids[i].left() && ids[j].right() == ids[i].right();
        distinct += repeat ? 0 : 1;
    }
    // Each id was found among the groups, so equal counts mean equal sets.
    return distinct == groups.size();
}

// The set drops repeats and sorts the ids. The order matters to WinningRule, where a tie goes to
// the id that comes first.
std::set<std::string> GroupIds(const google::protobuf::RepeatedPtrField<db::UuidMsg>& ids) {
    std::set<std::string> out;
    for (const db::UuidMsg& id : ids) out.insert(Id(id));
    return out;
}

// The settings are a few keys deep; the JSON reader recurses per level, so a value from the
// database nested deeper than this is refused before it is read.
constexpr int kMaxJsonDepth = 32;

// Counts open braces and brackets outside strings: 32 levels pass and the 33rd opening returns
// true. It does not check that the text is well formed; that is left to the JSON reader.
bool TooDeep(const std::string& json) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : json) {
        if (inString) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string and the brackets behind it are not counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxJsonDepth) return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::string RuleActionName(int32_t action) {
    return RuleActionText(action).str();
}

SharedText RuleActionText(int32_t action) {
    return ActionText(action);
}

// Nothing owns `text` through the result, so the caller's string must outlive each copy made of
// it.
SharedText SharedText::Constant(const std::string& text) {
    // An owner of nothing: the pointer is the text's and no copy counts a reference.
    SharedText out;
    out.text_ = std::shared_ptr<const std::string>(std::shared_ptr<const void>(), &text);
    return out;
}

const std::string& SharedText::Empty() {
    static const std::string& empty = *new std::string();  // never destroyed, as above
    return empty;
}

// The order of each group's list and of the choice between groups: the rule that precedes the
// others is the one that applies.
bool RulePrecedes(const AMRuleConfig& a, const AMRuleConfig& b) {
    return KeyPrecedes(a.sectionPriority, a.sectionId, a.rulePriority, b.sectionPriority, b.sectionId,
                       b.rulePriority);
}

AMConfig::AMConfig() : loadIds_(std::make_unique<LoadIds>()) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("AMConfig: constructor");
}

AMConfig::~AMConfig() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("AMConfig: destructor");
}

// ---- The model.

void AMConfig::SortGroup(std::vector<AMRuleConfig>& rules) const {
    // The caller holds the maps lock, since `rules` is a list inside groupRules_.
    if (rules.size() < 2) return;
    // A list already in rule order is left as it is.
    bool inOrder = true;
    for (size_t i = 1; i < rules.size() && inOrder; ++i) inOrder = !RulePrecedes(rules[i], rules[i - 1]);
    if (inOrder) return;
    // Sorted by small keys, the records moved once: a key is the section priority, the rank
    // of the section id among the group's ids in text order, the rule priority and the
    // record's place, which keeps records of equal rule order as they were (a stable sort).
    std::vector<const SharedText*> sections;
    // Neighbours with the same section id are collected once, which keeps this list short when
    // rules arrive section by section.
    for (const AMRuleConfig& rule : rules)
        if (sections.empty() || !(*sections.back() == rule.sectionId)) sections.push_back(&rule.sectionId);
    auto byText = [](const SharedText* a, const SharedText* b) { return a->compare(*b) < 0; };
    std::sort(sections.begin(), sections.end(), byText);
    // Unique drops only neighbours, so it needs the sort above. The ids "s2", "s1", "s2" become
    // "s1", "s2", and the three records get the ranks 1, 0 and 1.
    sections.erase(std::unique(sections.begin(), sections.end(),
                               [](const SharedText* a, const SharedText* b) { return *a == *b; }),
                   sections.end());
    struct Key {
        uint64_t sectionPriority;
        uint64_t rulePriority;
        uint32_t section;
        uint32_t place;
        bool operator<(const Key& o) const {
            if (sectionPriority != o.sectionPriority) return sectionPriority < o.sectionPriority;
            if (section != o.section) return section < o.section;
            if (rulePriority != o.rulePriority) return rulePriority < o.rulePriority;
            // The place makes each key unique, which gives std::sort the result of a stable sort.
            return place < o.place;
        }
    };
    std::vector<Key> keys;
    keys.reserve(rules.size());
    uint32_t section = 0;
    for (size_t i = 0; i < rules.size(); ++i) {
        const AMRuleConfig& rule = rules[i];
        // The rank of the record before is reused while the section stays the same; otherwise it
        // is found by binary search in the sorted ids.
        if (i == 0 || !(rule.sectionId == rules[i - 1].sectionId))
            section = static_cast<uint32_t>(
                std::lower_bound(sections.begin(), sections.end(), &rule.sectionId, byText) -
                sections.begin());
        keys.push_back({rule.sectionPriority, rule.rulePriority, section, static_cast<uint32_t>(i)});
    }
    std::sort(keys.begin(), keys.end());
    std::vector<AMRuleConfig> sorted;
    sorted.reserve(rules.size());
    // The records' texts move away here. `sections` points into those records, so it must not be
    // read after this.
    for (const Key& key : keys) sorted.push_back(std::move(rules[key.place]));
    rules.swap(sorted);
}

// The first record of a group's list, which is its best because the lists are kept in rule order.
// A group without rules gives a default record, so callers test `valid`. Call it with the maps
// lock held.
AMRuleConfig AMConfig::GetGroupTopRule(const std::string& groupId) const {
    auto it = groupRules_.find(groupId);
    if (it == groupRules_.end() || it->second.empty()) return AMRuleConfig();
    return it->second.front();
}

// The name of the group whose top rule wins, or an empty string when none of the groups has a
// rule. Call it with the maps lock held.
std::string AMConfig::GetWinningGroup(const std::set<std::string>& groupIds) const {
    const std::string* winner = nullptr;
    WinningRule(groupIds, &winner);
    return winner == nullptr ? std::string() : *winner;
}

// Compares only the top rule of each group. The result points into groupRules_ and *group into
// `groupIds`, so both are good only while the maps lock is held and the set lives. When nothing
// wins, it returns null and leaves *group untouched, which is why callers set it to null first.
const AMRuleConfig* AMConfig::WinningRule(const std::set<std::string>& groupIds,
                                          const std::string** group) const {
    const AMRuleConfig* best = nullptr;
    for (const std::string& id : groupIds) {
        auto it = groupRules_.find(id);
        if (it == groupRules_.end() || it->second.empty()) continue;
        const AMRuleConfig& top = it->second.front();
        if (!top.valid) continue;
        // Only a rule that strictly precedes the best one replaces it, so a tie stays with the
        // group whose id comes first in the set. With section priorities 10 in group a and 5 in
        // group b, b wins.
        if (best == nullptr || RulePrecedes(top, *best)) {
            best = &top;
            *group = &id;
        }
    }
    return best;
}

bool AMConfig::AddRuleToGroup(const std::string& groupId, const AMRuleConfig& rule) {
    // Every list is kept in rule order, so the record goes after the last one it does not
    // precede: the order an append and a stable re-sort would give, without the re-sort.
    std::vector<AMRuleConfig>& rules = groupRules_[groupId];
    // A record of the same rule already in the list is not looked for; HandleRuleChange takes the
    // old rule's records out before it adds the new ones.
    rules.insert(std::upper_bound(rules.begin(), rules.end(), rule, RulePrecedes), rule);
    return true;
}

// Removes one record, the first with this rule id. A rule with two context profiles has two
// records in a group, and HandleRuleChange calls this once for each profile.
bool AMConfig::RemoveRuleFromGroup(const std::string& groupId, uint32_t ruleId) {
    auto it = groupRules_.find(groupId);
    if (it == groupRules_.end()) return false;
    auto& rules = it->second;
    auto rule =
        std::find_if(rules.begin(), rules.end(), [&](const AMRuleConfig& r) { return r.ruleId == ruleId; });
    if (rule == rules.end()) return false;
    rules.erase(rule);
    // A group whose last rule goes leaves the map as well, just as a full load drops groups that
    // no rule names.
    if (rules.empty()) groupRules_.erase(it);
    return true;
}

// Copies the settings out under the lock, so the caller can use them after it is released. It
// takes the maps lock itself; code that already holds the lock reads profiles_ directly.
bool AMConfig::LookupProfile(const std::string& contextProfileId, AMProfileConfig* out) {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("AMConfig : Looking up for profile : %s", contextProfileId.c_str());
    Locks::ScopedLock guard(&mapsLock_);
    auto it = profiles_.find(contextProfileId);
    if (it == profiles_.end()) return false;
    *out = it->second;
    return true;
}

bool AMConfig::AddVmConfig(pelgi::MuxConfigMsg& msg, const std::string& vmId,
                           const std::string& contextProfileId, const std::string& ruleId,
                           const std::string& action, int operation) {
    AMProfileConfig profile;
    // Without settings there is nothing to tell the multiplexer: the VM is left out of the message
    // and the caller learns it from the result.
    if (!LookupProfile(contextProfileId, &profile)) return false;
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put(
            "AMConfig: added configuration for VM ID : %s, Context Profile ID : %s, action : %s, RuleId : %s",
            vmId.c_str(), contextProfileId.c_str(), action.c_str(), ruleId.c_str());
    AppendVm(msg, vmId, profile, ruleId, action, operation);
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Config data sent to mux is %s", profile.fileCategories.c_str());
    return true;
}

bool AMConfig::AddVmConfigs(pelgi::MuxConfigMsg& msg, const std::vector<AMVmConfigEntry>& entries) {
    bool added = false;
    // The call stands before the ||, so an earlier success does not skip the entries that follow.
    for (const AMVmConfigEntry& e : entries)
        added = AddVmConfig(msg, e.vmId, e.contextProfileId, e.ruleId, e.action, e.operation) || added;
    return added;
}

// Sends a message for a single VM, or nothing when its profile has no known settings.
void AMConfig::PushVmConfig(const std::string& vmId, const std::string& contextProfileId,
                            const std::string& ruleId, const std::string& action, int operation) {
    auto msg = std::make_shared<pelgi::MuxConfigMsg>();
    if (AddVmConfig(*msg, vmId, contextProfileId, ruleId, action, operation)) PushToMux(msg);
}

// Sends the entries in one message. An empty list, or one whose profiles are all unknown, causes
// no push, so the multiplexer gets no empty change.
void AMConfig::PushIfAny(const std::vector<AMVmConfigEntry>& entries) {
    auto msg = std::make_shared<pelgi::MuxConfigMsg>();
    if (AddVmConfigs(*msg, entries)) PushToMux(msg);
}

// Reads each field in a try block of its own, so one that is missing stays empty while the others
// are still taken. Empty or unreadable JSON gives settings with all fields empty, and no exception
// leaves for these cases.
AMProfileConfig AMConfig::ParseSolutionConfig(const std::string& json) {
    namespace pt = boost::property_tree;
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("AMConfig: Json string : %s", json.c_str());
    AMProfileConfig out;
    if (json.empty()) return out;
    pt::ptree root;
    try {
        // Checked before the reader sees the text; the exception lands in the catch below and is
        // logged like a syntax error.
        if (TooDeep(json)) throw std::runtime_error("nested more than 32 levels deep");
        std::istringstream in(json);
        pt::read_json(in, root);
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX729")
            .put("AMConfig : Exception while parsing JSON string, %s", e.what());
        return out;
    }
    // `line` is a format text with one %s, filled with the exception's message.
    auto missing = [](const char* line, const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).tag("errorCode:CTX729").put(line, e.what());
    };
    // Stays an empty tree when "solution_config" is missing; the reads of its fields below then
    // fail one by one and log their own lines.
    pt::ptree solution;
    try {
        solution = root.get_child("solution_config");
    } catch (const std::exception& e) {
        missing("AMConfig : Exception while retrieving solutionConfig from JSON, %s", e);
    }
    // The service id is only logged; the result does not carry it.
    try {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("AMConfig : service_id : %s", solution.get<std::string>("service_id").c_str());
    } catch (const std::exception& e) {
        missing("AMConfig : Exception while retrieving service id from JSON, %s", e);
    }
    try {
        out.solutionId = solution.get<std::string>("solution_id");
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("AMConfig : solution_id : %s", out.solutionId.c_str());
    } catch (const std::exception& e) {
        missing("AMConfig : Exception while retrieving solution_id from JSON, %s", e);
    }
    try {
        out.vendorTemplateKey = solution.get<std::string>("vendor_template_key");
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("AMConfig : vendor template key : %s", out.vendorTemplateKey.c_str());
    } catch (const std::exception& e) {
        missing("AMConfig : Exception while retrieving vendor_template_key from JSON, %s", e);
    }
    try {
        // Taken from the root, unlike the ids above: {"solution_config": {"solution_id": "7"},
        // "file_categories": "X"} gives solution id "7" and file categories "X".
        out.fileCategories = root.get<std::string>("file_categories");
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("AMConfig : file types : %s", out.fileCategories.c_str());
    } catch (const std::exception& e) {
        missing("AMConfig : Exception while retrieving file categories from JSON, %s", e);
    }
    return out;
}

// The one way out to the multiplexer, for full and single pushes alike; callers release the maps
// lock first. It returns 0 on success. A success does not empty the error list, which
// ComputeFullConfig does after a full push.
uint32_t AMConfig::PushToMux(const std::shared_ptr<pelgi::MuxConfigMsg>& msg) {
    msg->set_config_kind(2);
    const uint32_t status = PelgiConfig::PushMuxConfig(msg);
    if (status == 0) {
        ReportContextError(kConfigured, kConfiguredText);
        return 0;
    }
    // Only a failure of the socket touches the connection state, and only while that state is
    // still UNINITIALIZED.
    if (status == OVSEC_MUX_ERROR_UNIX_SOCKET) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("AMConfig: Failed to push AMConfig to MUX");
        PelgiConfig& config = PelgiConfig::GetInstance();
        if (config.GetMuxConnectionState() == PelgiConfig::UNINITIALIZED) {
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put("AMConfig: Changing muxConnectionState from UNINITIALIZED to MUX_DISCONNECTED");
            config.SetMuxConnectionStateIfUninitialized(PelgiConfig::MUX_DISCONNECTED);
        }
    }
    ReportContextError(kMuxError, kMuxText);
    // Repeated push failures do not pile up, since IsNewError keeps a single entry for this code.
    AddErrorMessage(kErrorMux, std::nullopt, kMuxText);
    return status;
}

// Rebuilds the maps from a complete read under one hold of the maps lock, so a monitor update
// finds either the old state or the new one. It then works out each VM's winning rule and pushes
// the result as a full configuration after the lock is released.
void AMConfig::ComputeFullConfig(const std::list<db::TypedObjectMsg>& objects) {
    auto msg = std::make_shared<pelgi::MuxConfigMsg>();
    msg->set_full_config(true);
    msg->set_config_kind(2);
    size_t skipped = 0;
    // One message of each kind, reused for every record (a parse keeps the room of the one
    // before); each id's text is built once, and each group's list found by the id's halves,
    // as is a section's priority for the rules that follow their section (the database answers
    // the sections first); a section after a rule has every rule's priority set again.
    db::VmGroupRelationMsg relation;
    db::RuleSectionMsg section;
    db::RuleMsg rule;
    db::ContextProfileMsg profile;
    // anyRule is set once a record has been placed; a section that arrives after that raises
    // sectionAfterRule, because records may then hold a priority that was not known yet.
    bool anyRule = false, sectionAfterRule = false;
    {
        Locks::ScopedLock guard(&mapsLock_);
        LoadIds& ids = *loadIds_;
        ids.BeginLoad();
        // The VMs of the load before: each VM this load names takes over its entry (no new
        // blocks when its groups are the same); the rest go after the load.
        std::unordered_map<std::string, std::set<std::string>> previous;
        // After the swap vmGroups_ starts empty, and a VM this load does not name disappears
        // together with `previous`.
        previous.swap(vmGroups_);
        vmGroups_.reserve(previous.size());
        // Cleared rather than updated, so that sections no longer in the database lose their
        // priority.
        sectionPriorities_.clear();
        // Each group's list keeps its room and its records for this load, which takes their
        // places; what is left of them and the groups left without a rule go after the load.
        profiles_.clear();
        for (const db::TypedObjectMsg& object : objects) {
            switch (object.object_type()) {
                case db::VM_GROUP_RELATION: {
                    if (!ParseLoaded(object, "a VM-group relation", &relation)) {
                        ++skipped;
                        break;
                    }
                    // A VM in no group is not tracked; an entry it had before goes with
                    // `previous`.
                    if (relation.group_ids_size() == 0) break;
                    // The new map is searched first because a load may name a VM twice; the second
                    // record then replaces the groups of the first.
                    auto vm = vmGroups_.find(relation.vm_id());
                    if (vm == vmGroups_.end()) {
                        // Extracting moves the map node itself, with the set from the load before
                        // still in it, which SameGroups can then compare with the new ids.
                        auto node = previous.extract(relation.vm_id());
                        vm = node.empty() ? vmGroups_.try_emplace(relation.vm_id()).first
                                          : vmGroups_.insert(std::move(node)).position;
                    }
                    std::set<std::string>& groups = vm->second;
                    if (!SameGroups(groups, relation.group_ids(), ids)) {
                        groups.clear();
                        for (const db::UuidMsg& group : relation.group_ids())
                            groups.insert(ids.Of(group).text.str());
                    }
                    break;
                }
                case db::RULE_SECTION: {
                    if (!ParseLoaded(object, "a rule section", &section)) {
                        ++skipped;
                        break;
                    }
                    if (section.section_type() != kSectionType) break;
                    LoadIds::Entry& known = ids.Of(section.id());
                    // Kept in two places: the map serves later changes and the second pass below,
                    // the table entry serves the rules that follow in this load.
                    sectionPriorities_[known.text.str()] = section.priority();
                    known.sectionPriority = section.priority();
                    sectionAfterRule = sectionAfterRule || anyRule;
                    break;
                }
                case db::RULE: {
                    if (!ParseLoaded(object, "a rule", &rule)) {
                        ++skipped;
                        break;
                    }
                    if (rule.rule_type() != kRuleType || rule.context_profile_ids_size() == 0) break;
                    // For a section not seen yet, or of another type, the priority here is still
                    // the largest value.
                    const LoadIds::Entry& known = ids.Of(rule.section_id());
                    LoadedRule record{rule.rule_id(), known.sectionPriority,     rule.priority(), &known.text,
                                      nullptr,        &ActionText(rule.action())};
                    const int profiles = rule.context_profile_ids_size();
                    // One record is made for each pair of profile and group: 2 profiles applied to
                    // 3 groups give 6 records.
                    for (int p = 0; p < profiles; ++p) {
                        // Of may add entries here and in the loop below; `known` and the pointers
                        // in `record` stay valid because entries do not move on insertion.
                        record.contextProfileId = &ids.Of(rule.context_profile_ids(p)).text;
                        if (!rule.has_applied_to()) {
                            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                                .put("AMConfig: No applied to field found in new rule with profileId : %s",
                                     record.contextProfileId->c_str());
                            continue;
                        }
                        const auto& groups = rule.applied_to().group_ids();
                        for (int g = 0; g < groups.size(); ++g) {
                            LoadIds::Entry& group = ids.Of(groups[g]);
                            // The first rule that names the group in this load finds its list,
                            // which may still hold the last load's records for Place to overwrite,
                            // or creates it.
                            if (group.rules == nullptr) group.rules = &groupRules_[group.text.str()];
                            anyRule = true;
                            // In load order: a list out of rule order is sorted once, below,
                            // when the section priorities are known.
                            Place(group, record);
                        }
                    }
                    break;
                }
                case db::CONTEXT_PROFILE: {
                    if (!ParseLoaded(object, "a context profile", &profile)) {
                        ++skipped;
                        break;
                    }
                    for (const auto& attribute : profile.attributes()) {
                        // Only profiles with such an attribute and a value are tracked. If there
                        // are several, the last one's settings remain.
                        if (attribute.key() == kJiv && attribute.values_size() > 0)
                            profiles_[ids.Of(profile.id()).text.str()] =
                                ParseSolutionConfig(attribute.values(0));
                    }
                    break;
                }
                default:
                    break;
            }
        }
        std::unordered_set<const std::vector<AMRuleConfig>*> named;
        for (LoadIds::Entry& group : ids.Entries()) {
            if (group.rules == nullptr) continue;
            std::vector<AMRuleConfig>& rules = *group.rules;
            // Cuts off what the last load had beyond this load's records.
            rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(group.loaded), rules.end());
            // Lists are remembered by address, which lets the clean-up below recognise them
            // without comparing group names.
            named.insert(&rules);
            // The order noted while loading rests on priorities that may have been missing, so
            // each one is looked up again and the list goes to SortGroup regardless of inOrder.
            if (sectionAfterRule) {
                for (AMRuleConfig& r : rules) {
                    auto found = sectionPriorities_.find(r.sectionId.str());
                    r.sectionPriority = found == sectionPriorities_.end() ? UINT64_MAX : found->second;
                }
                SortGroup(rules);
            } else if (!group.inOrder) {
                SortGroup(rules);
            }
        }
        // Groups without a rule in this load go, including lists left from the load before.
        std::erase_if(groupRules_, [&](const auto& entry) { return named.count(&entry.second) == 0; });
        // Comes after the last use of the table's entries, since it may move or drop them.
        ids.EndLoad();
        msg->mutable_vms()->Reserve(static_cast<int>(vmGroups_.size()));
        for (const auto& [vm, groups] : vmGroups_) {
            const std::string* winner = nullptr;
            const AMRuleConfig* best = WinningRule(groups, &winner);
            // A VM whose groups have no rule gets no entry in the full configuration.
            if (best == nullptr) continue;
            const AMRuleConfig& top = *best;
            // The profiles are read here directly: the maps lock is held.
            auto settings = profiles_.find(top.contextProfileId.str());
            // Only the winning rule is tried: when its profile has no settings the VM is left out,
            // and the next best rule does not step in.
            if (settings == profiles_.end()) {
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put("AMConfig: Context Profile id : %s does not exist", top.contextProfileId.c_str());
                continue;
            }
            AppendVm(*msg, vm, settings->second, std::to_string(top.ruleId), top.action.str(), 1);
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put("VM Id : %s, Tag added : %s, Action : %s", vm.c_str(),
                     msg->vms(msg->vms_size() - 1).solutions(0).tag().c_str(), top.action.c_str());
        }
    }
    // Done after the lock is released. A failed push keeps the error list and has already added
    // its own entry.
    if (PushToMux(msg) == 0) ClearErrorMessage();
    if (skipped == 0) return;
    // Reported after the push, whose success empties the error list.
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:CTX351")
        .put("AMConfig: Full load pushed without %zu records that do not parse", skipped);
    ReportContextError(kUpdateError, kUpdateText);
    AddErrorMessage(kErrorDatabase, std::nullopt, kUpdateText);
}

// ---- The database traffic.

void AMConfig::ConfigureTarnDbMonitor(boost::shared_ptr<zem::tarndb::TarnDbClientInterface> database) {
    // Kept even when it is null; GetAllFromTarnDb, the barrier answer and WriteErrorMessage each
    // test it before use.
    db_ = std::move(database);
    if (!db_) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX356")
            .put("AMConfig: Failed to configure Pelgi AM Config monitor in TarnDB");
        ReportContextError(kMonitorError, kMonitorText);
        return;
    }
    // Through the owner's current feeder: a core started again replaces this object, and the
    // database keeps a module's first registration.
    db_->RegisterMonitorCallback(
        kModuleId,
        [](const db::MonitorUpdateMsg& update) {
            // When there is no current object, the update is dropped.
            if (auto am = PelgiConfig::GetInstance().Am()) am->TarnDbMonitorCallback(update);
        },
        [] {
            if (auto am = PelgiConfig::GetInstance().Am()) am->TarnDbBarrierCallback();
        },
        1);
    zem::tarndb::TarnDbClientInterface::Statements statements;
    // The types of the full read plus the barrier, which concerns only the running changes.
    for (db::ObjectType type :
         {db::VM_GROUP_RELATION, db::CONTEXT_PROFILE, db::RULE, db::RULE_SECTION, db::BARRIER}) {
        db::MonitorStatementMsg statement;
        statement.mutable_object()->set_object_type(type);
        statement.set_fetch_values(true);
        statements.push_back(statement);
    }
    // A failure is reported, but the channel callback below is registered all the same, so full
    // loads still take place.
    if (!db_->ConfigureMonitor(statements, {}, kModuleId, 1)) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX356")
            .put("AMConfig: Failed to configure Pelgi AM Config monitor in TarnDB");
        ReportContextError(kMonitorError, kMonitorText);
    } else {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("AMConfig: Successsfully configured Pelgi  AM config monitor in TarnDB");
    }
    // Only now: the callback starts the first full load at once when the channel is up, and a
    // change written between that read and the monitor would otherwise be lost.
    db_->AddChannelStatusCallback([](bool up) {
        if (auto am = PelgiConfig::GetInstance().Am()) am->TarnDbChannelStatusCallback(up);
    });
}

// Starts a full load; the answer arrives in TarnDbGetCallback.
void AMConfig::GetAllFromTarnDb() {
    std::list<db::ObjectRequestMsg> requests;
    // Sections are asked for before rules, so that a rule usually finds its section's priority
    // known and ComputeFullConfig can do without its second pass.
    for (db::ObjectType type : {db::VM_GROUP_RELATION, db::RULE_SECTION, db::RULE, db::CONTEXT_PROFILE}) {
        requests.emplace_back();
        requests.back().set_object_type(type);
    }
    auto callback = [](const std::list<db::TypedObjectMsg>& objects, const zem::rpc::Status& status) {
        if (auto am = PelgiConfig::GetInstance().Am()) am->TarnDbGetCallback(objects, status);
    };
    // A missing database and a refused request are treated alike: both are reported and recorded,
    // and the maps stay as they are.
    if (!db_ || !db_->Get(requests, callback, 0)) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX356")
            .put("AMConfig: Failed to get tarndb objects TarnDB");
        ReportContextError(kMonitorError, kMonitorText);
        AddErrorMessage(kErrorDatabase, std::nullopt, kMonitorText);
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("AMConfig: Successsfully called Pelgi TarnDb Getin TarnDB");
}

void AMConfig::TarnDbGetCallback(const std::list<db::TypedObjectMsg>& objects,
                                 const zem::rpc::Status& status) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("AMConfig : TarnDb get call");
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("AMConfig: TarnDbGetCallback called, #objects: %zu, rpc status: %d", objects.size(),
             status.code());
    // After a failed read the maps and the multiplexer keep their last state; nothing is computed
    // from a partial answer.
    if (!status.ok()) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX355")
            .put("AMConfig: TarnDbGetCallback rpc status failure: %d", status.code());
        ReportContextError(kUpdateError, kUpdateText);
        AddErrorMessage(kErrorDatabase, std::nullopt, kUpdateText);
        return;
    }
    // Exceptions are turned into error records here, so none of them reaches the database client
    // that made the call.
    try {
        ComputeFullConfig(objects);
    } catch (const CtxtProtobufError& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX152")
            .put("AMConfig: Error in serializing AM config protobuf message, error: %s", e.what());
        ReportContextError(kSerializeError, kSerializeText);
        AddErrorMessage(kErrorDatabase, std::nullopt, kSerializeText);
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX351")
            .put("AMConfig: Unhandled exception in processing AM config updates");
        ReportContextError(kUpdateError, kUpdateText);
        AddErrorMessage(kErrorDatabase, std::nullopt, kUpdateText);
    }
}

// A channel that comes up starts a full load, because changes may have been missed while it was
// down. Going down is only logged; the maps and the last pushed configuration stay.
void AMConfig::TarnDbChannelStatusCallback(bool up) {
    if (up) {
        GetAllFromTarnDb();
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("AMConfig: TarnDb channel status is down");
}

// Reads the database again instead of sending from the maps, so the multiplexer gets a full
// configuration built from current records.
void AMConfig::HandleMuxReconnect() {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("AMConfig : Handle mux reconnect called");
    GetAllFromTarnDb();
}

// Only logs; barriers are answered in TarnDbMonitorCallback, where they arrive as objects.
void AMConfig::TarnDbBarrierCallback() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("AMConfig: TarnDbBarrierCallback entered");
}

// Must be called from inside a catch block: the bare throw raises the current exception again so
// that one place can sort it by type. Outside a handler that throw would end the program.
void AMConfig::ReportUpdateException(const Entity& entity) {
    try {
        throw;
    } catch (const CtxtProtobufError& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX152")
            .put("AMConfig: Error in serializing AM config protobuf message, error: %s", e.what());
        ReportContextError(kSerializeError, kSerializeText);
        AddErrorMessage(kErrorDatabase, entity, kSerializeText);
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX351")
            .put("AMConfig: Unhandled exception encountered while processing AMConfig");
        ReportContextError(kUpdateError, kUpdateText);
        AddErrorMessage(kErrorDatabase, entity, kUpdateText);
    }
}

// Turns one database change into a call of the matching handler with the new and the old record. A
// record missing on one side is passed as an empty message, which the handlers take as "was not
// there" or "is gone".
void AMConfig::TarnDbMonitorCallback(const db::MonitorUpdateMsg& update) {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("AMConfig: Received Tarndb Monitor callback for AMConfig");
    // The database sends a removal ("delete", "flush") without a new record and with the record
    // that went as the old one; it is handled as a change from that record to an empty one.
    const bool removal = !update.has_new_value() && update.has_old_value();
    if ((!update.has_new_value() && !removal) || !update.has_object_type()) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("AMConfig: Ignoring TarnDb callback for empty message");
        return;
    }
    // Names the object in the error list. It stays at zero until a case sets it, so a record that
    // does not parse is recorded under the zero id.
    db::UuidMsg entity;
    entity.set_left(0);
    entity.set_right(0);
    // Set only by the types whose errors are kept per object, and before the handler runs; the
    // clearing itself happens after the handler has returned.
    bool clearEntity = false;
    try {
        switch (update.object_type()) {
            case db::VM_GROUP_RELATION: {
                db::VmGroupRelationMsg now, old;
                if (!removal)
                    now = ParseRecord<db::VmGroupRelationMsg>(update.new_value(), "a VM-group relation");
                if (update.has_old_value())
                    old = ParseRecord<db::VmGroupRelationMsg>(update.old_value(), "a VM-group relation");
                HandleVmGroupRelationChange(now, old);
                break;
            }
            case db::CONTEXT_PROFILE: {
                db::ContextProfileMsg now, old;
                if (!removal)
                    now = ParseRecord<db::ContextProfileMsg>(update.new_value(), "a context profile");
                if (update.has_old_value())
                    old = ParseRecord<db::ContextProfileMsg>(update.old_value(), "a context profile");
                // A removal carries only the old record, so the id has to come from there.
                entity = removal ? old.id() : now.id();
                clearEntity = true;
                HandleContextProfileChange(now, old);
                break;
            }
            case db::RULE: {
                db::RuleMsg now, old;
                if (!removal) now = ParseRecord<db::RuleMsg>(update.new_value(), "a rule");
                if (update.has_old_value()) old = ParseRecord<db::RuleMsg>(update.old_value(), "a rule");
                // A rule has a number rather than a uuid; it goes into the left half with the
                // right at zero, so rule 1005 becomes (1005, 0).
                entity.set_left(removal ? old.rule_id() : now.rule_id());
                clearEntity = true;
                HandleRuleChange(now, old);
                break;
            }
            case db::BARRIER: {
                // A barrier that is removed needs no answer.
                if (removal) break;
                auto barrier = ParseRecord<db::BarrierMsg>(update.new_value(), "a barrier");
                if (!barrier.has_barrier_id()) break;
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put("AMConfig : Barrier number updated :%lu ",
                         static_cast<unsigned long>(barrier.barrier_id()));
                // The answer repeats the barrier's id under this writer's name and is written as
                // an object of its own.
                db::ProcessedBarrierMsg processed;
                processed.set_barrier_id(barrier.barrier_id());
                processed.set_realized_by(kBarrierWriter);
                db::ModifyRequestMsg request;
                db::TypedObjectMsg* object = request.add_modify()->mutable_put()->mutable_object();
                object->set_object_type(db::PROCESSED_BARRIER);
                object->set_value(processed.SerializeAsString());
                // The empty callback means that the outcome of the write is not looked at.
                if (db_) db_->Modify({request}, zem::tarndb::TarnDbClientInterface::ModifyCallback());
                break;
            }
            case db::RULE_SECTION: {
                db::RuleSectionMsg now, old;
                if (!removal) now = ParseRecord<db::RuleSectionMsg>(update.new_value(), "a rule section");
                if (update.has_old_value())
                    old = ParseRecord<db::RuleSectionMsg>(update.old_value(), "a rule section");
                const db::RuleSectionMsg& section = removal ? old : now;
                entity = section.id();
                // Sections of other types leave before clearEntity is set, so they change neither
                // the maps nor the error list.
                if (section.section_type() != kSectionType) break;
                clearEntity = true;
                db::RuleSectionOpMsg op;
                // A deletion shows in two ways: as a removal without a new record, or as a change
                // whose operation carries the delete code. An operation that does not parse counts
                // as no deletion.
                const bool deleted =
                    removal || (update.has_operation() && op.ParseFromString(update.operation()) &&
                                op.has_operation() && op.operation().op_code() == kOpDeleted);
                if (deleted) ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("AMConfig : Rule section delete");
                HandleRuleSectionChange(now, old, deleted);
                break;
            }
            default:
                break;
        }
        // Reached only when the handler did not throw. A failed push is recorded without an
        // entity, so this does not wipe it.
        if (clearEntity) {
            ClearErrorForEntity(entity);
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("AMConfig : Cleared Error for Entity");
        }
    } catch (...) {
        ReportUpdateException(entity);
    }
}

// ---- The incremental changes.

void AMConfig::HandleVmGroupRelationChange(const db::VmGroupRelationMsg& newRelation,
                                           const db::VmGroupRelationMsg& oldRelation) {
    // Compares the groups before and after: a VM with groups gets its new winner, a VM without
    // groups loses its configuration and its entry.
    const std::set<std::string> now = GroupIds(newRelation.group_ids());
    const std::set<std::string> old = GroupIds(oldRelation.group_ids());
    for (const std::string& g : now)
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("AMConfig : New Group ID:  %s, VM UUID %s", g.c_str(), newRelation.vm_id().c_str());
    for (const std::string& g : old)
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("AMConfig : Old Group ID:  %s, VM UUID %s", g.c_str(), oldRelation.vm_id().c_str());
    if (!now.empty()) {
        AMRuleConfig rule;
        int operation = 0;
        {
            Locks::ScopedLock guard(&mapsLock_);
            const std::string winner = GetWinningGroup(now);
            if (winner.empty()) {
                // None of the new groups has a rule. If one of the old groups does, its
                // configuration is withdrawn with operation 2: a VM moved from group a, which has
                // rules, to group b, which has none, gets a remove entry for a's top rule.
                const std::string before = GetWinningGroup(old);
                if (!before.empty()) {
                    rule = GetGroupTopRule(before);
                    operation = 2;
                }
            } else {
                rule = GetGroupTopRule(winner);
                operation = 1;
            }
            // Stored whether or not there is something to push, so that a rule added later to one
            // of these groups finds the VM.
            vmGroups_[newRelation.vm_id()] = now;
        }
        // The push waits for the lock to be released because AddVmConfig takes it again to look up
        // the profile. With operation 0 the multiplexer has nothing to change.
        if (operation != 0)
            PushVmConfig(newRelation.vm_id(), rule.contextProfileId.str(), std::to_string(rule.ruleId),
                         rule.action.str(), operation);
        return;
    }
    if (old.empty()) return;
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("AMConfig : Old VMGroup Group ID:  %s, VM UUID %s", old.begin()->c_str(),
             oldRelation.vm_id().c_str());
    AMRuleConfig rule;
    {
        Locks::ScopedLock guard(&mapsLock_);
        const std::string before = GetWinningGroup(old);
        if (!before.empty()) rule = GetGroupTopRule(before);
    }
    // The old groups had a winning rule, so its configuration is taken back.
    if (rule.valid)
        PushVmConfig(oldRelation.vm_id(), rule.contextProfileId.str(), std::to_string(rule.ruleId),
                     rule.action.str(), 2);
    Locks::ScopedLock guard(&mapsLock_);
    // The VM is no longer tracked; the next rule change for its old groups passes it by.
    vmGroups_.erase(oldRelation.vm_id());
}

// Treats a change as taking the old rule out and putting the new one in, group by group. The
// entries of each step are merged with the later step winning, and one message at the end carries
// only the final state of each VM.
void AMConfig::HandleRuleChange(const db::RuleMsg& newRule, const db::RuleMsg& oldRule) {
    // An absent side is an empty message whose type does not match, so an added rule skips the
    // first half and a removed one skips the second.
    const bool oldIsAm = oldRule.rule_type() == kRuleType;
    const bool newIsAm = newRule.rule_type() == kRuleType;
    if (!oldIsAm && !newIsAm) return;
    std::vector<AMVmConfigEntry> result;
    if (oldIsAm) {
        for (const db::UuidMsg& p : oldRule.context_profile_ids()) {
            const std::string profile = Id(p);
            // The groups belong to the rule as a whole, so without them none of its other profiles
            // can have an effect either.
            if (!oldRule.has_applied_to()) {
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put("AMConfig: No applied to field found in old rule with Jiv profileId : %s",
                         profile.c_str());
                break;
            }
            for (const db::UuidMsg& g : oldRule.applied_to().group_ids()) {
                const std::string group = Id(g);
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put("AMConfig : old rule profile : %s was applied on group : %s", profile.c_str(),
                         group.c_str());
                std::vector<AMVmConfigEntry> removed;
                // Collected before the rule is taken out, while this group still wins for these
                // VMs; afterwards they could no longer be found this way.
                CollectAffectedVms(removed, group, 2);
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put("AMConfig : Deletion of old rule was enforced for group : %s", group.c_str());
                {
                    Locks::ScopedLock guard(&mapsLock_);
                    RemoveRuleFromGroup(group, oldRule.rule_id());
                }
                std::vector<AMVmConfigEntry> recomputed;
                // Gives each member of the group the rule that applies now. Members without one
                // get no entry here and so keep the remove entry collected above.
                RecomputeGroupMembers(recomputed, group);
                result = MergeVmEntries(std::move(result), std::move(removed));
                // The order of the two merges matters. If a VM loses rule 10 but still has rule
                // 20, its remove entry for 10 is replaced by the set entry for 20.
                result = MergeVmEntries(std::move(result), std::move(recomputed));
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put("AMConfig : Recomputed config for all VMs part of group : %s", group.c_str());
            }
        }
    }
    if (newIsAm) {
        for (const db::UuidMsg& p : newRule.context_profile_ids()) {
            const std::string profile = Id(p);
            if (!newRule.has_applied_to()) {
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put("AMConfig: No applied to field found in new rule with profileId : %s",
                         profile.c_str());
                break;
            }
            for (const db::UuidMsg& g : newRule.applied_to().group_ids()) {
                const std::string group = Id(g);
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put("AMConfig : profile : %s is applied on group : %s", profile.c_str(), group.c_str());
                {
                    Locks::ScopedLock guard(&mapsLock_);
                    AMRuleConfig record;
                    record.valid = true;
                    record.ruleId = newRule.rule_id();
                    record.contextProfileId = profile;
                    record.action = RuleActionText(newRule.action());
                    record.rulePriority = newRule.priority();
                    record.sectionId = Id(newRule.section_id());
                    auto section = sectionPriorities_.find(record.sectionId.str());
                    // With an unknown section the record keeps its default priority until
                    // UpdateSectionPriority sets it, once the section arrives.
                    if (section != sectionPriorities_.end()) record.sectionPriority = section->second;
                    AddRuleToGroup(group, record);
                }
                std::vector<AMVmConfigEntry> added;
                // Collected after the insertion, so only VMs whose winning group is this one are
                // listed, with the group's top rule, which need not be the new rule.
                CollectAffectedVms(added, group, 1);
                result = MergeVmEntries(std::move(result), std::move(added));
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put("AMConfig : Addition of new rule was enforced for group : %s", group.c_str());
            }
        }
    }
    // One push for the whole change, or none when no VM is affected.
    PushIfAny(result);
}

void AMConfig::HandleRuleSectionChange(const db::RuleSectionMsg& newSection,
                                       const db::RuleSectionMsg& oldSection, bool deleted) {
    // A deletion only forgets the priority. Rules that name the section keep the value they hold,
    // and nothing is pushed.
    if (deleted) {
        const std::string id = Id(oldSection.id());
        {
            Locks::ScopedLock guard(&mapsLock_);
            sectionPriorities_.erase(id);
        }
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("AMConfig : Rule section deleted : %s", id.c_str());
        return;
    }
    const std::string id = Id(newSection.id());
    // An old record without an id means that the section is new. Otherwise only a changed priority
    // has an effect, and other edits of a section end here.
    if (!oldSection.has_id() && newSection.has_id()) {
        UpdateSectionPriority(id, newSection.priority());
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("AMConfig : Rule section added : %s", id.c_str());
    } else if (oldSection.priority() != newSection.priority()) {
        UpdateSectionPriority(id, newSection.priority());
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("AMConfig : Rule section priority updated for priority :%s", id.c_str());
    }
}

// Carries a section's new priority into each rule that names it, sorts the groups touched, and
// sends their members the rule that applies now.
void AMConfig::UpdateSectionPriority(const std::string& sectionId, uint64_t priority) {
    std::vector<std::string> changed;
    {
        Locks::ScopedLock guard(&mapsLock_);
        sectionPriorities_[sectionId] = priority;
        for (auto& [group, rules] : groupRules_) {
            bool touched = false;
            for (AMRuleConfig& rule : rules) {
                // Rules that already hold this priority do not count as touched, so their groups
                // are neither sorted nor pushed.
                if (rule.sectionId == sectionId && rule.sectionPriority != priority) {
                    rule.sectionPriority = priority;
                    touched = true;
                }
            }
            if (!touched) continue;
            SortGroup(rules);
            // Only names are kept, because RecomputeGroupMembers takes the maps lock itself and
            // has to run after it is released.
            changed.push_back(group);
        }
    }
    std::vector<AMVmConfigEntry> entries;
    for (const std::string& group : changed) {
        std::vector<AMVmConfigEntry> members;
        RecomputeGroupMembers(members, group);
        // A VM that belongs to two changed groups ends up with one entry.
        entries = MergeVmEntries(std::move(entries), std::move(members));
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("AMConfig: Updated config for groupId : %s for section sectionId : %s update", group.c_str(),
                 sectionId.c_str());
    }
    PushIfAny(entries);
}

void AMConfig::HandleContextProfileChange(const db::ContextProfileMsg& newProfile,
                                          const db::ContextProfileMsg& oldProfile) {
    const std::string newId = Id(newProfile.id());
    // Whether the new record still carries settings; this decides if the old ones must be
    // withdrawn from the VMs.
    bool newHasJiv = false;
    for (const auto& attribute : newProfile.attributes())
        newHasJiv = newHasJiv || (attribute.key() == kJiv && attribute.values_size() > 0);
    if (oldProfile.has_id()) {
        const std::string oldId = Id(oldProfile.id());
        bool tracked = false;
        {
            Locks::ScopedLock guard(&mapsLock_);
            tracked = profiles_.count(oldId) != 0;
        }
        // A profile that loses its settings takes them back from the VMs that use it, while the
        // settings are still known to build the remove entries from.
        auto withdraw = std::make_shared<pelgi::MuxConfigMsg>();
        bool withdrawn = false;
        // A plain update skips the withdrawal: the entries pushed further down replace the
        // settings. Only a profile that loses them, is removed or changes its id needs remove
        // entries.
        if (tracked && (!newHasJiv || newId != oldId)) {
            std::vector<AMVmConfigEntry> users;
            CollectProfileUsers(users, oldId, 2);
            withdrawn = AddVmConfigs(*withdraw, users);
        }
        {
            Locks::ScopedLock guard(&mapsLock_);
            if (profiles_.erase(oldId) != 0)
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put("AMConfig : removed context profile %s from tracking", oldId.c_str());
        }
        // Pushed after the erase; the message was filled beforehand and no longer needs the
        // profile.
        if (withdrawn) PushToMux(withdraw);
    }
    for (const auto& attribute : newProfile.attributes()) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("AMConfig : New ContextProfile UUID %s, Attribute Type : %s", newId.c_str(),
                 attribute.key().c_str());
        if (attribute.values_size() == 0) continue;
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("AMConfig : ContextProfile value %s", attribute.values(0).c_str());
        if (attribute.key() != kJiv) continue;
        // Parsed before the lock is taken, so other threads do not wait for the JSON reader.
        AMProfileConfig settings = ParseSolutionConfig(attribute.values(0));
        {
            Locks::ScopedLock guard(&mapsLock_);
            // Must come before the push below, because AddVmConfig leaves out VMs whose profile is
            // not in the map.
            profiles_[newId] = std::move(settings);
        }
        std::vector<AMVmConfigEntry> users;
        CollectProfileUsers(users, newId);
        PushIfAny(users);
    }
}

// ---- The collectors.

void AMConfig::CollectAffectedVms(std::vector<AMVmConfigEntry>& entries, const std::string& groupId,
                                  int operation) {
    // Records are copied out under the lock and turned into entries after it, so the lock is not
    // held while the entries and log lines are made.
    std::vector<std::pair<std::string, AMRuleConfig>> affected;
    {
        Locks::ScopedLock guard(&mapsLock_);
        for (const auto& [vm, groups] : vmGroups_) {
            // Membership is not enough: a VM whose winner is another of its groups is not affected
            // by this one.
            if (groups.empty() || GetWinningGroup(groups) != groupId) continue;
            AMRuleConfig top = GetGroupTopRule(groupId);
            if (top.valid) affected.emplace_back(vm, std::move(top));
        }
    }
    for (const auto& [vm, rule] : affected) {
        entries.push_back(
            {vm, rule.contextProfileId.str(), std::to_string(rule.ruleId), rule.action.str(), operation});
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put(
                "AMConfig: Affected VM on either change of rule/context profile :  %sbelonging to group id : "
                "%s",
                vm.c_str(), groupId.c_str());
    }
}

// Unlike CollectAffectedVms, this covers each VM in the group, whichever of its groups wins, and
// gives it the winner's top rule. That is what is needed after a rule has gone or changed its
// place.
void AMConfig::RecomputeGroupMembers(std::vector<AMVmConfigEntry>& entries, const std::string& groupId) {
    std::vector<std::pair<std::string, AMRuleConfig>> members;
    {
        Locks::ScopedLock guard(&mapsLock_);
        for (const auto& [vm, groups] : vmGroups_) {
            if (groups.count(groupId) == 0) continue;
            const std::string winner = GetWinningGroup(groups);
            // No entry is made for a VM left without a rule; taking its configuration away is up
            // to the caller's remove entries.
            if (winner.empty()) {
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put("AMConfig: No group found for VM Id : %s", vm.c_str());
                continue;
            }
            members.emplace_back(vm, GetGroupTopRule(winner));
        }
    }
    for (const auto& [vm, rule] : members)
        entries.push_back(
            {vm, rule.contextProfileId.str(), std::to_string(rule.ruleId), rule.action.str(), 1});
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("AMConfig: Recomputed config for groupId : %s", groupId.c_str());
}

// Finds the VMs that get their settings from this profile by way of the groups whose top rule
// names it. The same profile in a lower rule does not reach a VM and is passed over.
void AMConfig::CollectProfileUsers(std::vector<AMVmConfigEntry>& entries, const std::string& contextProfileId,
                                   int operation) {
    std::vector<std::string> groups;
    {
        Locks::ScopedLock guard(&mapsLock_);
        for (const auto& [group, rules] : groupRules_)
            if (!rules.empty() && rules.front().contextProfileId == contextProfileId) groups.push_back(group);
    }
    // The group names were copied because CollectAffectedVms takes the maps lock for each group on
    // its own.
    for (const std::string& group : groups) {
        CollectAffectedVms(entries, group, operation);
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("AMConfig: Updated config for groupId : %s, contextProfileId : %s", group.c_str(),
                 contextProfileId.c_str());
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("AMConfig: Updated config for contextprofile Id : %s", contextProfileId.c_str());
}

// Joins two lists into one ordered by VM id, in which an entry of `b` replaces the entry of `a`
// for the same VM. With vm1 and vm2 to be removed in `a` and vm1 to be set in `b`, the result sets
// vm1 and removes vm2.
std::vector<AMVmConfigEntry> AMConfig::MergeVmEntries(std::vector<AMVmConfigEntry> a,
                                                      std::vector<AMVmConfigEntry> b) {
    auto byVm = [](const AMVmConfigEntry& x, const AMVmConfigEntry& y) { return x.vmId < y.vmId; };
    // The walk below needs both lists sorted by the same key; the stable sort keeps entries of one
    // VM in the order in which they came.
    std::stable_sort(a.begin(), a.end(), byVm);
    std::stable_sort(b.begin(), b.end(), byVm);
    std::vector<AMVmConfigEntry> out;
    out.reserve(a.size() + b.size());
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].vmId < b[j].vmId) {
            out.push_back(std::move(a[i++]));
        } else if (b[j].vmId < a[i].vmId) {
            out.push_back(std::move(b[j++]));
        } else {
            // Same VM in both: the entry of `a` is passed over and that of `b` is taken.
            ++i;
            out.push_back(std::move(b[j++]));
        }
    }
    for (; i < a.size(); ++i) out.push_back(std::move(a[i]));
    for (; j < b.size(); ++j) out.push_back(std::move(b[j]));
    return out;
}

// ---- The error records.

bool AMConfig::IsNewError(uint32_t code, const Entity& entity, const std::string& text) const {
    // The caller holds the error lock, so that the test and the insertion that follows are one
    // step.
    for (const db::RealizationErrorMsg& e : errors_) {
        if (e.code() != code) continue;
        // One entry for the multiplexer is enough, whatever its text.
        if (code == kErrorMux) return false;
        if (entity) {
            // For an object, code and id decide. A second failure with another text does not
            // replace the first.
            for (const db::UuidMsg& id : e.entities())
                if (SameEntity(id, *entity)) return false;
        } else if (e.entities_size() == 0 && e.error_message() == text) {
            // The same failure without entity again: kept once, or the list and the record
            // written from it would grow with every failed read.
            return false;
        }
    }
    return true;
}

// Adds the error unless the list already has it, then writes the list to the database in either
// case.
void AMConfig::AddErrorMessage(uint32_t code, const Entity& entity, const std::string& text) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("AMConfig : Adding error message");
    db::RealizationErrorMsg error;
    error.set_code(code);
    error.set_error_message(text);
    // Multiplexer errors concern the connection rather than one object, so the entity is left off
    // and ClearErrorForEntity cannot remove them.
    if (entity && code != kErrorMux) *error.add_entities() = *entity;
    {
        // The scope ends before WriteErrorMessage, which takes the same lock.
        Locks::ScopedLock guard(&errorLock_);
        if (IsNewError(code, entity, text)) errors_.push_back(std::move(error));
    }
    WriteErrorMessage();
}

bool AMConfig::ClearErrorForEntity(const Entity& entity) {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("AMConfig : Clearing error for entity");
    if (!entity) return false;
    {
        Locks::ScopedLock guard(&errorLock_);
        errors_.erase(std::remove_if(errors_.begin(), errors_.end(),
                                     [&](const db::RealizationErrorMsg& e) {
                                         // AddErrorMessage stores at most one entity, so looking
                                         // at the first is enough. Errors without an entity stay
                                         // until ClearErrorMessage.
                                         return e.entities_size() > 0 && SameEntity(e.entities(0), *entity);
                                     }),
                      errors_.end());
    }
    // Written even when nothing was removed.
    WriteErrorMessage();
    return true;
}

// Drops errors of each kind, including those tied to an object; ComputeFullConfig calls it after a
// full push has succeeded.
void AMConfig::ClearErrorMessage() {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("AMConfig : Clear error message");
    {
        Locks::ScopedLock guard(&errorLock_);
        errors_.clear();
    }
    WriteErrorMessage();
}

// Returns a copy, so the caller can go through it without the lock.
std::vector<db::RealizationErrorMsg> AMConfig::Errors() {
    Locks::ScopedLock guard(&errorLock_);
    return errors_;
}

// Writes the whole list as one status object rather than single errors; after a clear, this is a
// status without errors.
void AMConfig::WriteErrorMessage() {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("AMConfig : Writing error message");
    db::RuntimeStatusMsg status;
    status.set_object_type(kStatusWriter);
    {
        // The errors are copied into the message under the lock, and the database is called after
        // it is released.
        Locks::ScopedLock guard(&errorLock_);
        for (const db::RealizationErrorMsg& e : errors_) *status.add_errors() = e;
    }
    // Without a database the errors are still kept in memory, where Errors can return them.
    if (!db_) return;
    db::ModifyRequestMsg request;
    db::TypedObjectMsg* object = request.add_modify()->mutable_put()->mutable_object();
    object->set_object_type(db::RUNTIME_STATUS);
    object->set_value(status.SerializeAsString());
    db_->Modify({request}, zem::tarndb::TarnDbClientInterface::ModifyCallback());
}

}  // namespace Ctxt
