/*
 * Connects the SmartNIC manager and the TEP HA code to three slot tables: the app's, the
 * host-daemon link's and the host-configuration apply's. Apart from the start-up slot, which
 * creates the manager, each manager slot looks the instance up at the call and copes with a null
 * one, so it can be called before Init. Booleans from the manager become 0 or -1 where the slot
 * wants an int.
 */
#include "app/zema/ulvo/smartnic_wiring.h"

#include "app/zema/core/zema_app.h"
#include "app/zema/ulvo/host_config_apply_slots.h"
#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/smartnic_manager.h"
#include "app/zema/ulvo/tep_ha.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "platform/snutil/sn_util.h"

namespace zem::zema {

void InstallSmartNicWiring(Korvel::ZemaAppSlots& app, UlvoSlots& ulvo) {
    app.initSmartNicManager = [](int32_t persona) {
        SmartNICManager::Init();
        // Init runs for every persona, but another persona reports success here without loading
        // the backing map.
        if (persona != SNUtil::kPersonaHostWithSmartNICs) return 0;
        return SmartNICManager::GetInstance()->ReadHostSwitchSmartNICBackingMap(true) ? 0 : -1;
    };
    app.processVtepHaProfile = ProcessVtepHAProfileAndIgnoreErrors;
    HostConfigRealisationSlots().processVtepHaProfile = ProcessVtepHAProfile;

    ulvo.processFailOverEvent = [](const std::string& dvsId, const std::string& failedSn,
                                   const std::string& newActiveSn, const std::string& reason,
                                   const std::string& opId, std::string& error) {
        SmartNICManager* manager = SmartNICManager::GetInstance();
        if (manager == nullptr) {
            error = "SmartNIC manager not initialized";
            return false;
        }
        return manager->ProcessFailOverEvent(dvsId, failedSn, newActiveSn, reason, opId, error);
    };
    ulvo.processUplinkUpdateEvent = [](const std::string& dvsId, const std::string& opId) {
        SmartNICManager* manager = SmartNICManager::GetInstance();
        return manager != nullptr && manager->ProcessUplinkUpdateEvent(dvsId, opId);
    };
    // One lambda serves both tables. The copied record is dropped; only whether the switch has one
    // counts, and without a manager no switch is known.
    auto known = [](const std::string& dvsId) {
        SmartNICManager* manager = SmartNICManager::GetInstance();
        SmartNICManager::HostSwitchSmartNICInfo info;
        return manager != nullptr && manager->GetHostSwitchSmartNICInfo(dvsId, info);
    };
    ulvo.isSwitchOffloadedToDpu = known;

    HostConfigApplySlots& apply = ApplySlots();
    apply.isSwitchKnownToSmartNicManager = known;
    apply.persistSmartNicBackingMap = [](std::string& why) {
        SmartNICManager* manager = SmartNICManager::GetInstance();
        if (manager == nullptr) {
            why = "SmartNIC manager not initialized";
            return -1;
        }
        return manager->PersistHostSwitchSmartNICBackingMap(&why) ? 0 : -1;
    };
    apply.clearHostSwitchSmartNicInfo = [](const std::string& dvsId) {
        // Without a manager there is no record to delete, so the call does nothing.
        if (SmartNICManager* manager = SmartNICManager::GetInstance())
            manager->UpdateHostSwitchSmartNICInfo(dvsId, "", "", false);
    };
}

}  // namespace zem::zema
