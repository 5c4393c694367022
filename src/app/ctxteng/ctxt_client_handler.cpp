#include "app/ctxteng/ctxt_client_handler.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <exception>
#include <string>

#include "app/ctxteng/aggregator/kiral.h"
#include "app/ctxteng/ctxt_context.h"
#include "app/ctxteng/ctxt_conversions.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/dfw_connector.h"
#include "app/ctxteng/idfw.h"
#include "app/ctxteng/ids/ids_client.h"
#include "app/ctxteng/ovsec_lib_impl.h"
#include "app/ctxteng/ovsec_util.h"
#include "framework/logger.h"
#include "platform/ovsec/ovsec.h"
#include "proto/tarndb.pb.h"
#include "tarndb/tarndb_client.h"

namespace Ctxt {
namespace {

constexpr const char* kComp = "ctxteng";

int IndexOf(uint32_t bit) {
    switch (bit) {
        case kClientSample:
            return 0;
        case kClientIdfw:
            return 1;
        case kClientIds:
            return 2;
        case kClientQuelt:
            return 3;
        default:
            return -1;
    }
}

bool IsLogon(uint32_t type) {
    return type == 0 || type == 4 || type == 6;
}
bool IsLogoff(uint32_t type) {
    return type == 1 || type == 5 || type == 7;
}

namespace db = tarvex::zem::tarndb;

// Runs one monitor callback's work; nothing it throws reaches the database client.
template <typename F>
void GuardedMonitor(const char* monitor, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:ERR_CTXT_CALLBACK_EXCEPTION")
            .put("CtxtClientHandler: Exception in %s monitor callback, update dropped: %s", monitor,
                 e.what());
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:ERR_CTXT_CALLBACK_EXCEPTION")
            .put("CtxtClientHandler: Unhandled exception in %s monitor callback, update dropped", monitor);
    }
}

// The database monitors, in the order they are configured.
struct DbMonitor {
    uint32_t clients;  // configured when one of these bits is requested
    uint32_t moduleId;
    db::ObjectType type;
    void (CtxtClientHandler::*callback)(const db::MonitorUpdateMsg&);
    const char* configured;
    const char* failed;
};

const DbMonitor kDbMonitors[] = {
    {kClientIds, 6, db::GLOBAL_CONFIG, &CtxtClientHandler::IdsGlobalConfigCallback,
     "CtxtClientHandler: Configured Ids global config monitor in TarnDB",
     "Failed to configure Ids global config monitor in TarnDB"},
    {kClientIdfw | kClientIds, 8, db::SECURITY_FEATURE_TOGGLE,
     &CtxtClientHandler::SecurityFeatureToggleCallback,
     "CtxtClientHandler: Configured security feature toggle in TarnDB",
     "Failed to configure security feature toggle in TarnDB"},
    {kClientIds, 12, db::RULE, &CtxtClientHandler::RuleCallback,
     "CtxtClientHandler: Configured Rule monitor in TarnDB", "Failed to configure Rule monitor in TarnDB"},
    {kClientIds, 13, db::RULE_SECTION, &CtxtClientHandler::RuleSectionCallback,
     "CtxtClientHandler: Configured Rule section monitor in TarnDB",
     "Failed to configure Rule section monitor in TarnDB"},
};

}  // namespace

CtxtClientHandler& CtxtClientHandler::GetInstance() {
    static CtxtClientHandler handler;
    return handler;
}

CtxtClientHandler::CtxtClientHandler() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtClientHandler: constructor");
    ResetClients();
}

CtxtClientHandler::~CtxtClientHandler() {
    std::lock_guard<std::mutex> guard(initLock_);
    if (initThread_.joinable()) initThread_.join();
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtClientHandler: destructor");
}

void CtxtClientHandler::SetClient(uint32_t bit, ClientSource source) {
    const int i = IndexOf(bit);
    if (i >= 0) clients_[i] = std::move(source);
}

void CtxtClientHandler::ResetClients() {
    clients_[0] = [] { return static_cast<ICtxtClient*>(&SampleClient::GetInstance()); };
    clients_[1] = [] { return static_cast<ICtxtClient*>(&Idfw::GetInstance()); };
    clients_[2] = [] { return static_cast<ICtxtClient*>(&Ids::GetInstance()); };
    clients_[3] = [] { return static_cast<ICtxtClient*>(&KiralClient::Kiral::GetInstance()); };
    IdsMonitorHandlers ids;
    ids.securityFeatureToggle = [](const db::MonitorUpdateMsg& u) {
        Ids::GetInstance().HandleSecurityFeatureToggle(u);
    };
    ids.globalConfig = [](const db::MonitorUpdateMsg& u) { Ids::GetInstance().HandleGlobalConfig(u); };
    ids.rule = [](const db::MonitorUpdateMsg& u) { Ids::GetInstance().HandleRule(u); };
    ids.ruleSection = [](const db::MonitorUpdateMsg& u) { Ids::GetInstance().HandleRuleSection(u); };
    SetIdsMonitorHandlers(std::move(ids));
}

