/*
 * Applies a switch's VTEP HA profile through a table of setter calls that SetTepHaProfile walks in
 * order. The apply path handles one switch and returns the failure to its caller, while the
 * start-up path goes through all switches and carries on after a failure. Both work on the switch
 * name, and failures travel as text built from errno.
 */
#include "app/zema/ulvo/tep_ha.h"

#include <cerrno>
#include <cstdint>

#include <google/protobuf/text_format.h>

#include "app/zema/ulvo/ulvo_log.h"
#include "platform/tuml2/tuml2.h"

namespace zem::zema {
namespace sw = tarvex::zem::switching;

namespace {

std::string TextFormat(const sw::VtepHaProfileMsg& profile) {
    std::string text;
    google::protobuf::TextFormat::PrintToString(profile, &text);
    return text;
}

}  // namespace

std::string TepHaErrorText(int err) {
    // The numbers are errno values as the setters leave them; 0, which means a setter failed
    // without setting errno, also ends in the default text.
    switch (err) {
        case 2:
            return "LORX not found.";
        case 14:
            return "Given time range is not proper.";
        case 22:
            return "VTEP not in proper state to perform requested operation.";
        case 36:
            return "VTEP not found under LORX.";
        case 38:
            return "None or only one healthy VTEP exists. Cannot perform requested operation in current "
                   "system state.";
        case 105:
            return "Internal error occured while performing requested operation.";
        default:
            return "Generic error occured.";
    }
}

bool SetTepHaProfile(const sw::VtepHaProfileMsg& profile, const char* dvsName,
                     std::vector<std::string>& errors) {
    struct Call {
        const char* prefix;
        int (*call)(const char* name, const sw::VtepHaProfileMsg& profile);
    };
    // The order of this table is the order of the calls. The lambdas capture nothing, so they
    // convert to the plain function pointer in Call, and each narrows its profile field to the
    // setter's argument type.
    static const Call kCalls[] = {
        {"Setting TEPHA failed with code ",
         [](const char* n, const sw::VtepHaProfileMsg& p) {
             return TUML2BRAK_SetTEPHA(n, static_cast<uint8_t>(p.tep_ha_enabled()));
         }},
        {"Setting autoRecovery for TEPHA failed with code ",
         [](const char* n, const sw::VtepHaProfileMsg& p) {
             return TUML2BRAK_SetTEPHAAutoRecover(n, static_cast<uint8_t>(p.auto_recover()));
         }},
        {"Setting AutoRecoverStartTime for TEPHA failed with code ",
         [](const char* n, const sw::VtepHaProfileMsg& p) {
             return TUML2BRAK_SetTEPHAAutoRecoverStartTime(
                 n, static_cast<uint16_t>(p.auto_recover_start_time()));
         }},
        {"Setting AutoRecoverBackoffTime for TEPHA failed with code ",
         [](const char* n, const sw::VtepHaProfileMsg& p) {
             return TUML2BRAK_SetTEPHAAutoRecoverBackoff(n, p.auto_recover_backoff());
         }},
        {"Setting Timeout for TEPHA failed with code ",
         [](const char* n, const sw::VtepHaProfileMsg& p) {
             return TUML2BRAK_SetTEPHATimeout(n, static_cast<uint8_t>(p.ha_timeout()));
         }},
    };
    for (const Call& c : kCalls) {
        // Cleared before each call, so that a failing setter that leaves errno alone is not
        // reported with the number of some earlier error.
        errno = 0;
        if (c.call(dvsName, profile) == 0) continue;
        // Saved at once, because building the text and logging it may change errno. With 22 from
        // the third call the text starts "Setting AutoRecoverStartTime for TEPHA failed with code
        // 22:VTEP not in proper state".
        const int err = errno;
        const std::string text =
            c.prefix + std::to_string(err) + ":" + TepHaErrorText(err) + ", on dvs " + std::string(dvsName);
        ULVO_LOG(LOG_LEVEL_WARNING).put("%s", text.c_str());
        errors.push_back(text);
        // The setters that already succeeded are not undone, so the module can be left with part
        // of the profile.
        return false;
    }
    return true;
}

bool ProcessVtepHAProfile(const sw::HostSwitchMsg& hostSwitch, std::vector<std::string>& errors) {
    if (!hostSwitch.has_profiles() || !hostSwitch.profiles().has_vtep_ha_profile()) return true;
    const sw::VtepHaProfileMsg profile = hostSwitch.profiles().vtep_ha_profile();
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] vtepHAProfile Params [%s] \n", "ProcessVtepHAProfile", TextFormat(profile).c_str());
    return SetTepHaProfile(profile, hostSwitch.name().c_str(), errors);
}

void ProcessVtepHAProfileAndIgnoreErrors(const sw::HostConfigMsg& config) {
    static constexpr const char* kFn = "ProcessVtepHAProfileAndIgnoreErrors";
    for (const sw::HostSwitchMsg& hs : config.host_switches()) {
        // The setters address the switch by name, so one without a name is skipped even if it has
        // a profile.
        if (!hs.has_profiles() || !hs.has_name() || !hs.profiles().has_vtep_ha_profile()) continue;
        const sw::VtepHaProfileMsg profile = hs.profiles().vtep_ha_profile();
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] vtepHAProfile Params for HS %s [%s] \n", kFn, hs.name().c_str(),
                 TextFormat(profile).c_str());
        // A fresh list for each switch keeps one switch's failure out of the next one's log, and
        // the ignored result lets the loop go on.
        std::vector<std::string> errors;
        SetTepHaProfile(profile, hs.name().c_str(), errors);
        for (const std::string& e : errors)
            ULVO_LOG(LOG_LEVEL_WARNING).put("[%s] Error while applying VTEP HA Profile: %s", kFn, e.c_str());
    }
}

}  // namespace zem::zema
