// The calls of the application into the context core, as named slots. While a slot is empty
// the call logs once and does nothing; an empty `initialize` also reports the start as failed,
// since no core will ever signal it. Filled once, before `CtxtEng::Start`, on the start-up
// thread.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>

#include "app/ctxteng/ctxt_client_param.h"

namespace zem {
namespace tarndb {
class TarnDbClient;
}
namespace olk {
class OLKService;
}
}  // namespace zem

namespace Ctxt {

struct CtxtCoreSlots {
    // listen port, worker-thread count, events per VM, client bitmap, the block, agent context,
    // database client, profile service. May throw; the core reports its start on the signal.
    std::function<void(const char*, const char*, const char*, uint32_t, CtxtClientParamBlock&,
                       zem::AgentContext*, boost::shared_ptr<zem::tarndb::TarnDbClient>&,
                       boost::shared_ptr<zem::olk::OLKService>&)>
        initialize;
    // The client bitmap.
    std::function<void(uint32_t)> shutdown;
};

// The process-wide slots.
CtxtCoreSlots& CoreSlots();

}  // namespace Ctxt
