// How the health reporter and the multiplexer configuration join the context core: the actions
// of the multiplexer events, then their start once the library runs, and their stop. Called by
// the core on its start-up thread.
#pragma once

#include <boost/shared_ptr.hpp>

namespace zem::tarndb {
class TarnDbClient;
}
namespace zem::olk {
class OLKService;
}

namespace Ctxt {

struct MuxActions;

// Fills the empty actions; before the library may deliver a multiplexer event.
void InstallMuxActions(MuxActions& actions);
// Starts health reporting and the multiplexer configuration (its first push, the database
// monitor, the alarm source). Raises what their starts raise.
void StartMuxConfiguration(const boost::shared_ptr<zem::tarndb::TarnDbClient>& db,
                           const boost::shared_ptr<zem::olk::OLKService>& profiles);
// Stops the statistics thread and withdraws the raised alarms.
void StopMuxConfiguration();

}  // namespace Ctxt
