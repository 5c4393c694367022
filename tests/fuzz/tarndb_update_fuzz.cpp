// Monitor values of any bytes on the database thread: the bytes are a monitor response whose
// updates run as update tasks and then as one transaction of the database thread, full sync or
// incremental by the last byte. No batch to the helper may hold more than 100 switches, the first
// has kind 0 and later ones kind 1; nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/zema/common/db_svc_task_thread.h"
#include "app/zema/tarndb/db_tasks.h"
#include "framework/logger.h"
#include "proto/switching.pb.h"

namespace {

int calls = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        zem::Logger::logLevel = 0;
        zem::zema::DbSlots().invokeHelperRpc = [](uint32_t function, const std::string& bytes,
                                                  std::string& reply) {
            tarvex::zem::switching::LogicalSwitchBulkMsg bulk;
            if (function != 11 || !bulk.ParseFromString(bytes)) std::abort();
            size_t entries = 0;
            for (const auto& zone : bulk.zones()) entries += zone.logical_switches_size();
            if (entries > 100 || bulk.kind() != (calls == 0 ? 0u : 1u)) std::abort();
            ++calls;
            reply = "ok";
            return static_cast<uint32_t>(bytes.size() % 7 == 0 ? 1 : 0);
        };
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    tarvex::zem::tarndb::MonitorResponseMsg response;
    if (!response.ParseFromArray(data, static_cast<int>(size - 1))) return 0;
    const bool fullSync = data[size - 1] & 1;
    static zem::zema::DbSvcTaskThread thread;
    for (const auto& update : response.updates()) {
        zem::zema::TarndbUpdateTask(zem::zema::TarndbUpdateTask::kObjectUpdate, update, fullSync).Run();
        if (update.object_type() == tarvex::zem::tarndb::TRANSPORT_NODE_CONFIG) {
            thread.PendingUpdates().push_front(update);
        } else if (update.object_type() == tarvex::zem::tarndb::OPAQUE_LOG_SWITCH_CONFIG) {
            thread.PendingUpdates().push_back(update);
        }
    }
    calls = 0;
    thread.RealizeLogicalSwitch(fullSync);
    if (!thread.PendingUpdates().empty()) std::abort();
    return 0;
}
