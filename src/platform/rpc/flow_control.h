// Flow-control checks of a connection before a channel is put on it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/rpc/connection.h"

namespace zem::rpc::flowcontrol {

// The largest window a channel may ask for.
constexpr uint32_t kMaxStreamWindow = 64u << 20;

// True when the connection is open and can carry a stream with the window (bytes;
// 0 = the connection's default). False for an empty or closed connection or a
// window above kMaxStreamWindow.
bool IsConnectionAcceptStreamWithWindow(const std::shared_ptr<Connection>& connection, uint32_t window);

}  // namespace zem::rpc::flowcontrol
