// zem::PmqClient: the message-queue client library behind zem::PmqClientInterface. Every call
// forwards its arguments unchanged to the library function of the same name and returns its
// result. Held by a messaging client through a shared pointer (VekClient::pmqClient_).
//
// Threads: as the library: any thread, also from inside a receive callback.
#pragma once

#include <functional>

#include <boost/shared_ptr.hpp>

#include "vekclient/legacy/pmq_client_interface.h"

namespace zem {

class PmqClient : public PmqClientInterface {
  public:
    PmqClient() = default;
    ~PmqClient() override = default;

    int NETEventLoop(void* arg) override;
    int InitNETClient(const char* clientName, const char* appType, int clientFlag,
                      pmqClientReceiveCallback callback) override;
    int CloseClient(int cookie) override;
    int SendToTOLM(pmqClientMessage* msg) override;
    int InitNETClient_Custom(const char* clientName, const char* appType, int clientFlag, void* opaque,
                             pmqClientReceiveCallback callback, netClientInitSettings_t* settings) override;
    void StopNETEventLoop() override;
};

// Makes the message-queue client of every later VekClient::CreatePmqClient. Tests that need a
// library answer the real library never gives (a cookie of 0, say) install a maker of a class
// derived from PmqClient; an empty function restores the plain PmqClient. Thread-safe.
using PmqClientMaker = std::function<boost::shared_ptr<PmqClient>()>;
void SetPmqClientMaker(PmqClientMaker maker);
// A new client from the installed maker (never empty: an empty result of the maker gives a plain
// PmqClient).
boost::shared_ptr<PmqClient> MakePmqClient();

}  // namespace zem
