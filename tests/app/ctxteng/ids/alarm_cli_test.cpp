// "set/alarm" on a real CLI server through ovs-appctl: numbers with base prefixes, the event
// type's low 16 bits, refused types, no alarm manager, and types the manager has no state for.
#include "app/ctxteng/ids/alarm_cli.h"

#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>
#include <memory>

#include "app/ctxteng/ids/alarm_idps.h"
#include "app/ctxteng/ids/alarm_mgr.h"
#include "framework/cli/cli_server.h"
#include "framework/workgroup/framework_work_group.h"
#include "platform/metrics/metric_registry.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/temp_dir.h"

namespace Ctxt {
namespace {

using zem::Korvel::CliServer;

// Tests the command from outside the server: the fixture starts a CLI server on a socket path in a
// temporary directory, SetAlarm sends it one command through ovs-appctl, and Threshold reads the
// outcome from the manager's own state. Reply and effect are thus checked separately. mgr_ stays
// null until a test creates it, so Threshold may be called only after that.
class AlarmCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(zem::test_support::AppctlPath().empty())
            << "ovs-appctl (openvswitch-common) is not installed";
        zem::CreateFrameworkWorkGroup(metrics_);
        server_ = new CliServer(dir_.Path("korvel-cli"));
        // Registered before Start, so the command is already there when the first ovs-appctl call
        // connects.
        ASSERT_TRUE(RegisterAlarmCliCommands(*server_, nullptr));
        server_->Start();
        ASSERT_TRUE(zem::test_support::Eventually([&] { return server_->IsRunning(); }));
    }
    void TearDown() override {
        // The registry is process-wide and shares ownership of the manager; without this a later
        // test would find this one's alarms.
        Alarm::AlarmMgrRegistry::Remove(Alarm::kIdsFeatureId);
        server_->Stop();
        // A count of 1 means that server_ holds the last reference, so the reset below destroys
        // the server here, before its work group goes.
        EXPECT_TRUE(zem::test_support::Eventually([&] { return server_->RefCount() == 1; }))
            << "the CLI loop still holds the server";
        server_.reset();
        zem::DestroyFrameworkWorkGroup();
    }
    std::string SetAlarm(const std::string& type, const std::string& threshold) {
        const auto r = zem::test_support::RunAppctl(dir_.Path("korvel-cli"), {"set/alarm", type, threshold},
                                                    dir_.path().string());
        // A refusal also exits with 0 and is told only by the reply text; any other exit code
        // fails the test.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return zem::test_support::StripReplyNewline(r.out);
    }
    uint32_t Threshold(uint16_t type) {
        Alarm::AlarmEventState state;
        EXPECT_TRUE(mgr_->StateOf(type, &state));
        return state.cfg.threshold;
    }

    zem::test_support::TempDir dir_{"alarm-cli"};
    zem::metrics::MetricRegistry metrics_;
    boost::intrusive_ptr<CliServer> server_;
    std::shared_ptr<Alarm::AlarmMgr<Alarm::kIdsFeatureId>> mgr_;
};

TEST_F(AlarmCliTest, ThresholdsOfTheMemoryAlarms) {
    // Type 15 is accepted further down, so this refusal comes from the empty registry alone.
    EXPECT_EQ(SetAlarm("15", "50"), "FeatureId invalid, threshold not set");
    // The manager is never started: the command needs only its table, and no sampling runs beside
    // the checks.
    mgr_ = std::make_shared<Alarm::AlarmMgr<Alarm::kIdsFeatureId>>("IdpsHostAlarm", Alarm::GetEventCfgMap());
    Alarm::AlarmMgrRegistry::Add(Alarm::kIdsFeatureId, mgr_);
    // A `changed` of 0 marks a refused row, for which no threshold is read. Numbers are cut to
    // their field: 0x11 is type 17, and 4294967297 is 2^32 + 1, which leaves a threshold of 1.
    struct Case {
        const char* type;
        const char* threshold;
        const char* reply;
        uint16_t changed;
        uint32_t value;
    } cases[] = {
        {"0x11", "40", "Status OK", 17, 40},
        {"65551", "010", "Status OK", 15, 8},  // 15 + 2^16; octal 010
        {"19", "4294967297", "Status OK", 19, 1},
        {"16", "40", "Event type not supported via this CLI, threshold not set", 0, 0},
        {"many", "40", "Event type not supported via this CLI, threshold not set", 0, 0},
        {"13", "40", "Event type not supported via this CLI, threshold not set", 0, 0},
        {"23", "40", "Event type not supported via this CLI, threshold not set", 0, 0},
        {"35", "40", "Event type not supported via this CLI, threshold not set", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SetAlarm(c.type, c.threshold), c.reply) << c.type;
        if (c.changed != 0) {
            EXPECT_EQ(Threshold(c.changed), c.value) << c.type;
        }
    }
    // Type 13 is in the manager's table with threshold 1, so its refusal above is the command's
    // own choice, and the 40 sent with it must not have been stored.
    EXPECT_EQ(Threshold(13), 1u);
}

}  // namespace
}  // namespace Ctxt
