// Entry points of the messaging client's legacy message-queue transport (agent port 6666) that
// sit outside zem::VekClient: opening a registered client's first legacy connection and stopping
// the event loop that serves every legacy connection. The connection itself, its reconnect and
// acknowledgement-wait timers and the receive callback are VekClient members (legacy_connect.cpp).
//
// Threads: any thread except the legacy event loop's own; neither call may be made with the
// client registry lock or a client's connection lock held.
#pragma once

#include <boost/shared_ptr.hpp>

namespace zem {

class VekClient;

// Starts the legacy event loop and runs one connect step of `client` on this thread (see
// VekClient::ConnectVekStateTrans): on success the client holds a cookie (>= 0) and is in state 2;
// on failure the reconnect timer is armed with the client's reconnect delay. Returns true when the
// client holds a legacy connection afterwards. A client on the RPC transport, or an empty pointer,
// gives false and nothing happens.
bool OpenLegacyConnection(const boost::shared_ptr<VekClient>& client);

// Stops the legacy event loop (shutdown, after every legacy client was closed). Safe to call
// when it never ran.
void StopLegacyEventLoop();

}  // namespace zem
