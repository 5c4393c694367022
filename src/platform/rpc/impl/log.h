// Log lines of the RPC library, gated by zem::rpc::library_log_level. They go to the
// platform log sink when the run-time layer offers one, else to standard error.
#pragma once

#include <cstdio>

#include "platform/runtime/log_level.h"

#if __has_include("platform/runtime/platform_log.h")
#include "platform/runtime/platform_log.h"
#define ZEM_RPC_LOG(level, ...) ZEM_PLATFORM_LOG(zem::rpc::library_log_level, level, "zem-rpc", __VA_ARGS__)
#else
#define ZEM_RPC_LOG(level, ...)                                            \
    do {                                                                   \
        if (zem::rpc::library_log_level >= (level)) {                      \
            std::fprintf(stderr, "zem-rpc[%d] ", static_cast<int>(level)); \
            std::fprintf(stderr, __VA_ARGS__);                             \
            std::fputc('\n', stderr);                                      \
        }                                                                  \
    } while (0)
#endif

namespace zem::rpc::impl {
constexpr int kLogError = 2;
constexpr int kLogWarning = 3;
constexpr int kLogInfo = 4;
constexpr int kLogDebug = 5;
}  // namespace zem::rpc::impl
