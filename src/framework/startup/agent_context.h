// Everything the bring-up creates for one run of the agent, in one place, owned here and
// destroyed by DestroyAgentObjects in the agent's fixed order. Used by the start-up thread only
// (the components themselves run their own threads).
#pragma once

#include <memory>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "framework/health/daemon_health_service.h"
#include "framework/health/health_agent_reporting.h"
#include "framework/health/korvel_metric_page.h"
#include "framework/lcp/lcp_adapter.h"
#include "framework/workgroup/work_group.h"
#include "platform/metrics/metrics_collector.h"
#include "platform/olk/olk_service.h"
#include "platform/rpc/server_builder.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/smartnic_demux/sn_demux_util.h"
#include "tarndb/tarndb_client.h"

namespace zem {

class StopRequest;
struct AppRow;

// One application object created from a row of the application table.
struct AppInstance {
    const AppRow* row = nullptr;
    std::shared_ptr<void> object;
    bool stopped = false;  // its stop hook ran in the take-down
};

struct AgentContext {
    AgentContext(int argcIn, char** argvIn, AsioZemProvider& providerIn, StopRequest& stopIn)
        : argc(argcIn), argv(argvIn), provider(providerIn), stop(stopIn) {}
    ~AgentContext();
    AgentContext(const AgentContext&) = delete;
    AgentContext& operator=(const AgentContext&) = delete;

    int argc;
    char** argv;
    AsioZemProvider& provider;
    StopRequest& stop;

    // Not a manager, a controller or a unified appliance.
    bool fullHost = false;
    boost::intrusive_ptr<WorkGroup> korvelGroup;
    boost::intrusive_ptr<Korvel::LcpAdapter> adapter;
    std::unique_ptr<metrics::MetricsCollector> collector;
    KorvelMetricPagePtr page;
    std::unique_ptr<HealthAgentReporting> health;
    // Empty on nodes without a configuration database; every consumer receives it anyway.
    boost::shared_ptr<tarndb::TarnDbClient> db;
    boost::shared_ptr<smartnic::demux::SNDemuxUtil> demux;
    boost::shared_ptr<olk::OLKService> profiles;
    std::unique_ptr<rpc::ServerBuilder> daemonHealthBuilder;
    std::unique_ptr<DaemonHealthServer> daemonHealth;
    // Application objects, in the order they were created; the first appsBeforeDaemonHealth
    // of them were created before the daemon-health server.
    std::vector<AppInstance> apps;
    size_t appsBeforeDaemonHealth = 0;

    // The configuration-database client as its users see it (possibly empty).
    boost::shared_ptr<tarndb::TarnDbClientInterface> Database() const { return db; }
    // The instance made from `row`, or null when none was created.
    AppInstance* Find(const AppRow& row);
};

// Destroys what the bring-up created, in this order: the applications created after the
// daemon-health server (newest first), the daemon-health server and its builder, the other
// applications (newest first), the profile service, the demultiplexer, the database client,
// the health-agent reporting, the metrics page, the metrics collector, the control-plane
// adapter, the "korvel" work group. Safe to call twice.
void DestroyAgentObjects(AgentContext& context);

}  // namespace zem
