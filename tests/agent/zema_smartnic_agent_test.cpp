// DPU failover through the whole agent on a simulated host with SmartNICs: the SmartNIC manager
// loads its backing-map file at start, the simulated host daemon sends a failover (op 12), the
// agent runs the helper's failover command and answers; the switch's backing record in the
// simulated database shows the failover in progress, then cleared with the new active DPU.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/zema/ulvo/trevd_request.h"
#include "proto/tarndb.pb.h"
#include "tests/agent/host_switch_sandbox.h"
#include "tests/agent/smartnic_sandbox.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/control_socket.h"
#include "tests/fixtures/eventually.h"

namespace {

using zem::test_support::AgentSandbox;
using zem::test_support::AskControlSocket;
using zem::test_support::Eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace db = tarvex::zem::tarndb;
namespace sn = zem::test_support::smartnic;

constexpr const char* kDvs = "dvs-offloaded";
constexpr const char* kSnA = sn::kSnA;
constexpr const char* kSnB = sn::kSnB;
constexpr const char* kUlvoA = sn::kUlvoA;
constexpr const char* kUlvoB = sn::kUlvoB;

using sn::Hex;
using sn::SetUuid;

class ZemaSmartNicAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        sandbox = zem::test_support::MakeHostSwitchSandbox(&why);
        if (!sandbox) GTEST_SKIP() << why;
        sn::WriteSmartNicHost(*sandbox, 2);
        zem::test_support::WriteHelperStateOfAPlainHost(*sandbox);
        // One HA switch offloaded before this start, and the DPUs' id mappings.
        db::HostSwitchSmartnicBackingListMsg list;
        db::HostSwitchSmartnicBackingMsg* b = list.add_backings();
        b->set_dvs_id(kDvs);
        SetUuid(kSnA, b->mutable_active_snic_id());
        SetUuid(kSnB, b->mutable_stby_snic_id());
        SetUuid(kSnA, b->mutable_current_active_snic_id());
        sn::WriteBackingFile(*sandbox, list);
        ASSERT_TRUE(sandbox->StartHost(ZEM_BINARY_DIR));
        ASSERT_GT(sandbox->AgentPid(10s), 0) << sandbox->Stdout();
        ASSERT_TRUE(sandbox->WaitForText("Finished setting up zemaApp", 60s)) << sandbox->Stdout();
    }

    void TearDown() override {
        if (!sandbox) return;
        sandbox->Signal(SIGTERM);
        sandbox->WaitExit(30s);
    }

    void Write(const std::string& inside, const std::string& text) {
        std::ofstream(sandbox->Outside(inside), std::ios::binary) << text;
    }
    std::string Trevd(const std::string& line) { return sn::AskTrevd(*sandbox, line); }
    // The type-219 records the database received, in order.
    std::vector<db::HostSwitchSmartnicBackingMsg> Backings() { return sn::BackingsReceived(*sandbox); }
    // Sends one op-12 request and returns the daemon's view of the answer.
    std::string Failover(const std::string& opId, const std::string& newActive, const std::string& reason) {
        std::vector<uint8_t> payload(zem::zema::kFailoverPayloadMin, 0);
        auto put = [&payload](size_t at, const std::string& text) {
            std::memcpy(payload.data() + at, text.data(), text.size());
        };
        put(0, kDvs);
        put(48, kUlvoA);
        put(176, newActive);
        put(304, reason);
        return sn::TrevdRequest(*sandbox, opId, 12, payload);
    }

    std::unique_ptr<AgentSandbox> sandbox;
};

