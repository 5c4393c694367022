// zem::PmqClientInterface: the calls of the message-queue client library that the messaging
// client's legacy transport and the sample client make, as one reference-counted interface so
// that the transport holds a single object for them.
//
// Threads: every operation may be called from any thread, as the library allows; the object
// keeps no state of its own besides its reference count.
#pragma once

#include "framework/refcounted.h"
#include "platform/pmq/pmq_client.h"

namespace zem {

class PmqClientInterface : public RefCounted<PmqClientInterface, IRefCountable> {
  public:
    ~PmqClientInterface() override = default;

    // Runs the library's event loop on the calling thread until it is stopped; the library's
    // result (0 after a stop, PMQ_CLIENT_STARTED when another thread runs it).
    virtual int NETEventLoop(void* arg) = 0;
    // Connects and registers a NET client on the default agent port: the cookie (>= 0) or a
    // negative status code.
    virtual int InitNETClient(const char* clientName, const char* appType, int clientFlag,
                              pmqClientReceiveCallback callback) = 0;
    // Closes the connection of `cookie`: 0, or a negative status for an unknown cookie.
    virtual int CloseClient(int cookie) = 0;
    // Sends `msg` on the connection named by its cookie: 0 when the library took it.
    virtual int SendToTOLM(pmqClientMessage* msg) = 0;
    // As InitNETClient, on the agent port given in `settings`.
    virtual int InitNETClient_Custom(const char* clientName, const char* appType, int clientFlag,
                                     void* opaque, pmqClientReceiveCallback callback,
                                     netClientInitSettings_t* settings) = 0;
    // Makes the running event loop return.
    virtual void StopNETEventLoop() = 0;
};

}  // namespace zem
