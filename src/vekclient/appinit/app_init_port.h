// zem::AppInitPort: everything the app-init handshake needs from the world outside it. The
// per-service client implements it: it sends the request to the Master zira, cancels an old
// call and delivers notices to the feature. The handshake itself does no I/O.
//
// Threads: SendAppInitRequest and CancelAppInitCall are called with the handshake's lock held,
// so they must not call back into the handshake on another thread and wait for it; the RPC
// layer must not complete the request's observer inside the stub call. The two deliveries are
// called with no lock of the handshake held, one at a time per handshake.
#pragma once

#include <cstdint>

namespace zem {

class AppInitPort {
  public:
    virtual ~AppInitPort() = default;

    // True when the feature must complete the handshake before it is told it is registered.
    virtual bool IsAppInitRequired() = 0;
    // Builds the request for sequence number `seq` (never 0) and hands it to the Master zira's
    // stub, keeping the call under `seq`. True when it was handed over; false when it could not
    // be built or the Master zira has no valid stub (nothing was sent).
    virtual bool SendAppInitRequest(uint32_t seq) = 0;
    // Cancels the call kept under `seq`, when there is one; nothing otherwise.
    virtual void CancelAppInitCall(uint32_t seq) = 0;
    // Delivers the registration acknowledgement (message type 2) to the feature.
    virtual void SendRegistrationAck() = 0;
    // Delivers the close notice (message type 5) to the feature.
    virtual void SendCloseNotice() = 0;
};

}  // namespace zem
