#include "platform/olk/olk_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <memory>
#include <set>
#include <thread>

#include "proto/tarndb.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/zemda_support.h"

namespace zem::olk {
namespace {

using namespace std::chrono_literals;

constexpr int kGiService = 5;
constexpr int kKiralHostConfig = 8;
constexpr int kCommonAgentHostConfig = 15;

// The database simulator with a real client, one per test process: made by the first test that
// needs it, stopped (and its socket's folder removed) once the process's tests are done.
std::unique_ptr<zem::test_support::ConnectedDatabase>& Database() {
    static std::unique_ptr<zem::test_support::ConnectedDatabase> database;
    return database;
}

zem::test_support::ConnectedDatabase& Sim() {
    auto& database = Database();
    if (!database) {
        database = std::make_unique<zem::test_support::ConnectedDatabase>();
        EXPECT_TRUE(database->Start());
    }
    return *database;
}

class StopTheDatabase : public ::testing::Environment {
  public:
    void TearDown() override { Database().reset(); }
};
::testing::Environment* const kStopTheDatabase = ::testing::AddGlobalTestEnvironment(new StopTheDatabase);

boost::shared_ptr<zem::tarndb::TarnDbClientInterface> OpaqueDatabase() {
    return Sim().client();
}

// Profiles are passed through untouched; distinct objects are enough to follow them.
ProfilePtr Profile() {
    return std::make_shared<tarvex::zem::tarndb::ProfileMsg>();
}

struct Call {
    std::vector<ProfileUpdate> updates;
    bool fullSync;
    std::thread::id thread;
};

// Collects the calls of one registration.
struct Recorder {
    std::mutex mu;
    std::vector<Call> calls;
    ProfileUpdateCallback Callback() {
        return [this](const std::vector<ProfileUpdate>& u, bool full) {
            std::lock_guard<std::mutex> lock(mu);
            calls.push_back({u, full, std::this_thread::get_id()});
        };
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mu);
        return calls;
    }
};

TEST(OLKService, WithoutADatabaseThereIsNothingToServe) {
    OLKService service(nullptr);
    Recorder rec;
    EXPECT_GT(service.RegisterProfileCallback(rec.Callback(), ENTITY_VM, {kGiService}), 0);
    EXPECT_FALSE(service.Start());
    EXPECT_FALSE(service.IsRunning());
    EXPECT_FALSE(service.SetEffectiveProfiles(ENTITY_VM, "vm-1", kGiService, {Profile()}));
    std::vector<ProfileUpdate> out;
    EXPECT_FALSE(service.QueryEffectiveProfiles(ENTITY_VM, kGiService, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(rec.Calls().empty());
}

TEST(OLKService, RegistrationBeforeStartGetsAFullSyncAtStart) {
    OLKService service(OpaqueDatabase());
    auto p1 = Profile();
    ASSERT_TRUE(service.SetEffectiveProfiles(ENTITY_VM, "vm-1", kGiService, {p1}));
    ASSERT_TRUE(service.SetEffectiveProfiles(ENTITY_VM, "vm-2", kKiralHostConfig, {Profile()}));
    Recorder full, quiet;
    service.RegisterProfileCallback(full.Callback(), ENTITY_VM, {kGiService}, true);
    service.RegisterProfileCallback(quiet.Callback(), ENTITY_VM, {kGiService}, false);
    EXPECT_TRUE(full.Calls().empty()) << "nothing is delivered before Start";

    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.WaitForDeliveries(5s));
    auto calls = full.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].fullSync);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    ASSERT_EQ(calls[0].updates.size(), 1u) << "only the registered profile type";
    EXPECT_EQ(calls[0].updates[0].entityId, "vm-1");
    EXPECT_TRUE(calls[0].updates[0].oldProfiles.empty());
    EXPECT_EQ(calls[0].updates[0].newProfiles, std::vector<ProfilePtr>{p1});
    EXPECT_TRUE(quiet.Calls().empty());
}