ICtxtClient* CtxtClientHandler::Client(uint32_t bit) const {
    const int i = IndexOf(bit);
    return i >= 0 && clients_[i] ? clients_[i]() : nullptr;
}

ICtxtClient* CtxtClientHandler::ActiveClient(uint32_t bit) const {
    return (active_.load() & bit) != 0 ? Client(bit) : nullptr;
}

void CtxtClientHandler::InitializeClients(uint32_t bitmap, CtxtClientParamBlock& params,
                                          boost::shared_ptr<zem::tarndb::TarnDbClient>& db,
                                          boost::shared_ptr<zem::olk::OLKService>& profiles) {
    processHash_ = params.EnableProcessHash;
    oldProcessHashMethod_ = params.UseOldProcessHashMethod;
    if (bitmap & kClientQuelt) {
        if (ICtxtClient* quelt = Client(kClientQuelt)) quelt->RegisterOlkMonitor(profiles);
    }
    if (bitmap & kClientIds) {
        if (ICtxtClient* ids = Client(kClientIds)) ids->RegisterOlkMonitor(profiles);
    }
    if (bitmap & kClientIds) {
        // From here the IDS monitors may deliver; IDS is active only after its Initialize.
        std::lock_guard<std::mutex> guard(earlyIdsLock_);
        idsStarting_ = true;
        earlyIdsFull_ = false;
        earlyIds_.clear();
    }
    try {
        ConfigureDbMonitors(bitmap, db);
    } catch (const CtxtTarnDbMonitorError& e) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX103")
            .put(
                "CtxtClientHandler: Critical exception while configuring tarndb monitor, behavior may be "
                "undefined - %s",
                e.what());
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtClientHandler: Initializing context clients");
    std::lock_guard<std::mutex> guard(initLock_);
    if (initThread_.joinable()) initThread_.join();
    initThread_ = std::thread(&CtxtClientHandler::InitializeClientsThread, this, bitmap, params, db);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtClientHandler: InitializeClients thread started");
}

void CtxtClientHandler::ConfigureDbMonitors(uint32_t bitmap,
                                            const boost::shared_ptr<zem::tarndb::TarnDbClient>& db) {
    for (const DbMonitor& monitor : kDbMonitors) {
        if ((bitmap & monitor.clients) == 0) continue;
        // A node without a database client has no monitors: the clients start without them.
        if (!db)
            throw CtxtTarnDbMonitorError(std::string(monitor.failed) + ": no configuration-database client");
        const auto callback = monitor.callback;
        db->RegisterMonitorCallback(
            monitor.moduleId,
            [this, callback](const db::MonitorUpdateMsg& update) { (this->*callback)(update); },
            [this] { MonitorBarrierCallback(); }, 1);
        db::MonitorStatementMsg statement;
        statement.mutable_object()->set_object_type(monitor.type);
        statement.set_fetch_values(true);
        if (!db->ConfigureMonitor({statement}, {}, monitor.moduleId, 1))
            throw CtxtTarnDbMonitorError(monitor.failed);
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("%s", monitor.configured);
    }
}

void CtxtClientHandler::SecurityFeatureToggleCallback(const db::MonitorUpdateMsg& update) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtClientHandler: Security feature toggle callback detected");
    const uint32_t active = active_.load();
    if (active & kClientIdfw)
        GuardedMonitor("security feature toggle",
                       [&] { Idfw::GetInstance().HandleSecurityFeatureToggle(update); });
    DeliverToIds(&IdsMonitorHandlers::securityFeatureToggle, "security feature toggle", update);
}

void CtxtClientHandler::IdsGlobalConfigCallback(const db::MonitorUpdateMsg& update) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtClientHandler: Ids global config callback detected");
    DeliverToIds(&IdsMonitorHandlers::globalConfig, "Ids global config", update);
}

void CtxtClientHandler::RuleCallback(const db::MonitorUpdateMsg& update) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtClientHandler: Rule callback detected");
    DeliverToIds(&IdsMonitorHandlers::rule, "Rule", update);
}