TEST_F(ZemaSmartNicAgent, Op12MovesTheSwitchAndTheRecordShowsTheFailoverThenClearsIt) {
    const std::string answer = Failover("fo-1", kUlvoB, "linkDown");
    EXPECT_NE(answer.find("result=0"), std::string::npos) << answer << "\n" << sandbox->Stdout();
    ASSERT_TRUE(Eventually([&] { return Backings().size() >= 2; }, 20s))
        << sandbox->PeerLog("zem-tarndb-sim");
    const std::vector<db::HostSwitchSmartnicBackingMsg> seen = Backings();
    const db::HostSwitchSmartnicBackingMsg& marked = seen[seen.size() - 2];
    const db::HostSwitchSmartnicBackingMsg& cleared = seen.back();
    EXPECT_EQ(marked.dvs_id(), kDvs);
    EXPECT_TRUE(marked.failover_in_progress());
    EXPECT_EQ(marked.failure_reason(), db::HostSwitchSmartnicBackingMsg::FAILURE_REASON_LINK_DOWN);
    EXPECT_FALSE(cleared.failover_in_progress());
    EXPECT_FALSE(cleared.has_failure_reason());
    db::UuidMsg b;
    SetUuid(kSnB, &b);
    EXPECT_EQ(cleared.current_active_snic_id().left(), b.left());
    EXPECT_EQ(cleared.current_active_snic_id().right(), b.right());

    // A separator in the reason is refused with its text, and nothing more is written.
    const size_t before = Backings().size();
    const std::string refused = Failover("fo-2", kUlvoA, "crash|x");
    EXPECT_NE(refused.find("result=1"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Received invalid input"), std::string::npos) << refused;
    EXPECT_EQ(Backings().size(), before);
}

// The backing file across a restart of the whole host: the failover rewrote it with the new
// active DPU; the agent started again reads it back, keeps a switch without standby without one,
// and a second failover acts on the restored record (it moves the switch back to A, so the
// record did not come back as the configured active).
TEST_F(ZemaSmartNicAgent, BackingFileKeepsTheFailoverAcrossARestart) {
    constexpr const char* kNonHaDvs = "dvs-without-standby";
    auto readBacking = [&](db::HostSwitchSmartnicBackingListMsg* list) {
        std::ifstream in(sandbox->Outside(sn::kBackingPath), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return list->ParseFromString(bytes.str());
    };
    auto find = [](const db::HostSwitchSmartnicBackingListMsg& list, const std::string& dvs) {
        for (const db::HostSwitchSmartnicBackingMsg& b : list.backings())
            if (b.dvs_id() == dvs) return &b;
        return static_cast<const db::HostSwitchSmartnicBackingMsg*>(nullptr);
    };
    db::UuidMsg a;
    db::UuidMsg b;
    SetUuid(kSnA, &a);
    SetUuid(kSnB, &b);
    auto same = [](const db::UuidMsg& x, const db::UuidMsg& y) {
        return x.left() == y.left() && x.right() == y.right();
    };

    // Fully up (registered with the management plane) before the stop below.
    ASSERT_TRUE(sandbox->WaitForText("Received client registration ACK from VEK", 60s))
        << sandbox->PeerLog("zem-mp-sim");
    const std::string answer = Failover("fo-1", kUlvoB, "linkDown");
    ASSERT_NE(answer.find("result=0"), std::string::npos) << answer << "\n" << sandbox->Stdout();
    db::HostSwitchSmartnicBackingListMsg list;
    ASSERT_TRUE(readBacking(&list));
    const db::HostSwitchSmartnicBackingMsg* moved = find(list, kDvs);
    ASSERT_NE(moved, nullptr) << list.ShortDebugString();
    EXPECT_TRUE(same(moved->current_active_snic_id(), b)) << list.ShortDebugString();
    EXPECT_TRUE(same(moved->active_snic_id(), a));
    EXPECT_TRUE(same(moved->stby_snic_id(), b));
    EXPECT_FALSE(moved->failover_in_progress());
    // The set-up wrote the id mappings of every DPU; the failover keeps them all.
    EXPECT_EQ(list.id_mappings_size(), static_cast<int>(sn::kDpuCount));

    // While the host is down, a second offloaded switch without standby joins the file.
    ASSERT_GE(sandbox->Stop(30s), 0) << sandbox->Stdout() << [&] {
        // The take-down as far as it went (or the last records when the signal was not seen).
        const std::vector<std::string> texts = sandbox->Texts();
        size_t from = texts.size() > 40 ? texts.size() - 40 : 0;
        for (size_t i = 0; i < texts.size(); ++i)
            if (texts[i].find("Signal 15 received.") != std::string::npos) from = i;
        std::string shown;
        for (size_t i = from; i < texts.size() && i < from + 60; ++i) shown += texts[i] + "\n";
        return shown;
    }();
    db::HostSwitchSmartnicBackingMsg* nonHa = list.add_backings();
    nonHa->set_dvs_id(kNonHaDvs);
    SetUuid(kSnA, nonHa->mutable_active_snic_id());
    SetUuid(kSnA, nonHa->mutable_current_active_snic_id());
    Write(sn::kBackingPath, list.SerializeAsString());

    ASSERT_TRUE(sandbox->Restart(30s));
    ASSERT_GT(sandbox->AgentPid(10s), 0) << sandbox->Stdout();
    ASSERT_TRUE(sandbox->WaitForText("Finished setting up zemaApp", 60s)) << sandbox->Stdout();
    for (const char* dvs : {kDvs, kNonHaDvs})
        EXPECT_TRUE(sandbox->WaitForText(std::string("Saved DVS info: ") + dvs, 5s)) << dvs;
    EXPECT_FALSE(sandbox->WaitForText("failed to read smartnic backing file", 0s));

    // The switch is still offloaded, and its current active DPU is B: moving it to A is a real move.
    const std::string back = Failover("fo-3", kUlvoA, "crash");
    EXPECT_NE(back.find("result=0"), std::string::npos) << back << "\n" << sandbox->Stdout();
    EXPECT_FALSE(sandbox->WaitForText("Perform failover while in desired state", 0s));
    // The database is new with the host: its last record of the switch is the cleared one, on A.
    EXPECT_TRUE(Eventually(
        [&] {
            const std::vector<db::HostSwitchSmartnicBackingMsg> seen = Backings();
            const db::HostSwitchSmartnicBackingMsg* last = nullptr;
            for (const db::HostSwitchSmartnicBackingMsg& record : seen)
                if (record.dvs_id() == kDvs) last = &record;
            return last != nullptr && !last->failover_in_progress() &&
                   same(last->current_active_snic_id(), a);
        },
        20s))
        << sandbox->PeerLog("zem-tarndb-sim");

    db::HostSwitchSmartnicBackingListMsg again;
    ASSERT_TRUE(readBacking(&again));
    const db::HostSwitchSmartnicBackingMsg* movedBack = find(again, kDvs);
    const db::HostSwitchSmartnicBackingMsg* stillNonHa = find(again, kNonHaDvs);
    ASSERT_NE(movedBack, nullptr) << again.ShortDebugString();
    ASSERT_NE(stillNonHa, nullptr) << again.ShortDebugString();
    EXPECT_TRUE(same(movedBack->current_active_snic_id(), a));
    EXPECT_TRUE(same(movedBack->stby_snic_id(), b));
    // No standby stays no standby: not the zero uuid, which would read back as one.
    EXPECT_FALSE(stillNonHa->has_stby_snic_id()) << again.ShortDebugString();
    EXPECT_TRUE(same(stillNonHa->current_active_snic_id(), a));
}

}  // namespace
