/*
 * Brings the agent up step by step and takes it down again, with AgentContext carrying everything
 * made in between. BringUp creates the shared services first and calls RunUpSlot at fixed points,
 * where rows of the application table are created and started; RunWaits then blocks on the rows
 * that need it. TakeDown stops things but leaves most objects alive, and DestroyAgentObjects frees
 * them in an order of its own. The full-host flag, set at the start of BringUp, decides in both
 * directions which rows and slots apply.
 */
#include "framework/startup/bring_up.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/config/agent_config.h"
#include "framework/config/app_switches.h"
#include "framework/health/daemon_health_service.h"
#include "framework/health/health_agent_reporting.h"
#include "framework/logger.h"
#include "framework/platform_info.h"
#include "framework/signals/shutdown_signal.h"
#include "framework/startup/app_table.h"
#include "framework/startup/stop_request.h"
#include "framework/util/shutdown_pipe.h"
#include "framework/util/take_down_deadline.h"
#include "framework/workgroup/framework_work_group.h"
#include "platform/rix/workflow_util.h"
#include "platform/rpc/net/endpoint.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/runtime/event_loop.h"
#include "platform/snutil/sn_util.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/sample/sample_client.h"
#include "vekclient/snprivate/sn_registration.h"
#include "vekclient/snproxy/snproxy_client_common.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