void CtxtClientHandler::RuleSectionCallback(const db::MonitorUpdateMsg& update) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtClientHandler: Rule section callback detected");
    DeliverToIds(&IdsMonitorHandlers::ruleSection, "Rule section", update);
}

void CtxtClientHandler::DeliverToIds(MonitorHandler IdsMonitorHandlers::*handler, const char* monitor,
                                     const db::MonitorUpdateMsg& update) {
    {
        std::lock_guard<std::mutex> guard(earlyIdsLock_);
        if ((active_.load() & kClientIds) == 0) {
            if (!idsStarting_) return;
            if (earlyIds_.size() >= kMaxEarlyIdsUpdates) {
                if (!earlyIdsFull_) {
                    earlyIdsFull_ = true;
                    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                        .put(
                            "CtxtClientHandler: %zu IDS monitor updates wait for IDS to start, later ones "
                            "are "
                            "dropped",
                            earlyIds_.size());
                }
                return;
            }
            earlyIds_.push_back({handler, monitor, std::make_shared<const db::MonitorUpdateMsg>(update)});
            return;
        }
    }
    ForwardToIds(handler, monitor, update);
}

void CtxtClientHandler::ActivateIds() {
    std::lock_guard<std::mutex> guard(earlyIdsLock_);
    if (!earlyIds_.empty()) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("CtxtClientHandler: Handing IDS the %zu monitor updates that arrived while it started",
                 earlyIds_.size());
    }
    for (const EarlyIdsUpdate& early : earlyIds_) ForwardToIds(early.handler, early.monitor, *early.update);
    earlyIds_.clear();
    idsStarting_ = false;
    active_.fetch_or(kClientIds);
}

void CtxtClientHandler::EndIdsStart() {
    std::lock_guard<std::mutex> guard(earlyIdsLock_);
    idsStarting_ = false;
    earlyIds_.clear();
}

void CtxtClientHandler::SetIdsMonitorHandlers(IdsMonitorHandlers handlers) {
    std::lock_guard<std::mutex> guard(idsLock_);
    idsHandlers_ = std::move(handlers);
    idsMissing_.clear();
}

void CtxtClientHandler::ForwardToIds(MonitorHandler IdsMonitorHandlers::*handler, const char* monitor,
                                     const db::MonitorUpdateMsg& update) {
    MonitorHandler call;
    {
        std::lock_guard<std::mutex> guard(idsLock_);
        call = idsHandlers_.*handler;
        if (!call) {
            if (idsMissing_.insert(monitor).second) {
                ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                    .put("CtxtClientHandler: No IDS handler for the %s monitor, its updates are dropped",
                         monitor);
            }
            return;
        }
    }
    GuardedMonitor(monitor, [&] { call(update); });
}

void CtxtClientHandler::InitializeClientsThread(uint32_t bitmap, CtxtClientParamBlock params,
                                                boost::shared_ptr<zem::tarndb::TarnDbClient> db) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtClientHandler: Initializing client ids: %u", bitmap);
    struct Step {
        uint32_t bit;
        const char* name;
    };
    static const Step kSteps[] = {
        {kClientSample, "Sample"}, {kClientIdfw, "IDFW"}, {kClientIds, "IDS"}, {kClientQuelt, "QUELT"}};
    bool firewall = false;
    try {
        for (const Step& step : kSteps) {
            if ((bitmap & step.bit) == 0) continue;
            // The firewall connector starts after Sample, before the first firewall client.
            if (step.bit != kClientSample && !firewall) {
                DfwUtil::DfwConnector::GetInstance().Init();
                firewall = true;
            }
            ICtxtClient* client = Client(step.bit);
            if (client == nullptr) {
                ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                    .tag("errorCode:ERR_CTXT_INVALID_CLIENT_TYPE")
                    .put(
                        "CtxtClientHandler: Client %s is requested but not part of this build, it stays "
                        "inactive",
                        step.name);
                continue;
            }
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("CtxtClientHandler: Initializing client %s", step.name);
            client->Initialize(params, db);
            if (step.bit == kClientIds) {
                ActivateIds();
            } else {
                active_.fetch_or(step.bit);
            }
        }
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("All clients initialized successfully");
    } catch (const boost::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX104")
            .put("CtxtClientHandler: Boost exception while initializing context clients, error: %s",
                 boost::diagnostic_information(e).c_str());
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX104")
            .put("CtxtClientHandler: Exception while initializing context clients, error: %s", e.what());
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX104")
            .put("CtxtClientHandler: Unhandled exception while initializing context clients");
    }
    // An IDS that did not start keeps nothing more (active, it has everything already).
    EndIdsStart();
    try {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtClientHandler: Enabling Context library callbacks");
        const uint32_t status = Ctxt::OVSecLib().OVSecEnableCallbacks();
        if (status != OVSEC_SUCCESS) {
            ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
                .tag("errorCode:CTX105")
                .put("CtxtClientHandler: Failed to enable Context library callbacks, error: %s",
                     OVSecUtil::GetStatusName(status));
            const uint32_t unload = Ctxt::OVSecLib().OVSecLibUnload();
            if (unload != OVSEC_SUCCESS) {
                ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                    .put("CtxtClientHandler: Failed to unload Context library, error: %s",
                         OVSecUtil::GetStatusName(unload));
            }
        }
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX105")
            .put("CtxtClientHandler: Unhandled exception in enabling Context library callbacks");
    }
    CtxtCore::GetInstance().NotifyStarted();
}

