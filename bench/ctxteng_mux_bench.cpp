// One full VM configuration load through the multiplexer configuration (MuxVmFullLoad): the
// profile service's full sync of 1,000 VMs, each with two guest-introspection profiles, becomes
// one MuxConfigMsg (VmConfig's build), is serialised and pushed to the guest-introspection
// stand-in, which keeps the configuration as the multiplexer received it. Beside it
// (MuxVmFullLoad_Floor), the bare floor: the same message, built once beforehand, only
// serialised and pushed. The ratio is MuxVmFullLoad over MuxVmFullLoad_Floor (time per load).
//
// One full malware-prevention load (MuxAmFullLoad/<rules>): the database's answer of 1,000
// VM-group relations (each VM in two of 200 groups), 20 rule sections, the given number of rules
// (2,000, 20,000 or 40,000: 10, 100 or 200 per group) and 20 context profiles is parsed, each VM's
// winning rule found and the AM message serialised and pushed to the stand-in. Its floor
// (MuxAmFullLoad_Floor/<rules>) serialises and pushes the message that load produced, alone.
#include <benchmark/benchmark.h>

#include <list>
#include <string>
#include <vector>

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

// The floors' loop: the message serialised and handed to the stand-in, nothing else.
void SerialiseAndPush(benchmark::State& state, const tarvex::zem::pelgi::MuxConfigMsg& msg) {
    for (auto _ : state) {
        std::string bytes;
        msg.SerializeToString(&bytes);
        if (OVSecConfigureMux(reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<uint32_t>(bytes.size())) != 0)
            state.SkipWithError("push refused");
        state.PauseTiming();
        ovsec::Model::Instance().ResetMux();
        state.ResumeTiming();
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
    for (int i = 0; i < rules; ++i) {
        db::RuleMsg r;
        r.set_rule_id(1000 + i);
        r.set_rule_type(6);
        *r.mutable_section_id() = Id(2, i % kSections);
        r.set_priority(i);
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

void MuxAmFullLoad_Floor(benchmark::State& state) {
    zem::Logger::logLevel = zem::LOG_LEVEL_ERROR;
    {
        Ctxt::AMConfig am;
        am.TarnDbGetCallback(AmObjects(static_cast<int>(state.range(0))), zem::rpc::Status::Ok());
    }
    const auto pushed = ovsec::Model::Instance().MuxConfigs();
    if (pushed.size() != 1) {
        state.SkipWithError("push refused");
        return;
    }
    tarvex::zem::pelgi::MuxConfigMsg msg;
    msg.ParseFromString(pushed[0]);
    if (msg.vms_size() != kVms) state.SkipWithError("a VM is missing");
    ovsec::Model::Instance().ResetMux();
    SerialiseAndPush(state, msg);
}

}  // namespace

BENCHMARK(MuxVmFullLoad)->UseRealTime();
BENCHMARK(MuxVmFullLoad_Floor)->UseRealTime();
BENCHMARK(MuxAmFullLoad)->Arg(2000)->Arg(20000)->Arg(40000)->UseRealTime();
BENCHMARK(MuxAmFullLoad_Floor)->Arg(2000)->Arg(20000)->Arg(40000)->UseRealTime();
BENCHMARK_MAIN();
