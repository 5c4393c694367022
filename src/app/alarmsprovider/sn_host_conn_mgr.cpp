#include "app/alarmsprovider/sn_host_conn_mgr.h"

#include "app/alarmsprovider/alarms_log.h"
#include "app/alarmsprovider/alarms_paths.h"

namespace zem::Korvel {

void SnHostConnMgr::Connect() {
    if (!logged_.exchange(true))
        AP_LOG(LOG_LEVEL_INFO)
            .put(
                "SnHostConnMgr: connection to SnHostProxy %s not built yet; SmartNIC alarm clients are not "
                "served",
                kSnHostProxyEndpoint);
}

void SnHostConnMgr::Disconnect() {}

}  // namespace zem::Korvel