void CtxtClientHandler::ShutdownClients(uint32_t bitmap) {
    // The initialisation thread may still be starting clients: they are shut down only after it.
    {
        std::lock_guard<std::mutex> guard(initLock_);
        if (initThread_.joinable()) initThread_.join();
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtClientHandler: Shutting down client ids: %u", bitmap);
    DfwUtil::DfwConnector& dfw = DfwUtil::DfwConnector::GetInstance();
    if (bitmap & (kClientIdfw | kClientQuelt)) dfw.Shutdown();
    if (active_.load() & (kClientIdfw | kClientIds | kClientQuelt)) {
        static const std::pair<uint32_t, const char*> kOrder[] = {
            {kClientIdfw, "CtxtClientHandler: Shutting down client IDFW"},
            {kClientIds, "CtxtClientHandler: Shutting down client IDS"},
            {kClientQuelt, "CtxtClientHandler: Shutting down client QUELT"}};
        for (const auto& [bit, text] : kOrder) {
            if ((bitmap & bit) == 0) continue;
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("%s", text);
            if (ICtxtClient* client = ActiveClient(bit)) client->Shutdown();
            active_.fetch_and(~bit);
        }
        dfw.Shutdown();
    }
    if (ICtxtClient* sample = ActiveClient(kClientSample)) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("CtxtClientHandler: Shutting down client Sample");
        sample->Shutdown();
        active_.fetch_and(~kClientSample);
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("CtxtClientHandler: Active clients: %u", active_.load());
}

void CtxtClientHandler::SendVmPowerOnEvent(VmData* vm) {
    if (active_.load() & (kClientIdfw | kClientIds | kClientQuelt)) {
        DfwUtil::DfwConnector::GetInstance().GetFilters("tarvex-sfw");
    }
    for (uint32_t bit : {kClientIdfw, kClientIds, kClientQuelt, kClientSample}) {
        if (ICtxtClient* c = ActiveClient(bit)) c->VmPowerOnEventHandler(vm);
    }
}

void CtxtClientHandler::SendVmPowerOffEvent(VmData* vm) {
    for (uint32_t bit : {kClientIdfw, kClientIds, kClientQuelt, kClientSample}) {
        if (ICtxtClient* c = ActiveClient(bit)) c->VmPowerOffEventHandler(vm);
    }
}

void CtxtClientHandler::SendGiEvent(VmData* vm) {
    if (ICtxtClient* c = ActiveClient(kClientQuelt)) c->GiEventHandler(vm);
}

void CtxtClientHandler::SendTimerEvent(VmData* vm) {
    FetchUserSessionsOnTick(vm);
    for (uint32_t bit : {kClientIds, kClientQuelt, kClientSample}) {
        if (ICtxtClient* c = ActiveClient(bit)) c->TimerEventHandler(vm);
    }
}

void CtxtClientHandler::FetchUserSessionsOnTick(VmData* vm) {
    const uint32_t tick = fetchTick_.load();
    if (vm->timerTickCount.load() != tick || vm->osType != 1 || vm->rdsh) return;
    if (CtxtCore::GetInstance().HasVdiSessionInfo(vm->kqUuid)) return;
    if (FetchUserSessions(vm) != OVSEC_ERROR_GUEST_NOT_READY) return;
    const uint32_t next = tick <= 2 ? 3 : tick + 3;
    // Timer events of other VMs may move the tick at the same moment: it moves once.
    uint32_t expected = tick;
    if (fetchTick_.compare_exchange_strong(expected, next)) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("CtxtClientHandler: Fetch user session at new tick: %u", next);
    }
}

