/*
 * Builds the table that tells the bring-up and the take-down when to create, start, wait for and
 * stop each application. Each hooks function packs one application's calls into an AppHooks, and
 * BuildTable joins them with slots, orders, switches and log lines. The object travels between
 * hooks as an untyped pointer, so start, wait and stop must cast to exactly what create in the
 * same function returned. Some rows own their object, while others borrow a process-wide instance
 * through a special deleter. AppTable hands out the same rows for the life of the process, so a
 * row's address serves as its identity.
 */
#include "framework/startup/app_table.h"

#include <exception>

#include <boost/intrusive_ptr.hpp>

#include "app/alarmsprovider/alarms_provider.h"
#include "app/ctxteng/ctxt_cli.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ctxt_eng.h"
#include "app/ctxteng/ctxt_start_signal.h"
#include "app/glimra/glimra_app.h"
#include "app/glimra/glimra_cli.h"
#include "app/healthcheck/healthcheck.h"
#include "app/ipreputation/ip_reputation.h"
#include "app/lldp/lldp.h"
#include "app/pktcap/pktcap_app.h"
#include "app/pktcap/pktcap_cli.h"
#include "app/sbundle/support_bundle_client.h"
#include "app/velquist/velquist_app.h"
#include "app/zema/core/controller_list_app.h"
#include "app/zema/core/core_task_wiring.h"
#include "app/zema/core/zem_manager.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_cli.h"
#include "app/zema/core/zema_health.h"
#include "app/zema/core/zema_util.h"
#include "app/zema/tarndb/local_db_wiring.h"
#include "app/zema/ulvo/host_switch_wiring.h"
#include "app/zemda/zemda_app.h"
#include "framework/cli/cli_server.h"
#include "framework/config/app_switches.h"
#include "framework/lumo/lumo_client.h"
#include "framework/startup/stop_request.h"
#include "vekclient/cli/vek_client_cli.h"

