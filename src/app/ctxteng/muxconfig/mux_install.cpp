/*
 * Binds the multiplexer's event slots to the PelgiConfig and CtxtHealth instances, and starts and
 * stops those two together, with health going first both times.
 */
#include "app/ctxteng/muxconfig/mux_install.h"

#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ctxt_health.h"
#include "app/ctxteng/muxconfig/pelgi_config.h"
#include "tarndb/tarndb_client.h"

namespace Ctxt {

void InstallMuxActions(MuxActions& actions) {
    // An action already in place (a test's) stays.
    auto fill = [](auto& slot, auto action) {
        // Each slot is tested on its own, so a caller may preset some and get the rest filled, and
        // a second call changes nothing.
        if (!slot) slot = action;
    };
    // The lambdas capture nothing and ask for the instance each time they run, so installing the
    // actions calls neither instance.
    fill(actions.muxConnect, [] { PelgiConfig::GetInstance().HandleMuxConnect(); });
    fill(actions.muxDisconnect, [] { PelgiConfig::GetInstance().HandleMuxDisconnect(); });
    fill(actions.healthMuxDisconnect, [] { CtxtHealth::GetInstance().SendMuxDisconnected(); });
    fill(actions.healthStatus, [] { CtxtHealth::GetInstance().SendMuxHealth(); });
    fill(actions.svmConnect,
         [](const std::string& id) { PelgiConfig::GetInstance().HandleSvmToMuxConnected(id); });
    fill(actions.svmDisconnect,
         [](const std::string& id) { PelgiConfig::GetInstance().HandleSvmToMuxDisconnected(id); });
}

void StartMuxConfiguration(const boost::shared_ptr<zem::tarndb::TarnDbClient>& db,
                           const boost::shared_ptr<zem::olk::OLKService>& profiles) {
    CtxtHealth::GetInstance().Initialize();
    PelgiConfig::GetInstance().Init(db, profiles);
}

void StopMuxConfiguration() {
    // Same order as the start, not the reverse: the statistics thread is told to stop while
    // PelgiConfig has not yet been shut down.
    CtxtHealth::GetInstance().StopStatsThread();
    PelgiConfig::GetInstance().Shutdown();
}

}  // namespace Ctxt
