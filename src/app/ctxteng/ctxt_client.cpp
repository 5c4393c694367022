#include "app/ctxteng/ctxt_client.h"

#include "framework/logger.h"

namespace Ctxt {
namespace {
constexpr const char* kComp = "ctxteng";
}

void ICtxtClient::RegisterOlkMonitor(boost::shared_ptr<zem::olk::OLKService>&) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("ICtxtClient: Base RegisterOlkMonitor function");
}
void ICtxtClient::GiEventHandler(VmData*) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("ICtxtClient: Base Gi Info Handler");
}
void ICtxtClient::TimerEventHandler(VmData*) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("ICtxtClient: Base Timer Event Handler");
}
void ICtxtClient::SystemEventHandler(std::shared_ptr<UserSessionInfo>&, VmData*) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("ICtxtClient: Base System Event Handler");
}

SampleClient& SampleClient::GetInstance() {
    static SampleClient client;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("SampleClient: GetInstance");
    return client;
}
SampleClient::SampleClient() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("SampleClient: constructor");
}
SampleClient::~SampleClient() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("SampleClient: destructor");
}
void SampleClient::Initialize(CtxtClientParamBlock& params, boost::shared_ptr<zem::tarndb::TarnDbClient>&) {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("SampleClient: Initialize, arg: %d", params.sampleClientArg);
}
void SampleClient::VmPowerOnEventHandler(VmData*) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("SampleClient: VmPowerOnEventHandler");
}
void SampleClient::VmPowerOffEventHandler(VmData*) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("SampleClient: VmPowerOffEventHandler");
}
void SampleClient::TimerEventHandler(VmData*) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("SampleClient: TimerEventHandler");
}
bool SampleClient::NetworkEventHandler(std::shared_ptr<ConnInfo>&, VmData*) {
    return true;
}
void SampleClient::Shutdown() {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("SampleClient: Shutdown");
}

}  // namespace Ctxt