uint32_t CtxtClientHandler::SendNetworkEvent(uint32_t eventType, uint64_t event, VmData* vm) {
    CtxtCore& core = CtxtCore::GetInstance();
    const uint32_t active = active_.load();
    const bool idfw =
        (active & kClientIdfw) && core.IsNetworkEventEnabled(vm->kqUuid, kClientTypeIdfw, eventType);
    const bool ids =
        (active & kClientIds) && core.IsNetworkEventEnabled(vm->kqUuid, kClientTypeIds, eventType);
    const bool quelt =
        (active & kClientQuelt) && core.IsNetworkEventEnabled(vm->kqUuid, kClientTypeQuelt, eventType);
    const bool sample = (active & kClientSample) != 0;
    if (!idfw && !ids && !quelt && !sample) return 1;
    try {
        std::shared_ptr<ConnInfo> conn =
            BuildConnInfo(eventType, event, vm, processHash_.load(), oldProcessHashMethod_.load());
        DumpConnInfo(*conn);
        bool idfwAnswer = false, queltAnswer = false, idsAnswer = false;
        if (idfw) {
            if (ICtxtClient* c = Client(kClientIdfw)) idfwAnswer = c->NetworkEventHandler(conn, vm);
        }
        if (quelt) {
            if (ICtxtClient* c = Client(kClientQuelt)) queltAnswer = c->NetworkEventHandler(conn, vm);
        }
        if (ids) {
            if (ICtxtClient* c = Client(kClientIds)) idsAnswer = c->NetworkEventHandler(conn, vm);
        }
        if (idfwAnswer || queltAnswer || idsAnswer) ProgramDfwUserContext(conn, queltAnswer);
        if (sample) {
            if (ICtxtClient* c = Client(kClientSample)) c->NetworkEventHandler(conn, vm);
        }
    } catch (const OVSecApiError& e) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("Failed to get conn info, error %s, cannot send network event to clients", e.what());
    }
    return 1;
}

void CtxtClientHandler::ProgramDfwUserContext(std::shared_ptr<ConnInfo>& conn, bool withProcessHash) {
    DfwUtil::DfwRequest request;
    request.ipVersion = conn->ipVersion;
    request.protocol = conn->protocol;
    request.userKey = conn->user.dfwKey;
    request.srcIp = conn->srcIp;
    request.destIp = conn->destIp;
    request.srcPort = conn->srcPort;
    request.destPort = conn->destPort;
    request.vmFilterId = conn->ncKqUuid;
    request.groupSids = conn->user.groupSids;
    request.processKey = conn->processDfwKey;
    request.userHash = conn->user.userHash;
    DfwUtil::DfwConnector& dfw = DfwUtil::DfwConnector::GetInstance();
    if (conn->missedLogin) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("CtxtClientHandler: Program groups for missed user login: %s", request.userKey.c_str());
        if (dfw.AddUserGroupMembership(request) != DfwUtil::kDfwDone) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX101")
                .put("CtxtClientHandler: Failed to program groups for missed user login: %s ",
                     request.userKey.c_str());
        }
    }
    int result;
    if (withProcessHash) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("CtxtClientHandler: Program user id: %s, process hash: %lu for Quelt",
                 request.userKey.c_str(), static_cast<unsigned long>(request.processKey));
        result = dfw.AddUserAndProcessContext(request);
    } else {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("CtxtClientHandler: Programming DFW with userDfwKey: %s", request.userKey.c_str());
        result = dfw.AddUserContext(request);
    }
    if (result != DfwUtil::kDfwGroupsNotConfigured) return;
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("CtxtClientHandler: User-group info not configured for user: %s, re-programming groups",
             request.userKey.c_str());
    if (dfw.AddUserGroupMembership(request) != DfwUtil::kDfwDone) return;
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("CtxtClientHandler: Re-program user id: %s, process hash: %lu", request.userKey.c_str(),
             static_cast<unsigned long>(request.processKey));
    if (withProcessHash) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Programming DFW with user and process info");
        result = dfw.AddUserAndProcessContext(request);
    } else {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Programming DFW with user info");
        result = dfw.AddUserContext(request);
    }
    // The connector logs the first "no membership" answer at INFO, as the step that programs the
    // groups; the same answer once they are programmed is a failure.
    if (result == DfwUtil::kDfwGroupsNotConfigured) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1007")
            .put(
                "CtxtClientHandler: Failed to SetConnectionAttr for user: %s after programming its groups, "
                "status 70",
                request.userKey.c_str());
    }
}

