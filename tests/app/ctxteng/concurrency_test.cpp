// The engine's threads against each other (run under ThreadSanitizer in CI): library callbacks
// on four worker threads while VMs power on and off and other threads read and change the VM
// map, records added from many threads while the router drains them, and a start that is
// shut down while its client-initialisation thread still runs, and a toggle of the identity
// firewall landing inside a power-on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ctxteng/ctxt_channel.h"
#include "app/ctxteng/ctxt_client_handler.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ctxt_start_signal.h"
#include "app/ctxteng/idfw.h"
#include "app/ctxteng/login_logoff_router.h"
#include "platform/fwlib/fw_model_control.h"
#include "platform/ovsec/ovsec.h"
#include "platform/ovsec/ovsec_model.h"
#include "proto/context_idfw.pb.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"

namespace {

using namespace Ctxt;
using zem::test_support::Eventually;
using zem::test_support::SyslogCapture;

std::string Kq(int i) {
    char text[40];
    snprintf(text, sizeof(text), "%08x-1b2a-4c6e-8e3b-5d2a9f0c1e7d", i + 1);
    return text;
}

// Holds the library worker that logs a VM's mask line (the mask already read, not yet set) until
// the toggle run meanwhile has returned, or for at most a second when the toggle has to wait for
// the power-on.
struct PowerOnGate {
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& Wake() {
        static std::condition_variable cv;
        return cv;
    }
    static inline bool armed = false, reached = false, toggled = false;

    static void Hook(int, const char* message) {
        if (std::strstr(message, "CtxtCore: Event mask config received for vm:") == nullptr) return;
        std::unique_lock<std::mutex> lock(Mutex());
        if (!armed) return;
        armed = false;
        reached = true;
        Wake().notify_all();
        Wake().wait_for(lock, std::chrono::seconds(1), [] { return toggled; });
    }
};

class ConcurrencyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_.AtLevel(zem::LOG_LEVEL_ERROR);
        fwlib::FwModelControl::Reset();
        CtxtStartSignal::Instance().Reset();
        CtxtClientHandler::GetInstance().ResetClients();
        params_.TimerInterval = 3600;
        previous_ = CtxtChannel::GetInstance().SetTransport([this](const CtxtMsg& msg, bool) {
            if (msg.GetAppId() != "8888") return 0;  // the engine's health reports
            events_ +=
                static_cast<const tarvex::zem::context::idfw::LoginLogoffEventMsg*>(msg.GetPayload().get())
                    ->events_size();
            tarvex::zem::context::idfw::LoginLogoffEventAckMsg ack;
            auto in = std::make_shared<CtxtMsg>();
            in->SetPayloadType("com.tarvex.zem.context.idfw.LoginLogoffEventAckMsg");
            in->SetPayloadBytes(ack.SerializeAsString());
            in->SetCorrelationId(msg.GetCorrelationId());
            CtxtChannel::GetInstance().Deliver("IDFW-Vertical", in);
            return 0;
        });
    }
    void TearDown() override { CtxtChannel::GetInstance().SetTransport(previous_); }

    void Initialize(uint32_t bitmap) {
        boost::shared_ptr<zem::tarndb::TarnDbClient> db;
        boost::shared_ptr<zem::olk::OLKService> profiles;
        CtxtCore::GetInstance().Initialize("0", "4", "99", bitmap, params_, nullptr, db, profiles);
    }

    SyslogCapture log_{};
    CtxtClientParamBlock params_;
    std::atomic<int> events_{0};
    CtxtChannel::Transport previous_;
    ovsec::Model& model_ = ovsec::Model::Instance();
};

TEST_F(ConcurrencyTest, CallbacksOnFourWorkersWhileVmsCycleAndOthersReadTheMap) {
    constexpr int kVms = 8;
    for (int i = 0; i < kVms; ++i) {
        ovsec::Guest g;
        g.biosUuid = "bios-" + std::to_string(i);
        g.kqUuid = Kq(i);
        g.users["S-1-5-21-1"] = {"alice", "CORP"};
        model_.SetGuest("vm" + std::to_string(i), g);
    }
    Initialize(kClientIdfw | kClientSample);
    ASSERT_TRUE(Eventually([] { return CtxtStartSignal::Instance().Done(); }));
    Idfw::GetInstance().HandleSecurityFeatureToggle(true, "t");
    CtxtCore& core = CtxtCore::GetInstance();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            for (const auto& id : core.GetPoweredOnVmIds()) {
                auto copy = core.GetPoweredOnVmData(id);
                if (copy) (void)copy->networkEventCount.load();
            }
            core.SetEventMaskForAllVms(kClientTypeIdfw, kIdfwEventMask);
            core.SetProtocolMaskForAllVms(0xe00);
        }
    });
    ovsec::Connection c;
    c.sid = "S-1-5-21-1";
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < kVms; ++i) {
            const std::string vm = "vm" + std::to_string(i);
            model_.PowerOn(vm);
            model_.Network(vm, 0, c);
            model_.Timer(vm);
            if (round % 3 == 0) model_.PowerOn(vm);  // a repeated power-on
            model_.Network(vm, 0, c);
            model_.PowerOff(vm);
        }
    }
    ASSERT_TRUE(model_.WaitIdle(30000));
    stop = true;
    reader.join();
    EXPECT_TRUE(core.GetPoweredOnVmIds().empty());
    core.Shutdown(kClientIdfw | kClientSample);
    Idfw::GetInstance().HandleSecurityFeatureToggle(false, "t");
    Idfw::GetInstance().ReleaseRouter();
}

