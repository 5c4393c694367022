// MmodeConfigTaskUlvo against the real helper (hostsim/zemalumo/zemaLumo.py, a child process),
// the simulated product tool (hostsim/tools/zemcli), the switch-library stand-in under the health
// record and a maintenance-mode file in a temporary folder: a table of requests (enter, leave,
// 5, none, a VM NIC still connected, the check skipped, the tool failing, the file not kept) with
// the reply, the file, the tool's call, the manager's flag and the published health; the
// restart that restores the mode from the file before any request.
#include "app/zema/ulvo/mmode_config_task_ulvo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/zema/common/options.h"
#include "app/zema/core/zem_manager.h"
#include "app/zema/core/zema_health.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "framework/util/shutdown_pipe.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/host_tools.h"
#include "tests/fixtures/lorx_switch.h"
#include "tests/fixtures/lumo_helper.h"
#include "tests/fixtures/planted_link.h"
#include "tests/fixtures/recording_sender.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/ulvo_test_clock.h"

namespace zem::zema {
namespace {

namespace sw = tarvex::zem::switching;
using Korvel::ZemaHealth;
using Korvel::ZemManager;

sw::MaintenanceModeConfigMsg Request(int setting, bool withSetting = true) {
    sw::MaintenanceModeConfigMsg m;
    m.set_name("mm-request");
    m.set_transport_node_id("11111111-2222-3333-4444-555555555555");
    m.set_host_id("66666666-7777-8888-9999-aaaaaaaaaaaa");
    if (withSetting) m.set_mmode_setting(setting);
    m.set_operation_id("op-9");
    return m;
}

class MmodeConfigTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        ASSERT_TRUE(tools_.Ok());
        ASSERT_EQ(lorx_.openResult(), 0);
        ASSERT_TRUE(lorx_.control().AddSwitch("dvs-a"));
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        SetLorxStatusDecoupledFromHealth(false);
        MmodeConfigTaskSettings() = {dir_.Path("host_config_mmode.bin"), tools_.Path("zemcli")};
        dir_.Write("state.json", "{}");
        WriteModel(false);
        ASSERT_TRUE(test_support::StartLumoHelperWithModel(dir_, &clock_, dir_.Path("host.json")));
        StartAgent();
    }
    void TearDown() override {
        LumoHandler::GetInstance()->TerminateZemaLumoPy();
        StopAgent();
        MmodeConfigTaskSettings() = MmodeConfigSettings();
        SNUtilControl::Reset();
        Util::CloseShutdownPipe();
    }

    // The manager and a health record with every other condition up, publishing on dvs-a.
    void StartAgent() {
        ZemManager::CreateInstance();
        ZemaHealth::CreateInstance(0);
        ZemaHealth* health = ZemaHealth::GetInstance();
        health->setDvsNameKavoMacs({{"dvs-a", ""}}, false);
    }
    void AllUp() {
        ZemaHealth* health = ZemaHealth::GetInstance();
        health->vekConnected();
        health->setZemaLumoReady();
        health->opaqueSocketConnected();
    }
    void StopAgent() {
        ZemaHealth::DeleteInstance();
        ZemManager::DeleteInstance();
    }
    void WriteModel(bool vnicConnected) {
        dir_.Write("host.json", vnicConnected ? "{\"switches\": {}, \"connected_vnics\": [\"vm-1.eth0\"]}"
                                              : "{\"switches\": {}}");
    }
    size_t Checks() {
        std::ifstream in(dir_.Path("lumo.log"));
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line == "request 10 checkVmConnection()";
        return n;
    }
    std::string FileText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    test_support::TempDir dir_{"mmode"};
    test_support::SimulatedHostTools tools_;
    test_support::UlvoTestClock clock_;
    test_support::LorxBinding lorx_;
};

