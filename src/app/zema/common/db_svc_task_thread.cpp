#include "app/zema/common/db_svc_task_thread.h"

namespace zem::zema {

DbSvcTaskThread::DbSvcTaskThread() : TaskThread(kName) {}

DbSvcTaskThread::~DbSvcTaskThread() = default;

}  // namespace zem::zema