TEST(OLKService, ChangesReachMatchingRegistrationsWithOldAndNewProfiles) {
    OLKService service(OpaqueDatabase());
    ASSERT_TRUE(service.Start());
    Recorder tn, vm;
    service.RegisterProfileCallback(tn.Callback(), ENTITY_TRANSPORT_NODE,
                                    {kCommonAgentHostConfig, kKiralHostConfig}, false);
    service.RegisterProfileCallback(vm.Callback(), ENTITY_VM, {kGiService}, false);

    auto common = Profile(), kiral = Profile(), kiral2 = Profile();
    ASSERT_TRUE(
        service.SetEffectiveProfiles(ENTITY_TRANSPORT_NODE, "tn-1", kCommonAgentHostConfig, {common}));
    ASSERT_TRUE(service.SetEffectiveProfiles(ENTITY_TRANSPORT_NODE, "tn-1", kKiralHostConfig, {kiral}));
    ASSERT_TRUE(service.SetEffectiveProfiles(ENTITY_TRANSPORT_NODE, "tn-1", kKiralHostConfig, {kiral2}));
    ASSERT_TRUE(service.SetEffectiveProfiles(ENTITY_TRANSPORT_NODE, "tn-1", kCommonAgentHostConfig, {}));
    ASSERT_TRUE(service.SetEffectiveProfiles(ENTITY_TRANSPORT_NODE, "tn-1", kGiService, {Profile()}));
    ASSERT_TRUE(service.WaitForDeliveries(5s));

    struct Want {
        std::vector<ProfilePtr> oldProfiles, newProfiles;
    };
    const Want want[] = {
        {{}, {common}},
        {{common}, {common, kiral}},
        {{common, kiral}, {common, kiral2}},
        {{common, kiral2}, {kiral2}},
    };
    auto calls = tn.Calls();
    ASSERT_EQ(calls.size(), std::size(want));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(calls[i].fullSync);
        ASSERT_EQ(calls[i].updates.size(), 1u);
        const auto& u = calls[i].updates[0];
        EXPECT_EQ(u.entityType, ENTITY_TRANSPORT_NODE);
        EXPECT_EQ(u.entityId, "tn-1");
        // Order within the lists follows the profile types, not the change order.
        EXPECT_EQ(std::set<ProfilePtr>(u.oldProfiles.begin(), u.oldProfiles.end()),
                  std::set<ProfilePtr>(want[i].oldProfiles.begin(), want[i].oldProfiles.end()));
        EXPECT_EQ(std::set<ProfilePtr>(u.newProfiles.begin(), u.newProfiles.end()),
                  std::set<ProfilePtr>(want[i].newProfiles.begin(), want[i].newProfiles.end()));
    }
    EXPECT_TRUE(vm.Calls().empty()) << "another entity type";
}

TEST(OLKService, QueryEffectiveProfiles) {
    OLKService service(OpaqueDatabase());
    auto p1 = Profile(), p2 = Profile();
    service.SetEffectiveProfiles(ENTITY_VM, "vm-1", kGiService, {p1});
    service.SetEffectiveProfiles(ENTITY_VM, "vm-2", kGiService, {p2});
    std::vector<ProfileUpdate> out;
    EXPECT_FALSE(service.QueryEffectiveProfiles(ENTITY_VM, kGiService, out)) << "not running";
    ASSERT_TRUE(service.Start());

    struct Case {
        int entityType, profileType;
        bool want;
        size_t count;
    };
    const Case cases[] = {{ENTITY_VM, kGiService, true, 2},
                          {ENTITY_VM, kKiralHostConfig, false, 0},
                          {ENTITY_TRANSPORT_NODE, kGiService, false, 0}};
    for (const auto& c : cases) {
        std::vector<ProfileUpdate> got;
        EXPECT_EQ(service.QueryEffectiveProfiles(c.entityType, c.profileType, got), c.want);
        EXPECT_EQ(got.size(), c.count);
    }
    std::vector<ProfileUpdate> got;
    service.QueryEffectiveProfiles(ENTITY_VM, kGiService, got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].entityId, "vm-1");
    EXPECT_EQ(got[0].newProfiles, std::vector<ProfilePtr>{p1});
    EXPECT_EQ(got[1].entityId, "vm-2");
}

TEST(OLKService, ACallbackMayCallTheServiceAndAThrowingOneDoesNotStopDelivery) {
    OLKService service(OpaqueDatabase());
    ASSERT_TRUE(service.Start());
    std::atomic<int> reentrant{0};
    service.RegisterProfileCallback(
        [](const std::vector<ProfileUpdate>&, bool) { throw std::runtime_error("boom"); }, ENTITY_VM,
        {kGiService}, false);
    service.RegisterProfileCallback(
        [&](const std::vector<ProfileUpdate>&, bool) {
            std::vector<ProfileUpdate> out;
            if (service.QueryEffectiveProfiles(ENTITY_VM, kGiService, out)) reentrant++;
        },
        ENTITY_VM, {kGiService}, false);
    service.SetEffectiveProfiles(ENTITY_VM, "vm-1", kGiService, {Profile()});
    service.SetEffectiveProfiles(ENTITY_VM, "vm-2", kGiService, {Profile()});
    ASSERT_TRUE(service.WaitForDeliveries(5s));
    EXPECT_EQ(reentrant.load(), 2);
}