void CtxtClientHandler::SendSystemEvent(uint32_t eventType, uint64_t event, VmData* vm) {
    CtxtCore& core = CtxtCore::GetInstance();
    const uint32_t active = active_.load();
    const bool idfw = (active & kClientIdfw) && core.IsClientEnabledForVm(vm->kqUuid, kClientTypeIdfw);
    const bool quelt = (active & kClientQuelt) && core.IsClientEnabledForVm(vm->kqUuid, kClientTypeQuelt);
    const bool ids = (active & kClientIds) && core.IsClientEnabledForVm(vm->kqUuid, kClientTypeIds);
    if (!idfw && !quelt && !ids) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("CtxtClientHandler: Return from SendSystemEvent: clients disabled");
        return;
    }
    try {
        std::shared_ptr<UserSessionInfo> session = BuildUserSessionInfo(eventType, event, vm);
        // A session type the builder refused (CTX401) is neither a logon nor a logoff: the
        // clients would take the empty record for a logon.
        if (session->type == 0) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put("CtxtClientHandler: Dropping system event of type %u for VM %s", eventType,
                     vm->kqUuid.c_str());
            return;
        }
        DumpUserSessionInfo(*session);
        const std::string sessionKey = session->kqUuid + std::to_string(session->sessionId);
        if (IsLogon(eventType)) {
            std::shared_ptr<LRUCacheValue> value;
            if (vm->osType == 1) {
                DfwUtil::DfwRequest request;
                request.userKey = session->sid;
                request.userHash = session->userHash;
                request.vmFilterId = vm->ncKqUuid;
                request.groupSids = session->groupSids;
                if (DfwUtil::DfwConnector::GetInstance().AddUserGroupMembership(request) !=
                    DfwUtil::kDfwDone) {
                    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                        .tag("errorCode:CTX102")
                        .put(
                            "CtxtClientHandler: Failed to program user-group membership on Logon, will retry "
                            "on "
                            "first preconnect");
                } else {
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                        .put("CtxtClientHandler: Adding login info for user %s to cache",
                             session->sid.c_str());
                    value = std::make_shared<LRUCacheValue>();
                    value->sessionId = session->sessionId;
                    value->sid = session->dfwKey;
                    value->userName = session->userName;
                    value->domainName = session->domainName;
                    value->kind = 1;
                    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                        .put("CtxtClientHandler: Login: Add entry to session cache: session id: %d, vmid: %s",
                             session->sessionId, session->kqUuid.c_str());
                    core.AddSessionCacheEntry(sessionKey, value);
                    if (!vm->rdsh) {
                        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                            .put("CtxtClientHandler: logon event, adding kq: %s, usersid: %s",
                                 vm->kqUuid.c_str(), session->dfwKey.c_str());
                        core.AddVdiSessionInfo(vm->kqUuid, session->dfwKey);
                    }
                }
            } else {
                ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                    .put("CtxtClientHandler: Adding login info for user %d to cache", session->uid);
                value = std::make_shared<LRUCacheValue>();
                value->sessionId = session->sessionId;
                value->sid = session->dfwKey;
                value->userName = session->userName;
                value->domainName = session->domainName;
                value->groupIds = session->groupIds;
                value->kind = 2;
            }
            if (value) core.AddUserMetadata(session->userHash, value);
        } else if (IsLogoff(eventType)) {
            if (vm->osType == 1) {
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put(
                        "CtxtClientHandler: Logoff: Remove entry from session cache: session id: %d, vmid: "
                        "%s,",
                        session->sessionId, session->kqUuid.c_str());
                core.RemoveSessionCacheEntry(sessionKey);
                if (!vm->rdsh) {
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                        .put("CtxtClientHandler: system logoff event, removing kq: %s", vm->kqUuid.c_str());
                    core.RemoveVdiSessionInfo(vm->kqUuid);
                }
            }
            if (auto cache = core.UserMetadata()) cache->Remove(session->userHash);
        }
        if (active & kClientIdfw) {
            if (ICtxtClient* c = Client(kClientIdfw)) c->SystemEventHandler(session, vm);
        }
        if (active & kClientQuelt) {
            if (ICtxtClient* c = Client(kClientQuelt)) c->SystemEventHandler(session, vm);
        }
    } catch (const OVSecApiError&) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("Failed to get user session info, not sending event to clients");
    }
}

}  // namespace Ctxt
