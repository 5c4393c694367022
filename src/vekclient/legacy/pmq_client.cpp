#include "vekclient/legacy/pmq_client.h"

#include <mutex>

namespace zem {

int PmqClient::NETEventLoop(void* arg) {
    return pmqClient_NETEventLoop(arg);
}

int PmqClient::InitNETClient(const char* clientName, const char* appType, int clientFlag,
                             pmqClientReceiveCallback callback) {
    return pmqClient_InitNETClient(clientName, appType, clientFlag, callback);
}

int PmqClient::CloseClient(int cookie) {
    return pmqClient_CloseClient(cookie);
}

int PmqClient::SendToTOLM(pmqClientMessage* msg) {
    return pmqClient_SendToTOLM(msg);
}

int PmqClient::InitNETClient_Custom(const char* clientName, const char* appType, int clientFlag, void* opaque,
                                    pmqClientReceiveCallback callback, netClientInitSettings_t* settings) {
    return pmqClient_InitNETClient_Custom(clientName, appType, clientFlag, opaque, callback, settings);
}

void PmqClient::StopNETEventLoop() {
    pmqClient_StopNETEventLoop();
}

namespace {

std::mutex& MakerMutex() {
    static std::mutex* mu = new std::mutex;
    return *mu;
}

PmqClientMaker& Maker() {
    static PmqClientMaker* maker = new PmqClientMaker;
    return *maker;
}

}  // namespace

void SetPmqClientMaker(PmqClientMaker maker) {
    std::lock_guard<std::mutex> lock(MakerMutex());
    Maker() = std::move(maker);
}

boost::shared_ptr<PmqClient> MakePmqClient() {
    PmqClientMaker maker;
    {
        std::lock_guard<std::mutex> lock(MakerMutex());
        maker = Maker();
    }
    boost::shared_ptr<PmqClient> client;
    if (maker) client = maker();
    if (!client) client = boost::shared_ptr<PmqClient>(new PmqClient);
    return client;
}

}  // namespace zem