TEST_F(MmodeConfigTaskTest, RequestsTable) {
    struct Case {
        const char* name;
        bool before;  // in maintenance mode before the request
        sw::MaintenanceModeConfigMsg request;
        bool vnicConnected;
        int toolRc;
        bool fileWritable;
        int code;
        int state;
        bool fileWritten;
        const char* toolCmd;  // empty: the tool is not run
        size_t checks;
        bool healthUp;
    };
    const Case cases[] = {
        {"enter", false, Request(1), false, 0, true, 0, 1, true, "enabled", 1, false},
        {"leave", true, Request(0), false, 0, true, 0, 3, true, "disabled", 0, true},
        {"enter again skips the VM NIC check", true, Request(1), true, 0, true, 0, 1, true, "enabled", 0,
         false},
        {"VM NIC connected", false, Request(1), true, 0, true, 8751, 3, false, "", 1, true},
        {"enter without the check", false, Request(2), true, 0, true, 0, 1, true, "enabled", 0, false},
        {"setting 5", false, Request(5), false, 0, true, 8750, 3, false, "", 0, true},
        {"setting 5 keeps the mode", true, Request(5), false, 0, true, 8750, 1, false, "", 0, false},
        {"no setting", false, Request(0, false), false, 0, true, 8750, 3, false, "", 0, true},
        {"tool fails entering", false, Request(1), false, 1, true, 8754, 1, true, "enabled", 1, false},
        {"tool fails leaving", true, Request(0), false, 1, true, 8754, 3, true, "disabled", 0, true},
        // The request cannot be kept: no success is answered, the mode changes all the same.
        {"file not kept", false, Request(1), false, 0, false, 8700, 1, false, "enabled", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopAgent();
        StartAgent();
        AllUp();
        ASSERT_TRUE(ZemaHealth::GetInstance()->isHealthPublishedUp());
        const std::string before = Request(7).SerializeAsString();
        dir_.Write("host_config_mmode.bin", before);
        if (c.before) {
            ZemManager::GetInstance()->SetMaintenanceMode(true);
            ZemaHealth::GetInstance()->enterTnMmode();
        }
        MmodeConfigTaskSettings().file =
            c.fileWritable ? dir_.Path("host_config_mmode.bin") : dir_.Path("missing/host_config_mmode.bin");
        WriteModel(c.vnicConnected);
        tools_.Set("zemcli.rc", std::to_string(c.toolRc));
        tools_.Set("zemcli.argv", "");
        const size_t checksBefore = Checks();

        test_support::RecordingSender sender;
        std::unique_ptr<MmodeConfigTaskUlvo> task(MmodeConfigTaskUlvo::Create(&sender, "corr-1", "reply-1"));
        task->Request() = c.request;
        task->Run();

        const auto replies = sender.Replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].op, "TnMmodeConfigReply");
        EXPECT_EQ(replies[0].correlationId, "corr-1");
        EXPECT_EQ(replies[0].replyTo, "reply-1");
        sw::MaintenanceModeConfigResultMsg result;
        ASSERT_TRUE(result.ParseFromString(replies[0].bytes));
        EXPECT_EQ(result.result_code(), c.code);
        EXPECT_EQ(result.state(), c.state);
        EXPECT_EQ(result.transport_node_id(), c.request.transport_node_id());
        EXPECT_EQ(result.host_id(), c.request.host_id());
        EXPECT_EQ(result.operation_id(), "op-9");

        EXPECT_EQ(FileText(dir_.Path("host_config_mmode.bin")),
                  c.fileWritten ? c.request.SerializeAsString() : before);
        const auto argv = tools_.LastArgv("zemcli");
        if (std::string(c.toolCmd).empty()) {
            EXPECT_TRUE(argv.empty());
        } else {
            ASSERT_EQ(argv.size(), 2u);
            EXPECT_EQ(argv[1], std::string("set debug; set maintenance-mode ") + c.toolCmd);
        }
        EXPECT_EQ(Checks() - checksBefore, c.checks);
        EXPECT_EQ(ZemManager::GetInstance()->IsInMaintenanceMode(), c.state == 1);
        EXPECT_EQ(ZemaHealth::GetInstance()->isHealthPublishedUp(), c.healthUp);
    }
}

