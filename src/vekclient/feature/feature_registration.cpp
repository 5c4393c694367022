#include "vekclient/feature/feature_registration.h"

#include <boost/make_shared.hpp>

#include "vekclient/feature/l2_host_service.h"
#include "vekclient/feature/vek_client_controller_mgmt.h"
#include "vekclient/feature/vek_client_switching.h"
#include "vekclient/private/vek_private_app_parts.h"

namespace zem {

void RegisterSwitchingFeatures() {
    SetVekPrivateMakers(
        "SwitchingVertical",
        [](const std::string& appType, const boost::shared_ptr<VekClient>& owner) {
            return boost::shared_ptr<VekClientAppSpecific>(
                boost::make_shared<VekClientSwitching>(appType, owner));
        },
        [](const boost::shared_ptr<VekClientAppSpecific>& vertical, const std::string& appType) {
            return boost::shared_ptr<rpc::ServiceBase>(boost::make_shared<l2HostService>(vertical, appType));
        });
    SetVekPrivateMakers(
        "ControllerMgmtVertical",
        [](const std::string& appType, const boost::shared_ptr<VekClient>& owner) {
            return boost::shared_ptr<VekClientAppSpecific>(
                boost::make_shared<VekClientControllerMgmt>(appType, owner));
        },
        [](const boost::shared_ptr<VekClientAppSpecific>& vertical, const std::string& appType) {
            return boost::shared_ptr<rpc::ServiceBase>(
                boost::make_shared<CtrlMgmtHostService>(vertical, appType));
        });
}

}  // namespace zem