namespace zem {

namespace {

constexpr const char* kVekClientId = "korvel";
constexpr const char* kTnProxyEndpoint = "tcp://127.0.0.1:9004";
constexpr const char* kTnProxyStubsEndpoint = "tcp://127.0.0.1:4096";
constexpr const char* kTarnDbEndpoint = "tcp://127.0.0.1:2480";
constexpr const char* kTarnDbClientName = "kor-vel";
constexpr int kKorvelThreads = 4;
constexpr std::chrono::seconds kSNAppsPollInterval{5};
constexpr const char* kFailAfterVariable = "ZEM_STARTUP_FAIL_AFTER";

#define STARTUP_LOG(level) ZEM_LOG(level, "framework")

// Looks at the node and not at the switch, because RunDownSlot needs the two answers apart: a row
// that is switched off still gets its "%s" line, while a row that does not apply to this node gets
// none.
bool Applies(const AgentContext& context, const AppRow& row) {
    return !row.fullHostOnly || context.fullHost;
}

// The switch is not even asked for a row that does not apply here.
bool ShouldRun(const AgentContext& context, const AppRow& row) {
    return Applies(context, row) && row.SwitchOn();
}

// Rows of a slot, ordered by `order`.
template <typename Slot, typename SlotOf, typename OrderOf>
std::vector<const AppRow*> RowsOf(Slot slot, SlotOf slotOf, OrderOf orderOf) {
    std::vector<const AppRow*> rows;
    for (const AppRow& row : AppTable()) {
        if (slotOf(row) == slot) rows.push_back(&row);
    }
    // Rows with equal order keep their table order. In kHostSwitch, the host-switch agent (0)
    // comes out ahead of the controller list (1), although the table lists it second.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const AppRow* a, const AppRow* b) { return orderOf(*a) < orderOf(*b); });
    return rows;
}

// Creation asks neither the switch nor the node, so an application that is switched off still has
// an object; only start, wait and stop are conditional.
void Create(AgentContext& context, const AppRow& row) {
    if (!row.Built()) return;
    if (row.createLine != nullptr) STARTUP_LOG(LOG_LEVEL_INFO).put("%s", row.createLine);
    AppInstance instance;
    instance.row = &row;
    // If the hook throws, nothing has been added yet, so the list holds only finished objects, in
    // the order they were made.
    instance.object = row.hooks.create(context);
    context.apps.push_back(std::move(instance));
}

void Start(AgentContext& context, const AppRow& row) {
    AppInstance* instance = context.Find(row);
    if (instance == nullptr || !instance->object || !row.hooks.start || !ShouldRun(context, row)) return;
    if (row.startLine != nullptr) STARTUP_LOG(LOG_LEVEL_INFO).put("%s", row.startLine);
    // The name is not set back here, so a following row without a thread name starts under this
    // one.
    if (row.threadName != nullptr) SetThreadName(row.threadName);
    row.hooks.start(context, instance->object.get());
}

// Creates the rows of `slot` and starts the rows that start there: a row created and started
// in the same slot is created right before its start, the others first, in table order.
void RunUpSlot(AgentContext& context, UpSlot slot) {
    // In kEngine, this loop creates the helper-script client, which starts only in kRelay; the
    // loop below then creates the context engine and starts it at once.
    for (const AppRow& row : AppTable()) {
        if (row.create == slot && row.start != slot) Create(context, row);
    }
    for (const AppRow* row : RowsOf(
             slot, [](const AppRow& r) { return r.start; }, [](const AppRow& r) { return r.startOrder; })) {
        if (row->create == slot) Create(context, *row);
        Start(context, *row);
    }
}

void RunWaits(AgentContext& context) {
    for (const AppRow& row : AppTable()) {
        if (row.waitLine == nullptr || !row.hooks.wait || !ShouldRun(context, row)) continue;
        AppInstance* instance = context.Find(row);
        if (instance == nullptr || !instance->object) continue;
        // Tested again before each row, so a stop request that ends one wait also keeps the next
        // from beginning.
        if (context.stop.IsRequested()) return;
        STARTUP_LOG(LOG_LEVEL_INFO).put("%s", row.waitLine);
        row.hooks.wait(context, instance->object.get());
    }
}

void RunDownSlot(AgentContext& context, DownSlot slot) {
    for (const AppRow* row : RowsOf(
             slot, [](const AppRow& r) { return r.stop; }, [](const AppRow& r) { return r.stopOrder; })) {
        if (!Applies(context, *row)) continue;
        const bool on = row->SwitchOn();
        AppInstance* instance = context.Find(*row);
        bool stopped = false;
        // No record of a successful start is consulted. A stop hook must therefore cope with an
        // object that never got going: the host-switch agent is stopped even when its start ended
        // in an exception.
        if (instance != nullptr && instance->object && on && row->hooks.stop) {
            row->hooks.stop(context, instance->object.get());
            // TakeDown reads this mark later to decide whether the row's afterWorkGroups hook
            // runs.
            instance->stopped = true;
            stopped = true;
        }
        if (row->stopLine == nullptr) continue;
        // A line with "%s" is used as the format itself, so it may hold just that one placeholder.
        // With LLDP switched off, "lldp(%s) stopped" is logged as "lldp(disabled) stopped"
        // although no stop was called.
        if (std::strstr(row->stopLine, "%s") != nullptr) {
            STARTUP_LOG(LOG_LEVEL_INFO).put(row->stopLine, on ? "enabled" : "disabled");
        } else if (stopped) {
            STARTUP_LOG(LOG_LEVEL_INFO).put("%s", row->stopLine);
        }
    }
}

// The whole-agent tests' way to make a start-up step fail: with ZEM_STARTUP_FAIL_AFTER set to
// the step's name, the bring-up throws right after that step, as a failing component would.
void FailAfterStepWhenAsked(const char* step) {
    // The comparison is exact, and the steps named in BringUp are "host applications" and
    // "transport-node proxy client"; other values have no effect.
    const char* asked = std::getenv(kFailAfterVariable);
    if (asked != nullptr && std::strcmp(asked, step) == 0) {
        throw std::runtime_error(std::string("start-up failed after step \"") + step + "\" (" +
                                 kFailAfterVariable + ")");
    }
}

// Handed to HealthAgentReporting as a callback, so it takes no context and fetches the client list
// afresh each time. An empty list gives false.
bool IsAnyVekClientActive() {
    std::vector<VekClientListEntry> clients;
    GetVekClientList(clients);
    for (const VekClientListEntry& client : clients) {
        if (client.connectionState == 2) return true;
    }
    return false;
}

bool NodeHasDatabase() {
    // Node types are bit flags, so sharing one bit with this mask is enough.
    constexpr int kHostKinds =
        Util::NODE_TYPE_ULVO | Util::NODE_TYPE_KVM | Util::NODE_TYPE_BMS | Util::NODE_TYPE_BMC;
    return (Util::GetNodeType() & kHostKinds) != 0 || Util::IsEdgeOrGatewayNode();
}

}  // namespace

// Compares addresses, so the argument must be the table's own element; a copy of a row never
// matches. The result points into the apps vector and holds only until the next Create, which may
// move the elements.
AppInstance* AgentContext::Find(const AppRow& row) {
    for (AppInstance& instance : apps) {
        if (instance.row == &row) return &instance;
    }
    return nullptr;
}

AgentContext::~AgentContext() {
    DestroyAgentObjects(*this);
}

// After a full bring-up the list holds 14 objects, ten of them made before the daemon-health
// server: entries 13 to 10 go first, then the server and its builder, then 9 to 0. If the bring-up
// ended before the count was taken, it is still 0 and the first loop empties the list.
void DestroyAgentObjects(AgentContext& context) {
    while (context.apps.size() > context.appsBeforeDaemonHealth) context.apps.pop_back();
    context.daemonHealth.reset();
    context.daemonHealthBuilder.reset();
    while (!context.apps.empty()) context.apps.pop_back();
    // For the shared and intrusive pointers, reset gives up only the context's reference. On an
    // empty pointer it does nothing, which lets the destructor repeat all this after an explicit
    // call.
    context.profiles.reset();
    context.demux.reset();
    context.db.reset();
    context.health.reset();
    context.page.reset();
    context.collector.reset();
    context.adapter.reset();
    context.korvelGroup.reset();
}

// SmartNIC peers: with remote proxies the SmartNIC proxy client starts and the bring-up waits,
// polling every 5 s and ending early on a stop request, until every relay client is connected
// (the last one to connect starts the transport-node proxy client itself).
static void WaitForSNApps(AgentContext& context) {
    boost::shared_ptr<SNProxyClientCommon> snProxy = SNProxyClientCommon::getInstance();
    const int32_t persona = SNUtil::GetNodePersona();
    // The null test has to stand before the call to numRemoteProxies.
    if (persona == SNUtil::kPersonaRegularHost || !snProxy || snProxy->numRemoteProxies() == 0) {
        STARTUP_LOG(LOG_LEVEL_INFO).put("No remote proxies. Starting TNProxyClient");
        return;
    }
    snProxy->Start();
    STARTUP_LOG(LOG_LEVEL_INFO)
        .put("Waiting for SN apps to connect. Num remote proxies: %u", snProxy->numRemoteProxies());
    while (!GetVekClientAllSNAppsConnected()) {
        // A true result means that a stop was requested. Returning then does not abort the
        // bring-up: BringUp still goes on to the transport-node proxy client.
        if (context.stop.SleepFor(kSNAppsPollInterval)) {
            STARTUP_LOG(LOG_LEVEL_INFO).put("Stop requested while waiting for SN apps to connect");
            return;
        }
        STARTUP_LOG(LOG_LEVEL_INFO).put("Still waiting for SN apps to connect...");
    }
    STARTUP_LOG(LOG_LEVEL_INFO).put("SN apps connected...");
}

// After kContinue the agent is running and TakeDown is the counterpart; the other results come
// from early returns with shorter clean-up of their own. An exception from a step passes to the
// caller, with the context holding whatever was made so far.
BringUpResult BringUp(AgentContext& context) {
    AsioZemProvider& provider = context.provider;

    // Full-host mode: none of manager, controller, unified appliance (asked in that order).
    context.fullHost = !Util::IsManagerNode() && !Util::IsControllerNode() && !Util::IsUnifiedApplianceNode();
    if (context.fullHost) {
        const bool gateway = Util::IsCloudGatewayNode();
        // The adapter is given this group, so the group is started first and stopped last. On
        // other nodes both pointers stay empty, which is why later code tests them.
        context.korvelGroup.reset(new WorkGroup("korvel", provider.metrics(), -1));
        context.korvelGroup->Start(kKorvelThreads);
        context.adapter.reset(
            new Korvel::LcpAdapter(context.korvelGroup, Korvel::LcpAdapter::SocketPathForNode(gateway)));
        context.adapter->Start(provider);
    }

    // Without a "metrics.collector" section in the configuration, the collector pointer stays
    // empty.
    if (boost::optional<boost::property_tree::ptree&> collector =
            AgentConfiguration().get_child_optional("metrics.collector")) {
        context.collector = std::make_unique<metrics::MetricsCollector>(provider, *collector);
    }

    if (Util::OpenShutdownPipe() < 0) {
        std::printf("Error: Initializing Shutdown Pipe.\n");
        std::fflush(stdout);
        // What has started so far runs threads of its own; it stops before the objects go.
        if (context.adapter) context.adapter->Stop();
        if (context.korvelGroup) context.korvelGroup->Stop();
        return BringUpResult::kShutdownPipeFailure;
    }

    // The page comes before its users: the health reporting below, and the support bundle and
    // alarms provider made in kConstruct.
    context.page = CreateKorvelMetricPage();
    CreateFrameworkWorkGroup(provider);

    context.health = std::make_unique<HealthAgentReporting>(context.page, &IsAnyVekClientActive);
    context.health->Start();

    // The feature verticals plug into the per-service clients before any feature registers.
    RegisterSwitchingFeatures();
    RegisterFeatureVerticals();
    StartVekClientEventLoop(kVekClientId, kTnProxyEndpoint, kTnProxyStubsEndpoint);

    bool sampleClient = false;
    GetSampleClientMode(&sampleClient);
    if (sampleClient) {
        // The sample messaging client runs instead of the agent, on one background provider
        // thread; none of the steps below runs, and the health-agent client goes without its
        // take-down calls.
        provider.RunAsync(1);
        int rc = 0;
        {
            // The inner block ends the sample's life before the event loop, the work group and the
            // provider whose pointer it was given are stopped.
            Korvel::SampleClient sample(&provider);
            rc = sample.Run(context.argc, context.argv);
            sample.Stop();
        }
        StopVekClientEventLoop();
        DestroyFrameworkWorkGroup();
        provider.StopAndWait(true);
        STARTUP_LOG(LOG_LEVEL_INFO).put("Sample client finished (%d)", rc);
        return BringUpResult::kSampleClientRun;
    }

    STARTUP_LOG(LOG_LEVEL_DEBUG).put(":Connecting to Tarndb on Host end point %s ", kTarnDbEndpoint);
    if (NodeHasDatabase()) {
        context.db.reset(new tarndb::TarnDbClient(kTarnDbClientName, net::Endpoint(kTarnDbEndpoint), provider,
                                                  nullptr, true, true, false));
        context.db->StartAsync();
    }

    // The demultiplexer and the profile service must exist before the slots run: rows of
    // kConstruct take the first, and the context engine takes the second in kEngine.
    context.demux.reset(new smartnic::demux::SNDemuxUtil());
    context.demux->Init(context.Database());
    context.profiles.reset(new olk::OLKService(context.Database()));

    RunUpSlot(context, UpSlot::kConstruct);

    if (context.db) rix::WorkflowUtil::Init(context.Database(), "zem-korvel");

    context.daemonHealthBuilder = provider.rpc().NewServerBuilder();
    context.daemonHealth = std::make_unique<DaemonHealthServer>();
    context.daemonHealth->Start(*context.daemonHealthBuilder);
    // Counted before the later slots add their objects; DestroyAgentObjects uses it to tell which
    // applications go before the server and which after.
    context.appsBeforeDaemonHealth = context.apps.size();

    RunUpSlot(context, UpSlot::kHostSwitch);
    RunUpSlot(context, UpSlot::kEngine);
    RunUpSlot(context, UpSlot::kDiscovery);
    // The other slots run on every node, where Start passes over full-host rows by itself, though
    // their objects are still created.
    if (context.fullHost) RunUpSlot(context, UpSlot::kHostApps);
    FailAfterStepWhenAsked("host applications");
    RunUpSlot(context, UpSlot::kRelay);
    RunUpSlot(context, UpSlot::kLate);

    // The wait hooks run only after this, so a slow application start does not hold the profile
    // service back.
    context.profiles->Start();

    RunWaits(context);

    WaitForSNApps(context);

    // A missing proxy client is logged but is not fatal; the agent still comes up.
    if (boost::shared_ptr<TnProxyClientCommon> tnProxy = TnProxyClientCommon::getInstance()) {
        tnProxy->Start();
    } else {
        STARTUP_LOG(LOG_LEVEL_ERROR)
            .tag(Logger::ErrorCodeTag("OPS00306").c_str())
            .put("TNProxyClient does not exist; the management plane is not reachable");
    }
    FailAfterStepWhenAsked("transport-node proxy client");
    return BringUpResult::kContinue;
}

// Meant for a context whose BringUp returned kContinue: the profile service is used below without
// a null test.
void TakeDown(AgentContext& context) {
    // One deadline for every step below that waits (set at the signal already, when one came).
    Util::TakeDownDeadline::Process().Begin();
    // Each loop's wait for held work is put to the shared deadline together with the loop's own
    // limit, so that such waits draw on one budget and do not add up.
    EventLoop::LimitHeldWorkWait([](std::chrono::milliseconds own) {
        return Util::TakeDownDeadline::Process().Remaining(std::chrono::milliseconds(0), own);
    });
    Util::CloseShutdownPipe();
    STARTUP_LOG(LOG_LEVEL_INFO).put("ShutdownPipe stopped");

    StopVekClientEventLoop();
    STARTUP_LOG(LOG_LEVEL_INFO).put("VekClient stopped");

    RunDownSlot(context, DownSlot::kFirst);

    context.profiles->Stop();
    STARTUP_LOG(LOG_LEVEL_INFO).put("olk_service stopped");

    if (context.fullHost) RunDownSlot(context, DownSlot::kHostApps);
    RunDownSlot(context, DownSlot::kHelper);
    RunDownSlot(context, DownSlot::kEngine);
    RunDownSlot(context, DownSlot::kRelay);

    if (context.fullHost) {
        RunDownSlot(context, DownSlot::kHostAgents);
        // The host-switch and discovery agents have stopped by now, so the adapter can go, and
        // after it the group it was given. DestroyAgentObjects later finds the adapter pointer
        // already empty.
        if (context.adapter) {
            context.adapter->Stop();
            context.adapter.reset();
        }
        if (context.korvelGroup) context.korvelGroup->Stop();
        // The objects are still alive here, since the list is emptied only by DestroyAgentObjects.
        // The hooks run in creation order, not in stop order.
        for (AppInstance& instance : context.apps) {
            if (instance.stopped && instance.row->hooks.afterWorkGroups) {
                instance.row->hooks.afterWorkGroups(context, instance.object.get());
            }
        }
    }

    // BringUp creates this group on every node, so it is destroyed outside the full-host branch,
    // after the last of the stop hooks.
    DestroyFrameworkWorkGroup();
    STARTUP_LOG(LOG_LEVEL_INFO).put("frameWork stopped");

    // Logs "hviaClient stopped".
    if (context.health) context.health->Stop();
}

}  // namespace zem
