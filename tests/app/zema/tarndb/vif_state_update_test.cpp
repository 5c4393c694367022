// VIF-state updates of the local database (object type 24) as the database thread's update task
// runs them: a removal takes the VIF out of the port operations' site-configuration fetch list,
// any other operation queues the VIF's waiting fetch request again on the handler pool, and an
// update without its VIF id or operation code is dropped with a warning.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/zema/tarndb/db_tasks.h"
#include "tests/fixtures/port_ops_fixture.h"

namespace zem::zema {
namespace {

using tarvex::zem::tarndb::MonitorUpdateMsg;

// A type-24 update; an unset vif or code leaves that field out.
MonitorUpdateMsg VifStateUpdate(std::optional<std::string> vif, std::optional<uint32_t> code,
                                bool withOperation = true) {
    MonitorUpdateMsg update;
    update.set_object_type(tarvex::zem::tarndb::VIF_STATE);
    tarvex::zem::tarndb::VifStateMsg state;
    if (vif) state.set_vif_id(*vif);
    update.set_new_value(state.SerializeAsString());
    tarvex::zem::tarndb::VifStateOpMsg op;
    if (withOperation) {
        op.mutable_operation();
        if (code) op.mutable_operation()->set_op_code(*code);
    }
    update.set_operation(op.SerializeAsString());
    return update;
}

// Runs the update as the database thread does (the agent's own handling: no slot filled).
void RunUpdate(const MonitorUpdateMsg& update) {
    TarndbUpdateTask task(TarndbUpdateTask::kVifStateUpdate, update, false);
    task.Run();
}

class VifStateUpdateTest : public PortOpsTest {
  protected:
    void SetUp() override {
        PortOpsTest::SetUp();
        for (const char* vif : {"vif-1", "vif-2"})
            ports().AddVifToSiteConfigFetchList(
                vif, helper_.MakeSiteConfigFetchRequest(std::string("lp-") + vif, kTz, "ls-1", vif, kDvs));
        logs_.Clear();
    }
    std::vector<std::string> QueuedVifs() const {
        std::vector<std::string> out;
        for (const auto& r : helper_.queued()) out.push_back(r.vifId);
        return out;
    }
};

TEST_F(VifStateUpdateTest, UpdatesWithoutVifOrOperationAreSkipped) {
    struct Case {
        const char* name;
        MonitorUpdateMsg update;
    };
    MonitorUpdateMsg garbage = VifStateUpdate("vif-1", 7);
    garbage.set_new_value(std::string("\xff\xff\xff", 3));
    const std::vector<Case> cases = {
        {"no VIF id", VifStateUpdate(std::nullopt, 7)},
        {"no operation", VifStateUpdate("vif-1", 7, false)},
        {"no operation code", VifStateUpdate("vif-1", std::nullopt)},
        {"state that does not parse", garbage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.Clear();
        RunUpdate(c.update);
        EXPECT_EQ(logs_.Count("Invalid VifStateMsg received. Skipping"), 1u) << logs_.All();
        EXPECT_EQ(logs_.Count("Processing VifStateMsg"), 0u);
    }
    EXPECT_TRUE(helper_.queued().empty());
    EXPECT_NE(ports().LookupVifRequest("vif-1"), nullptr);
}

TEST_F(VifStateUpdateTest, RemovalLeavesTheFetchListAndOtherCodesRequeueTheRequest) {
    RunUpdate(VifStateUpdate("vif-1", kVifStateRemoved));
    EXPECT_TRUE(logs_.Has({"Processing VifStateMsg for VIF [vif-1] with op [8]"})) << logs_.All();
    EXPECT_EQ(ports().LookupVifRequest("vif-1"), nullptr);
    EXPECT_TRUE(helper_.queued().empty()) << "a removal looks no request up";

    RunUpdate(VifStateUpdate("vif-2", 7));
    EXPECT_TRUE(logs_.Has({"Enqueued a task to TrevdHandler to process VifStateMsg for VIF [vif-2]"}))
        << logs_.All();
    EXPECT_EQ(QueuedVifs(), std::vector<std::string>{"vif-2"});
    ASSERT_EQ(helper_.queued().size(), 1u);
    EXPECT_EQ(helper_.queued()[0].logicalPortId, "lp-vif-2");
    EXPECT_NE(ports().LookupVifRequest("vif-2"), nullptr) << "the request stays listed";

    for (const char* vif : {"vif-1", "vif-3"}) {
        SCOPED_TRACE(vif);
        RunUpdate(VifStateUpdate(vif, 12));
        EXPECT_TRUE(logs_.Has({std::string("VifRequest does not exist for VIF [") + vif +
                               "]. Skipping to process VifStateMsg"}))
            << logs_.All();
    }
    EXPECT_EQ(QueuedVifs(), std::vector<std::string>{"vif-2"});
}

}  // namespace
}  // namespace zem::zema