TEST(OLKService, UnregisteredAndEmptyCallbacks) {
    OLKService service(OpaqueDatabase());
    ASSERT_TRUE(service.Start());
    EXPECT_EQ(service.RegisterProfileCallback(nullptr, ENTITY_VM, {kGiService}), 0);
    Recorder rec;
    int id = service.RegisterProfileCallback(rec.Callback(), ENTITY_VM, {kGiService}, false);
    EXPECT_TRUE(service.UnregisterProfileCallback(id));
    EXPECT_FALSE(service.UnregisterProfileCallback(id));
    service.SetEffectiveProfiles(ENTITY_VM, "vm-1", kGiService, {Profile()});
    ASSERT_TRUE(service.WaitForDeliveries(5s));
    EXPECT_TRUE(rec.Calls().empty());
}

TEST(OLKService, RestartSendsAFreshFullSync) {
    OLKService service(OpaqueDatabase());
    Recorder rec;
    service.RegisterProfileCallback(rec.Callback(), ENTITY_VM, {kGiService}, true);
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.WaitForDeliveries(5s));
    service.Stop();
    EXPECT_FALSE(service.IsRunning());
    service.SetEffectiveProfiles(ENTITY_VM, "vm-1", kGiService, {Profile()});  // no delivery while stopped
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.WaitForDeliveries(5s));
    auto calls = rec.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].fullSync);
    EXPECT_TRUE(calls[0].updates.empty()) << "the complete set of an empty service";
    EXPECT_TRUE(calls[1].fullSync);
    ASSERT_EQ(calls[1].updates.size(), 1u);
    EXPECT_EQ(calls[1].updates[0].entityId, "vm-1");
}

tarvex::zem::tarndb::ModifyRequestMsg Write(const std::string& entity, int profileType,
                                            const std::string& tag, bool remove = false) {
    tarvex::zem::tarndb::EffectiveProfilesMsg object;
    object.set_entity_type(ENTITY_VM);
    object.set_entity_id(entity);
    object.set_profile_type(profileType);
    object.add_profiles()->mutable_gi_service()->set_tag(tag);
    tarvex::zem::tarndb::ModifyRequestMsg request;
    auto* op = request.add_modify();
    auto* typed = remove ? op->mutable_delete_()->mutable_object() : op->mutable_put()->mutable_object();
    typed->set_object_type(tarvex::zem::tarndb::EFFECTIVE_PROFILES);
    typed->set_value(object.SerializeAsString());
    return request;
}

TEST(OLKService, ProfilesWrittenToTheDatabaseReachTheCallbacks) {
    ASSERT_TRUE(Sim().sim->Modify(Write("vm-0", kGiService, "before")).ok());  // there before the start
    OLKService service(OpaqueDatabase());
    Recorder rec;
    service.RegisterProfileCallback(rec.Callback(), ENTITY_VM, {kGiService});
    ASSERT_TRUE(service.Start());
    auto tagOf = [&](const std::string& vm) {
        std::vector<ProfileUpdate> out;
        service.QueryEffectiveProfiles(ENTITY_VM, kGiService, out);
        for (const auto& u : out)
            if (u.entityId == vm && !u.newProfiles.empty()) return u.newProfiles[0]->gi_service().tag();
        return std::string();
    };
    ASSERT_TRUE(zem::test_support::Eventually([&] { return tagOf("vm-0") == "before"; }));
    // The monitor statement reaches the simulator after the start returns.
    ASSERT_TRUE(zem::test_support::Eventually([&] {
        for (const std::string& call : Sim().sim->Received())
            if (call.find("EFFECTIVE_PROFILES") != std::string::npos &&
                call.find("Monitor") != std::string::npos)
                return true;
        return false;
    }));
    ASSERT_TRUE(Sim().sim->Modify(Write("vm-1", kGiService, "gold")).ok());
    ASSERT_TRUE(zem::test_support::Eventually([&] { return tagOf("vm-1") == "gold"; }));
    ASSERT_TRUE(zem::test_support::Eventually([&] {
        for (const Call& c : rec.Calls())
            for (const auto& u : c.updates)
                if (u.entityId == "vm-1" && !c.fullSync) return true;
        return false;
    }));
    ASSERT_TRUE(Sim().sim->Modify(Write("vm-1", kGiService, "gold", true)).ok());
    ASSERT_TRUE(zem::test_support::Eventually([&] { return tagOf("vm-1").empty(); }));
    // An object that does not parse changes nothing.
    tarvex::zem::tarndb::ModifyRequestMsg garbage;
    auto* typed = garbage.add_modify()->mutable_put()->mutable_object();
    typed->set_object_type(tarvex::zem::tarndb::EFFECTIVE_PROFILES);
    typed->set_value("\xff\xff\xff");
    ASSERT_TRUE(Sim().sim->Modify(garbage).ok());
    ASSERT_TRUE(Sim().sim->Modify(Write("vm-2", kGiService, "last")).ok());
    ASSERT_TRUE(zem::test_support::Eventually([&] { return tagOf("vm-2") == "last"; }));
    EXPECT_EQ(tagOf("vm-0"), "before");
    service.Stop();
}

}  // namespace
}  // namespace zem::olk
