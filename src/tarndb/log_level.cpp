#include "tarndb/log_level.h"

// zem::tarndb::library_log_level is defined with the framework's logger (framework/logger.cpp),
// which sets every library's level: a second definition here made a binary that pulled this
// object before the logger's fail to link.