// A link another user planted in the file's place is never written through: the request is
// answered as a file not kept and what the link points at stays. Root's own link there is
// written through.
TEST_F(MmodeConfigTaskTest, OnlyARootLinkInTheFilesPlaceIsWrittenThrough) {
    AllUp();
    const std::string victim = dir_.Write("victim", "root's own file");
    ASSERT_TRUE(test_support::PlantLink(victim, dir_.Path("host_config_mmode.bin")));
    test_support::RecordingSender sender;
    std::unique_ptr<MmodeConfigTaskUlvo> task(MmodeConfigTaskUlvo::Create(&sender, "corr-2", "reply-2"));
    task->Request() = Request(2);
    task->Run();
    EXPECT_EQ(FileText(victim), "root's own file");
    EXPECT_EQ(task->ResultCode(), MmodeConfigTaskUlvo::kFileNotKept);

    std::filesystem::remove(dir_.Path("host_config_mmode.bin"));
    std::filesystem::create_symlink(dir_.Path("kept"), dir_.Path("host_config_mmode.bin"));
    std::unique_ptr<MmodeConfigTaskUlvo> next(MmodeConfigTaskUlvo::Create(&sender, "corr-3", "reply-3"));
    next->Request() = Request(2);
    next->Run();
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.Path("host_config_mmode.bin")));
    EXPECT_EQ(FileText(dir_.Path("kept")), Request(2).SerializeAsString());
}

TEST_F(MmodeConfigTaskTest, ReplyReportsTheFlagWithoutAManager) {
    StopAgent();
    MmodeConfigTaskUlvo task(nullptr, "", "");
    task.Request() = Request(2);
    task.Run();
    EXPECT_EQ(task.ResultCode(), 0);
    EXPECT_EQ(task.BuildReply().state(), MmodeConfigTaskUlvo::kStateOut);
    StartAgent();
}

TEST_F(MmodeConfigTaskTest, RestartRestoresTheModeBeforeAnyRequest) {
    {
        MmodeConfigTaskUlvo enter(nullptr, "", "");
        enter.Request() = Request(1);
        enter.Run();
        ASSERT_EQ(enter.ResultCode(), 0);
    }
    // The agent goes away and starts again: the flag and the health come back from the file,
    // and the health stays down when every other condition comes up.
    StopAgent();
    StartAgent();
    MmodeConfigTaskUlvo::UpdateCache();
    EXPECT_TRUE(ZemManager::GetInstance()->IsInMaintenanceMode());
    AllUp();
    EXPECT_FALSE(ZemaHealth::GetInstance()->isHealthPublishedUp());
    // The tool is not run at start.
    tools_.Set("zemcli.argv", "");
    StopAgent();
    StartAgent();
    MmodeConfigTaskUlvo::UpdateCache();
    EXPECT_TRUE(tools_.LastArgv("zemcli").empty());

    // A stored leave brings the health back.
    dir_.Write("host_config_mmode.bin", Request(0).SerializeAsString());
    MmodeConfigTaskUlvo::UpdateCache();
    EXPECT_FALSE(ZemManager::GetInstance()->IsInMaintenanceMode());
    AllUp();
    EXPECT_TRUE(ZemaHealth::GetInstance()->isHealthPublishedUp());
}

TEST_F(MmodeConfigTaskTest, StartWithAMissingEmptyOrBrokenFileChangesNothing) {
    test_support::SyslogCapture log;
    log.AtLevel(LOG_LEVEL_DEBUG);
    struct Case {
        const char* name;
        bool write;
        std::string bytes;
        const char* line;
    };
    const Case cases[] = {
        {"missing", false, "", "unable to retrieve persisted mmconfig file"},
        {"empty", true, "", "unable to retrieve persisted mmconfig file"},
        {"broken", true, std::string("\x22\xff\xff\xff", 4), "Failed to parse maintenance mode config file."},
        {"no setting", true, Request(0, false).SerializeAsString(), "reading persisted mmconfig file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        std::remove(dir_.Path("host_config_mmode.bin").c_str());
        if (c.write) dir_.Write("host_config_mmode.bin", c.bytes);
        ZemManager::GetInstance()->SetMaintenanceMode(true);
        MmodeConfigTaskUlvo::UpdateCache();
        EXPECT_TRUE(ZemManager::GetInstance()->IsInMaintenanceMode());
        EXPECT_EQ(log.Count(c.line), 1u);
    }
}

}  // namespace
}  // namespace zem::zema
