// One full VM configuration load through the multiplexer configuration (MuxVmFullLoad): the
// profile service's full sync of 1,000 VMs, each with two guest-introspection profiles, becomes
// one MuxConfigMsg (VmConfig's build), is serialised and pushed to the guest-introspection
// stand-in, which keeps the configuration as the multiplexer received it. Beside it
// (MuxVmFullLoad_Floor), the bare floor: the same message, built once beforehand, only
// serialised and pushed. The ratio is MuxVmFullLoad over MuxVmFullLoad_Floor (time per load).
//
// One full malware-prevention load (MuxAmFullLoad/<rules>): the database's answer of 1,000
// VM-group relations (each VM in two of 200 groups), 20 rule sections, the given number of rules
// (2,000, 20,000 or 40,000: 10, 100 or 200 per group, their priorities shuffled) and 20 context
// profiles is parsed, each VM's winning rule found and the AM message serialised and pushed to
// the stand-in. Its floor (MuxAmFullLoad_Floor/<rules>) does the same work without the
// configuration's layers: every record parsed with plain protobuf (one reused message per kind),
// the "JIV" values read with the same JSON reader, only each group's first rule in rule order
// kept, in a table keyed by the two
// 64-bit halves of the ids (no texts, no per-group lists, no locks, no health reports or error
// records), each VM's winner picked and the same message built, serialised and pushed. The
// setup checks that it builds a message of the same size as the load's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <list>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "app/ctxteng/muxconfig/am_config.h"
#include "app/ctxteng/muxconfig/pelgi_config.h"
#include "app/ctxteng/muxconfig/vm_config.h"
#include "framework/logger.h"
#include "platform/ovsec/ovsec.h"
#include "platform/ovsec/ovsec_model.h"
#include "proto/pelgi.pb.h"
#include "proto/tarndb.pb.h"