namespace zem {

namespace {

// Hooks of an application held as an intrusive pointer to T.
template <typename T>
using Held = boost::intrusive_ptr<T>;

// Here the untyped pointer leads to the Held<T> handle and not to the T, hence the two
// dereferences: the first gives the handle, the second the application. Use it only where create
// returns a Held<T>; on a row that stores the application directly, the application's own bytes
// would be read as a pointer.
template <typename T>
T& As(void* object) {
    return **static_cast<Held<T>*>(object);
}

// The row owns a handle on the heap, and the handle holds one reference to the server. Destroying
// the row's object gives up that reference, so the server lives on while anyone else still holds
// one.
AppHooks CliServerHooks() {
    AppHooks hooks;
    hooks.create = [](AgentContext&) {
        auto server = std::make_shared<Held<Korvel::CliServer>>(new Korvel::CliServer());
        // The messaging-client rows live above the framework; they join before the server starts.
        RegisterVekClientCliCommands(**server);
        Korvel::RegisterZemaCliCommands(**server);
        Korvel::RegisterGlimraCliCommands(**server);
        Korvel::RegisterPktcapCliCommands(**server);
        Ctxt::RegisterCtxtCliCommands(**server);
        return std::shared_ptr<void>(server);
    };
    // Start order 0 puts this ahead of every other application in the kHostApps slot.
    hooks.start = [](AgentContext&, void* object) { As<Korvel::CliServer>(object).Start(); };
    hooks.stop = [](AgentContext&, void* object) { As<Korvel::CliServer>(object).Stop(); };
    return hooks;
}

// make_shared puts the application itself behind the untyped pointer, so these hooks cast straight
// to PktCapApp and must not use As. The shared_ptr<void> still remembers the real type and runs
// its destructor.
AppHooks PktCapHooks() {
    AppHooks hooks;
    hooks.create = [](AgentContext& context) {
        // The demultiplexer has to be in the context before this runs; BringUp makes it ahead of
        // the kConstruct slot.
        return std::shared_ptr<void>(std::make_shared<Korvel::PktCapApp>(&context.provider, context.demux));
    };
    hooks.start = [](AgentContext&, void* object) { static_cast<Korvel::PktCapApp*>(object)->Start(); };
    hooks.stop = [](AgentContext&, void* object) { static_cast<Korvel::PktCapApp*>(object)->Stop(); };
    return hooks;
}

AppHooks LumoClientHooks() {
    AppHooks hooks;
    hooks.create = [](AgentContext& context) {
        // The instance has to be created before GetInstance can supply the pointer that the row's
        // handle keeps.
        Korvel::LumoClient::CreateInstance(context.provider);
        // The process-wide instance goes with the object.
        return std::shared_ptr<void>(new Held<Korvel::LumoClient>(Korvel::LumoClient::GetInstance()),
                                     [](Held<Korvel::LumoClient>* held) {
                                         // The row's own reference goes first, and only then is
                                         // the process-wide instance released.
                                         delete held;
                                         Korvel::LumoClient::ReleaseInstance();
                                     });
    };
    hooks.start = [](AgentContext&, void* object) { As<Korvel::LumoClient>(object).Launch(); };
    hooks.stop = [](AgentContext&, void* object) { As<Korvel::LumoClient>(object).Stop(); };
    return hooks;
}

// The object is created on every node, but the control-plane adapter exists only in full-host
// mode, so elsewhere the constructor receives an empty adapter pointer. The start hook is not
// reached there, because the row is marked full-host only.
AppHooks VelquistHooks() {
    AppHooks hooks;
    hooks.create = [](AgentContext& context) {
        return std::shared_ptr<void>(
            std::make_shared<Korvel::VelquistApp>(&context.provider, context.adapter, context.demux));
    };
    hooks.start = [](AgentContext&, void* object) { static_cast<Korvel::VelquistApp*>(object)->Start(); };
    hooks.stop = [](AgentContext&, void* object) { static_cast<Korvel::VelquistApp*>(object)->Stop(); };
    return hooks;
}

// This row is created in the slot in which it starts, with order 1. The helper-script client has
// order 0 there, so its Launch has returned before this constructor runs.
AppHooks IpReputationHooks() {
    AppHooks hooks;
    hooks.create = [](AgentContext& context) {
        return std::shared_ptr<void>(
            std::make_shared<Korvel::IpReputationCommMgr>(&context.provider, context.Database()));
    };
    hooks.start = [](AgentContext&, void* object) {
        static_cast<Korvel::IpReputationCommMgr*>(object)->Start();
    };
    hooks.stop = [](AgentContext&, void* object) {
        static_cast<Korvel::IpReputationCommMgr*>(object)->Stop();
    };
    return hooks;
}

// First row of the table, so its object is the first one created and the last one destroyed,
// although five other applications start before it in its slot.
AppHooks HealthCheckHooks() {
    AppHooks hooks;
    hooks.create = [](AgentContext& context) {
        // shared_ptr is given the handle with its real type, so it later deletes a
        // Held<HealthCheck>, and that drops the reference to the application.
        return std::shared_ptr<void>(
            new Held<Korvel::HealthCheck>(new Korvel::HealthCheck(context.demux, &context.provider)));
    };
    hooks.start = [](AgentContext&, void* object) { As<Korvel::HealthCheck>(object).Start(); };
    hooks.stop = [](AgentContext&, void* object) { As<Korvel::HealthCheck>(object).Stop(); };
    return hooks;
}

AppHooks GlimraHooks() {
    AppHooks hooks;
    hooks.create = [](AgentContext& context) {
        Korvel::GlimraApp* app = Korvel::GlimraApp::CreateInstance(&context.provider, context.adapter);
        // The deleter ignores its argument and goes through DestroyInstance, so the end of the
        // row's object is what ends the process-wide instance. A plain delete would bypass that
        // call.
        return std::shared_ptr<void>(app, [](Korvel::GlimraApp*) { Korvel::GlimraApp::DestroyInstance(); });
    };
    hooks.start = [](AgentContext&, void* object) { static_cast<Korvel::GlimraApp*>(object)->Start(); };
    hooks.stop = [](AgentContext&, void* object) { static_cast<Korvel::GlimraApp*>(object)->Stop(); };
    return hooks;
}

// Runs on every node type. It starts before the alarms provider in kLate (order 0 against 1) and
// stops after it in kFirst (order 1 against 0), so the two come down in reverse order.
AppHooks SupportBundleHooks() {
    AppHooks hooks;
    hooks.create = [](AgentContext& context) {
        return std::shared_ptr<void>(
            std::make_shared<Korvel::SupportBundleClient>(context.provider, context.page));
    };
    hooks.start = [](AgentContext&, void* object) {
        static_cast<Korvel::SupportBundleClient*>(object)->Start();
    };
    hooks.stop = [](AgentContext&, void* object) {
        static_cast<Korvel::SupportBundleClient*>(object)->Stop();
    };
    return hooks;
}

AppHooks AlarmsProviderHooks() {
    AppHooks hooks;
    hooks.create = [](AgentContext& context) {
        // The DPU listing in the constructor ends at a stop asked for during the bring-up.
        Korvel::AlarmsProvider::Options options;
        // The check keeps a bare pointer to the stop request, which the context refers to but does
        // not own, so the request must outlive the provider object.
        StopRequest* stop = &context.stop;
        options.identity.stopRequested = [stop] { return stop->IsRequested(); };
        return std::shared_ptr<void>(std::make_shared<Korvel::AlarmsProvider>(
            context.provider, context.Database(), context.page, std::move(options)));
    };
    hooks.start = [](AgentContext&, void* object) { static_cast<Korvel::AlarmsProvider*>(object)->Start(); };
    hooks.stop = [](AgentContext&, void* object) { static_cast<Korvel::AlarmsProvider*>(object)->Stop(); };
    return hooks;
}

// The object is made in kDiscovery on every node, while the start waits for kHostApps, where order
// 2 places it third, after the CLI server and packet-path tracing.
AppHooks ZemdaHooks() {
    AppHooks hooks;
    hooks.create = [](AgentContext& context) {
        return std::shared_ptr<void>(std::make_shared<ZemdaApp>(context.provider, context.Database()));
    };
    // The start result is not acted on: a discovery agent that did not start stays idle.
    hooks.start = [](AgentContext&, void* object) { static_cast<ZemdaApp*>(object)->Start(); };
    hooks.stop = [](AgentContext&, void* object) { static_cast<ZemdaApp*>(object)->Stop(); };
    return hooks;
}

// The empty deleter makes the row a borrower: clearing the application list leaves the reporter in
// place, and Stop is the last call the take-down makes on it.
AppHooks LldpHooks() {
    AppHooks hooks;
    hooks.create = [](AgentContext& context) {
        // The process-wide reporter outlives the row's object.
        return std::shared_ptr<void>(Korvel::Lldp::GetInstance(&context.provider), [](void*) {});
    };
    hooks.start = [](AgentContext&, void* object) { static_cast<Korvel::Lldp*>(object)->Start(); };
    hooks.stop = [](AgentContext&, void* object) { static_cast<Korvel::Lldp*>(object)->Stop(); };
    return hooks;
}

// Made with the other application objects; the host-switch agent starts it (its start slot
// finds this instance), and its stop runs just before the agent's. The process-wide instance
// outlives the row's object: it goes with the process.
AppHooks ControllerListHooks() {
    AppHooks hooks;
    hooks.create = [](AgentContext& context) {
        return std::shared_ptr<void>(Korvel::ControllerListApp::GetInstance(&context.provider), [](void*) {});
    };
    // No start hook is set, so the shared Start step passes over this row without a log line or a
    // call.
    hooks.stop = [](AgentContext&, void* object) { static_cast<Korvel::ControllerListApp*>(object)->Stop(); };
    return hooks;
}

// Start may return while the outcome is still pending. The watcher set in create and the wait hook
// work as a pair: the watcher wakes the stop request's wait, and the wait hook then looks at the
// outcome again.
AppHooks ZemaAppHooks() {
    AppHooks hooks;
    hooks.create = [](AgentContext& context) {
        // The wiring goes in before the application exists, so that it is in place for whatever
        // the constructor and Start do.
        zema::InstallHostSwitchWiring();
        zema::InstallLocalDatabaseWiring();
        Korvel::InstallCoreTaskWiring();
        // The watcher set below refers to the context, so the context must live as long as the
        // application does. It does, since the context owns the row's object and destroys it
        // itself.
        Korvel::ZemaApp* app = Korvel::ZemaApp::CreateInstance(&context.provider, context.Database());
        // A start that ends (started, failed, abandoned) wakes the bring-up's wait.
        app->SetStartOutcomeWatcher([&context] { context.stop.Notify(); });
        return std::shared_ptr<void>(app, [](Korvel::ZemaApp*) { Korvel::ZemaApp::DestroyInstance(); });
    };
    hooks.start = [](AgentContext&, void* object) {
        auto* app = static_cast<Korvel::ZemaApp*>(object);
        // A std::exception ends here and the bring-up goes on to the next row; anything else that
        // is thrown passes through to BringUp.
        try {
            app->Start();
        } catch (const std::exception&) {
            // Logged by Start; the agent runs on without the switching application.
        }
    };
    hooks.wait = [](AgentContext& context, void* object) {
        auto* app = static_cast<Korvel::ZemaApp*>(object);
        // Every outcome but kPending satisfies the condition, so a failed or abandoned start ends
        // the wait just as a successful one does.
        context.stop.WaitUntil(
            [app] { return app->GetStartOutcome() != Korvel::ZemaApp::StartOutcome::kPending; });
    };
    hooks.stop = [](AgentContext&, void* object) { static_cast<Korvel::ZemaApp*>(object)->Stop(0); };
    // TakeDown calls this after it has stopped the "korvel" work group, and only if this row's
    // stop hook ran. The object pointer goes unused because the deletions act on process-wide
    // instances.
    hooks.afterWorkGroups = [](AgentContext&, void*) {
        zema::DeleteTaskThreadObjects();
        Korvel::ZemaHealth::DeleteInstance();
        Korvel::ZemManager::DeleteInstance();
    };
    return hooks;
}

// Created and started back to back in kEngine, unlike most rows, which are created in an earlier
// slot than the one they start in.
AppHooks CtxtEngHooks() {
    AppHooks hooks;
    hooks.create = [](AgentContext& context) {
        // The core is installed before the engine object is made, so the constructor can already
        // count on it.
        Ctxt::InstallCore();
        return std::shared_ptr<void>(std::make_shared<CtxtEng>(&context, context.db, context.profiles));
    };
    hooks.start = [](AgentContext&, void* object) { static_cast<CtxtEng*>(object)->Start(); };
    hooks.wait = [](AgentContext& context, void* object) {
        // The core signals from its own threads; a stop request ends the wait as well.
        Ctxt::CtxtStartSignal::Instance().SetListener([&context] { context.stop.Notify(); });
        // The engine supplies the condition and the context's stop request does the blocking. The
        // listener is already set by now, so a start that completes before the wait begins has
        // somewhere to report.
        static_cast<CtxtEng*>(object)->WaitForStart(
            [&context](const std::function<bool()>& done) { return context.stop.WaitUntil(done); });
        // The listener refers to the context, so it is taken out once the wait is over; a later
        // signal from the core must not call into a context that may be gone.
        Ctxt::CtxtStartSignal::Instance().SetListener(nullptr);
    };
    hooks.stop = [](AgentContext&, void* object) { static_cast<CtxtEng*>(object)->Stop(); };
    return hooks;
}

// The values of a row follow the field order of AppRow. The position in the list counts too: it
// fixes the creation order within a slot, with it the reverse order of destruction, and also the
// order of the waits. Start and stop follow their own numbers. For example, the health check is
// listed first and so created first, but start order 5 puts it between LLDP (4) and live trace
// (6), and stop order 3 puts it after LLDP (2) and before live trace (4).
std::vector<AppRow> BuildTable() {
    // Rows in creation order. Applications whose code is not part of the build have no hooks:
    // they are neither created nor started, and only their "(%s)" take-down lines appear.
    return {
        {"health check", true, GetHealthCheckMode, UpSlot::kConstruct, nullptr, UpSlot::kHostApps, 5,
         "Healthcheck Start...", "Main::Health_st", nullptr, DownSlot::kHostApps, 3,
         "healthcheck(%s) stopped", HealthCheckHooks()},
        {"CLI server", true, nullptr, UpSlot::kConstruct, nullptr, UpSlot::kHostApps, 0, "CliServer Start...",
         nullptr, nullptr, DownSlot::kHostApps, 0, "cliServer stopped", CliServerHooks()},
        {"packet capture", true, GetPktCapMode, UpSlot::kConstruct, nullptr, UpSlot::kHostApps, 3,
         "Pktcap Start...", "Main:Pktcap_st", nullptr, DownSlot::kHostApps, 1, "pktcap(%s) stopped",
         PktCapHooks()},
        {"LLDP", true, GetLldpMode, UpSlot::kConstruct, nullptr, UpSlot::kHostApps, 4, "Lldp Start...",
         "Main:lldp_st", nullptr, DownSlot::kHostApps, 2, "lldp(%s) stopped", LldpHooks()},
        {"live trace", true, GetGlimraAppMode, UpSlot::kConstruct, nullptr, UpSlot::kHostApps, 6,
         "Glimra Start...", "Main:Glimra_st", nullptr, DownSlot::kHostApps, 4, "glimraApp(%s) stopped",
         GlimraHooks()},
        {"packet-path tracing", true, GetVelquistAppMode, UpSlot::kConstruct, nullptr, UpSlot::kHostApps, 1,
         "Velquist Start...", "Main:Velquist_st", nullptr, DownSlot::kHostApps, 5, "velquistApp(%s) stopped",
         VelquistHooks()},
        {"support bundle", false, GetSupportBundleClientMode, UpSlot::kConstruct, nullptr, UpSlot::kLate, 0,
         "Sbundle Start...", "Main:sbc_st", nullptr, DownSlot::kFirst, 1, "sbundleClient(%s) stopped",
         SupportBundleHooks()},
        // Started by the host-switch agent; stopped just before it.
        {"controller list", true, GetZemaAppMode, UpSlot::kConstruct, nullptr, UpSlot::kHostSwitch, 1,
         nullptr, nullptr, nullptr, DownSlot::kHostAgents, 0, nullptr, ControllerListHooks()},
        {"host-switch agent", true, GetZemaAppMode, UpSlot::kConstruct, nullptr, UpSlot::kHostSwitch, 0,
         "Zema Start...", "Main:zema_st", "Waiting for Controller List app start...", DownSlot::kHostAgents,
         1, "zema stopped", ZemaAppHooks()},
        {"alarms provider", false, GetAlarmsProviderMode, UpSlot::kConstruct, nullptr, UpSlot::kLate, 1,
         "Alarms Provider Start...", "Ops:Alarm", nullptr, DownSlot::kFirst, 0, "alarmsProvider(%s) stopped",
         AlarmsProviderHooks()},
        {"helper-script client", false, nullptr, UpSlot::kEngine, nullptr, UpSlot::kRelay, 0,
         "LumoClient Start...", nullptr, nullptr, DownSlot::kHelper, 0, "LumoClient stopped",
         LumoClientHooks()},
        {"context engine", false, GetCtxtEngMode, UpSlot::kEngine, "CtxtEng Start...", UpSlot::kEngine, 0,
         nullptr, "Main:Ctxt_st", "Waiting for CtxtEng Start...", DownSlot::kEngine, 0, "ctxtEng(%s) stopped",
         CtxtEngHooks()},
        {"discovery agent", true, GetZemdaMode, UpSlot::kDiscovery, nullptr, UpSlot::kHostApps, 2,
         "ZemDa Start...", "Main:zemda_st", nullptr, DownSlot::kHostAgents, 2, "zemdaApp stopped",
         ZemdaHooks()},
        {"IP-reputation relay", false, nullptr, UpSlot::kRelay, nullptr, UpSlot::kRelay, 1,
         "Ip Reputation Client start", "Main::IpReputation_st", nullptr, DownSlot::kRelay, 0,
         "ipRepComm stopped", IpReputationHooks()},
    };
}

}  // namespace

// Asks the switch anew at every call; the answer is not kept in the row.
bool AppRow::SwitchOn() const {
    if (getSwitch == nullptr) return true;
    // A getter that leaves its argument untouched counts as off.
    bool on = false;
    getSwitch(&on);
    return on;
}

// The vector is built at the first call, which the language limits to one thread, and is never
// deleted. Row addresses therefore stay valid until the process ends, and AppInstance::row and
// AgentContext::Find depend on that.
const std::vector<AppRow>& AppTable() {
    static const std::vector<AppRow>* table = new std::vector<AppRow>(BuildTable());
    return *table;
}

}  // namespace zem
