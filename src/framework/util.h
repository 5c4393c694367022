// The agent's toolbox of free functions in namespace Util: host commands,
// descriptor I/O watching the shutdown pipe, Unix-socket connection, error
// texts, JSON files, UUID message conversion, and the platform information.
#pragma once

#include "framework/platform_info.h"
#include "framework/util/descriptor_io.h"
#include "framework/util/error_text.h"
#include "framework/util/fork_exec.h"
#include "framework/util/json_file.h"
#include "framework/util/shutdown_pipe.h"
#include "framework/util/unix_socket.h"
#include "framework/util/uuid_msg.h"