namespace {

constexpr int kVms = 1000;

std::vector<zem::olk::ProfileUpdate> FullSync() {
    std::vector<zem::olk::ProfileUpdate> updates;
    for (int i = 0; i < kVms; ++i) {
        zem::olk::ProfileUpdate u;
        u.entityType = zem::olk::ENTITY_VM;
        u.entityId = "50112233-4455-6677-8899-" + std::to_string(100000000000 + i);
        for (const char* solution : {"6341068275337662001", "6341068275337662002"}) {
            auto p = std::make_shared<tarvex::zem::tarndb::ProfileMsg>();
            p->set_profile_type(5);
            p->mutable_gi_service()->set_tag(std::string("profile-") + std::to_string(i % 200));
            p->mutable_gi_service()->set_solution_id(solution);
            u.newProfiles.push_back(p);
        }
        updates.push_back(std::move(u));
    }
    return updates;
}

void MuxVmFullLoad(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_ERROR;
    const auto updates = FullSync();
    for (auto _ : state) {
        auto msg = Ctxt::VmConfig::BuildVmConfigMessage(updates);
        msg->set_full_config(true);
        msg->set_config_kind(1);
        if (Ctxt::PelgiConfig::PushMuxConfig(msg) != 0) state.SkipWithError("push refused");
        state.PauseTiming();
        ovsec::Model::Instance().ResetMux();
        state.ResumeTiming();
    }
}

// A floor's push: the bytes handed to the stand-in, which is emptied again outside the timing.
void PushAndReset(benchmark::State& state, const std::string& bytes) {
    if (OVSecConfigureMux(reinterpret_cast<const uint8_t*>(bytes.data()),
                          static_cast<uint32_t>(bytes.size())) != 0)
        state.SkipWithError("push refused");
    state.PauseTiming();
    ovsec::Model::Instance().ResetMux();
    state.ResumeTiming();
}

// The floors' loop: the message serialised and handed to the stand-in, nothing else.
void SerialiseAndPush(benchmark::State& state, const tarvex::zem::pelgi::MuxConfigMsg& msg) {
    for (auto _ : state) {
        std::string bytes;
        msg.SerializeToString(&bytes);
        PushAndReset(state, bytes);
    }
}

void MuxVmFullLoad_Floor(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_ERROR;
    SerialiseAndPush(state, *Ctxt::VmConfig::BuildVmConfigMessage(FullSync()));
}

namespace db = tarvex::zem::tarndb;

db::UuidMsg Id(uint64_t kind, uint64_t n) {
    db::UuidMsg id;
    id.set_left(kind << 48 | 0x4000);
    id.set_right(0x8000000000000000ull | n);
    return id;
}

std::list<db::TypedObjectMsg> AmObjects(int rules) {
    constexpr int kGroups = 200, kSections = 20, kProfiles = 20;
    std::list<db::TypedObjectMsg> out;
    auto add = [&](db::ObjectType type, const google::protobuf::Message& m) {
        out.emplace_back();
        out.back().set_object_type(type);
        out.back().set_value(m.SerializeAsString());
    };
    for (int i = 0; i < kVms; ++i) {
        db::VmGroupRelationMsg r;
        r.set_vm_id("50112233-4455-6677-8899-" + std::to_string(100000000000 + i));
        *r.add_group_ids() = Id(1, i % kGroups);
        *r.add_group_ids() = Id(1, (i * 7 + 3) % kGroups);
        add(db::VM_GROUP_RELATION, r);
    }
    for (int i = 0; i < kSections; ++i) {
        db::RuleSectionMsg s;
        *s.mutable_id() = Id(2, i);
        s.set_section_type(5);
        s.set_priority(1000 - i);
        add(db::RULE_SECTION, s);
    }
    // The rules arrive in no order of priority, as the database holds them: each group's rules
    // are sorted by the load.
    std::vector<int> priorities(static_cast<size_t>(rules));
    std::iota(priorities.begin(), priorities.end(), 0);
    std::shuffle(priorities.begin(), priorities.end(), std::mt19937(61));
    for (int i = 0; i < rules; ++i) {
        db::RuleMsg r;
        r.set_rule_id(1000 + i);
        r.set_rule_type(6);
        *r.mutable_section_id() = Id(2, i % kSections);
        r.set_priority(priorities[static_cast<size_t>(i)]);
        r.set_action(i % 2 ? 21 : 24);
        *r.mutable_applied_to()->add_group_ids() = Id(1, i % kGroups);
        *r.add_context_profile_ids() = Id(3, i % kProfiles);
        add(db::RULE, r);
    }
    for (int i = 0; i < kProfiles; ++i) {
        db::ContextProfileMsg p;
        *p.mutable_id() = Id(3, i);
        auto* a = p.add_attributes();
        a->set_key("JIV");
        a->add_values("{\"solution_config\": {\"service_id\": \"svc\", \"solution_id\": \"634106827533766" +
                      std::to_string(2000 + i) + "\", \"vendor_template_key\": \"vendor-" +
                      std::to_string(i) + "\"}, \"file_categories\": \"exe,dll,doc\"}");
        add(db::CONTEXT_PROFILE, p);
    }
    return out;
}

void MuxAmFullLoad(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_ERROR;
    const auto objects = AmObjects(static_cast<int>(state.range(0)));
    Ctxt::AMConfig am;
    for (auto _ : state) {
        am.TarnDbGetCallback(objects, zem::rpc::Status::Ok());
        state.PauseTiming();
        const bool pushed = ovsec::Model::Instance().MuxConfigs().size() == 1;
        ovsec::Model::Instance().ResetMux();
        state.ResumeTiming();
        if (!pushed) {
            state.SkipWithError("push refused");
            break;
        }
    }
}

// The floor's tables: an id as its two halves, each group's first rule, each profile's settings.
struct Halves {
    uint64_t left, right;
    bool operator==(const Halves&) const = default;
    bool operator<(const Halves& o) const { return left != o.left ? left < o.left : right < o.right; }
};
struct HalvesHash {
    size_t operator()(const Halves& h) const { return h.left * 0x9e3779b97f4a7c15ull ^ h.right; }
};
Halves HalvesOf(const db::UuidMsg& id) {
    return {id.left(), id.right()};
}
struct BareRule {
    uint64_t sectionPriority;
    Halves section;
    uint64_t rulePriority;
    uint32_t ruleId;
    int32_t action;
    Halves profile;
    bool Precedes(const BareRule& o) const {
        if (sectionPriority != o.sectionPriority) return sectionPriority < o.sectionPriority;
        if (!(section == o.section)) return section < o.section;
        return rulePriority < o.rulePriority;
    }
};
struct BareSettings {
    std::string solutionId, vendorTemplateKey, fileCategories;
};

// One bare full load of `objects` (sections before rules, as the database answers them).
void BareAmLoad(const std::list<db::TypedObjectMsg>& objects, std::string* bytes) {
    db::VmGroupRelationMsg relation;
    db::RuleSectionMsg section;
    db::RuleMsg rule;
    db::ContextProfileMsg profile;
    std::vector<std::pair<std::string, std::vector<Halves>>> vms;
    std::unordered_map<Halves, uint64_t, HalvesHash> sections;
    std::unordered_map<Halves, BareRule, HalvesHash> top;
    std::unordered_map<Halves, BareSettings, HalvesHash> settings;
    for (const db::TypedObjectMsg& object : objects) {
        switch (object.object_type()) {
            case db::VM_GROUP_RELATION: {
                relation.ParseFromString(object.value());
                std::vector<Halves> groups;
                for (const db::UuidMsg& g : relation.group_ids()) groups.push_back(HalvesOf(g));
                vms.emplace_back(relation.vm_id(), std::move(groups));
                break;
            }
            case db::RULE_SECTION:
                section.ParseFromString(object.value());
                if (section.section_type() == 5) sections[HalvesOf(section.id())] = section.priority();
                break;
            case db::RULE: {
                rule.ParseFromString(object.value());
                if (rule.rule_type() != 6) break;
                auto priority = sections.find(HalvesOf(rule.section_id()));
                for (const db::UuidMsg& p : rule.context_profile_ids()) {
                    const BareRule r{priority == sections.end() ? UINT64_MAX : priority->second,
                                     HalvesOf(rule.section_id()),
                                     rule.priority(),
                                     rule.rule_id(),
                                     rule.action(),
                                     HalvesOf(p)};
                    for (const db::UuidMsg& g : rule.applied_to().group_ids()) {
                        auto [it, added] = top.try_emplace(HalvesOf(g), r);
                        if (!added && r.Precedes(it->second)) it->second = r;
                    }
                }
                break;
            }
            case db::CONTEXT_PROFILE: {
                profile.ParseFromString(object.value());
                for (const auto& a : profile.attributes()) {
                    if (a.key() != "JIV" || a.values_size() == 0) continue;
                    boost::property_tree::ptree root;
                    std::istringstream in(a.values(0));
                    boost::property_tree::read_json(in, root);
                    const auto& solution = root.get_child("solution_config");
                    settings[HalvesOf(profile.id())] = {solution.get<std::string>("solution_id"),
                                                        solution.get<std::string>("vendor_template_key"),
                                                        root.get<std::string>("file_categories")};
                }
                break;
            }
            default:
                break;
        }
    }
    tarvex::zem::pelgi::MuxConfigMsg msg;
    msg.set_full_config(true);
    msg.set_config_kind(2);
    for (const auto& [vmId, groups] : vms) {
        const BareRule* best = nullptr;
        Halves bestGroup{};
        for (const Halves& g : groups) {
            auto it = top.find(g);
            if (it == top.end()) continue;
            if (best == nullptr || it->second.Precedes(*best) ||
                (!best->Precedes(it->second) && g < bestGroup)) {
                best = &it->second;
                bestGroup = g;
            }
        }
        if (best == nullptr) continue;
        auto s = settings.find(best->profile);
        if (s == settings.end()) continue;
        const std::string action = Ctxt::RuleActionName(best->action);
        auto* vm = msg.add_vms();
        vm->set_operation(1);
        vm->set_vm_id(vmId);
        auto* solution = vm->add_solutions();
        solution->set_id(s->second.solutionId);
        solution->set_tag(s->second.vendorTemplateKey + "_" + action);
        solution->set_order(s->second.solutionId);
        solution->set_action(action);
        solution->set_file_categories(s->second.fileCategories);
        solution->set_rule_id(std::to_string(best->ruleId));
    }
    msg.SerializeToString(bytes);
}

void MuxAmFullLoad_Floor(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_ERROR;
    const auto objects = AmObjects(static_cast<int>(state.range(0)));
    {
        Ctxt::AMConfig am;
        am.TarnDbGetCallback(objects, zem::rpc::Status::Ok());
    }
    const auto pushed = ovsec::Model::Instance().MuxConfigs();
    ovsec::Model::Instance().ResetMux();
    std::string bytes;
    BareAmLoad(objects, &bytes);
    tarvex::zem::pelgi::MuxConfigMsg msg;
    if (pushed.size() != 1 || !msg.ParseFromString(bytes) || msg.vms_size() != kVms ||
        bytes.size() != pushed[0].size()) {
        state.SkipWithError("the floor's message is not the load's");
        return;
    }
    for (auto _ : state) {
        BareAmLoad(objects, &bytes);
        PushAndReset(state, bytes);
    }
}

}  // namespace

BENCHMARK(MuxVmFullLoad)->UseRealTime();
BENCHMARK(MuxVmFullLoad_Floor)->UseRealTime();
BENCHMARK(MuxAmFullLoad)->Arg(2000)->Arg(20000)->Arg(40000)->UseRealTime();
BENCHMARK(MuxAmFullLoad_Floor)->Arg(2000)->Arg(20000)->Arg(40000)->UseRealTime();
BENCHMARK_MAIN();