TEST_F(ConcurrencyTest, RecordsAddedFromManyThreadsWhileTheRouterDrains) {
    params_.CacheLimit = 64;
    params_.CacheThreshold = 10;
    LoginLogoffInfoRouter router(params_);
    router.Start();
    std::vector<std::thread> adders;
    constexpr int kThreads = 4, kEach = 200;
    for (int t = 0; t < kThreads; ++t) {
        adders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                auto r = std::make_unique<LoginLogoffInfo>();
                r->sessionId = static_cast<uint32_t>(i);
                router.GetListener()->OnLoginLogoffEvent(std::move(r));
            }
        });
    }
    for (auto& a : adders) a.join();
    // Every record was sent or dropped as the oldest of a full cache, and nothing stays queued
    // once the threshold is no longer passed.
    ASSERT_TRUE(Eventually([&] {
        return static_cast<uint64_t>(events_.load()) + router.Cache().Dropped() + router.Cache().Size() ==
               static_cast<uint64_t>(kThreads * kEach);
    }));
    router.Stop();
}

TEST_F(ConcurrencyTest, AToggleDuringAPowerOnLeavesTheVmWithTheNewMask) {
    ovsec::Guest g;
    g.biosUuid = "bios-0";
    g.kqUuid = Kq(0);
    model_.SetGuest("vm0", g);
    Initialize(kClientIdfw);
    ASSERT_TRUE(Eventually([] { return CtxtStartSignal::Instance().Done(); }));
    Idfw& idfw = Idfw::GetInstance();
    idfw.HandleSecurityFeatureToggle(true, "t");
    log_.AtLevel(zem::LOG_LEVEL_INFO);
    zem::Logger::SyslogFunction previous = zem::Logger::SetSyslogFunction(&PowerOnGate::Hook);
    PowerOnGate::armed = true;
    ASSERT_TRUE(model_.PowerOn("vm0"));
    {
        std::unique_lock<std::mutex> lock(PowerOnGate::Mutex());
        ASSERT_TRUE(PowerOnGate::Wake().wait_for(lock, std::chrono::seconds(10),
                                                 [] { return PowerOnGate::reached; }));
    }
    std::thread toggle([&] {
        idfw.HandleSecurityFeatureToggle(false, "t");
        std::lock_guard<std::mutex> lock(PowerOnGate::Mutex());
        PowerOnGate::toggled = true;
        PowerOnGate::Wake().notify_all();
    });
    toggle.join();
    ASSERT_TRUE(model_.WaitIdle(10000));
    zem::Logger::SetSyslogFunction(previous);
    CtxtCore& core = CtxtCore::GetInstance();
    const auto ids = core.GetPoweredOnVmIds();
    ASSERT_EQ(ids.size(), 1u);
    auto vm = core.GetPoweredOnVmData(*ids.begin());
    ASSERT_TRUE(vm);
    EXPECT_EQ(vm->masks[0].mask & kIdfwEventMask, 0u);
    core.Shutdown(kClientIdfw);
    Idfw::GetInstance().ReleaseRouter();
}

TEST_F(ConcurrencyTest, AStartShutDownWhileItsClientsAreStillStarting) {
    for (int i = 0; i < 10; ++i) {
        CtxtStartSignal::Instance().Reset();
        Initialize(kClientIdfw | kClientSample);
        CtxtCore::GetInstance().Shutdown(kClientIdfw | kClientSample);
        EXPECT_TRUE(CtxtStartSignal::Instance().Done());
        EXPECT_EQ(CtxtClientHandler::GetInstance().ActiveClients(), 0u);
        EXPECT_FALSE(model_.Initialised());
    }
    Idfw::GetInstance().ReleaseRouter();
}

}  // namespace
