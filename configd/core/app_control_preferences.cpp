/*
 * Supplies the starting values of one settings group. The constructor hands the group's names to
 * KVQGlobalSettings and then registers the dictionary built here, which the base class uses for
 * reads without a stored value and for restores. Some keys and values come from
 * app_control_settings.h, the others are spelt out in place.
 */
#include "configd/core/app_control_preferences.h"

#include "foundation/settingsclient/app_control_settings.h"

#include <string>

namespace tavrel {

KVQAppControlPreferences::KVQAppControlPreferences(KVQSettingsEnvironment environment)
    : KVQGlobalSettings(std::string(kServiceName), std::string(kDomain),
                        std::string(kStartNotificationName), std::move(environment)) {
    // Called here and not in the base constructor, where the virtual defaults() would still be the
    // base's empty one.
    registerDefaults();
}

pl::Dictionary KVQAppControlPreferences::defaults() {
    return defaultAppControlPreferences();
}

pl::Dictionary KVQAppControlPreferences::defaultAppControlPreferences() {
    namespace appcontrol = appcontrolsettings;
    return {
        {pl::key(appcontrol::kOnAccessKey), pl::Value(appcontrol::kDefaultOnAccess)},
        {"OnDemandAndScheduledScanning", pl::Value(false)},
        {pl::key(appcontrol::kDetectButDontBlockKey),
         pl::Value(appcontrol::kDefaultDetectButDontBlock)},
        {"AppControlMessagingSMTPEnabled", pl::Value(false)},
        {"AppControlMessagingDesktopEnabled", pl::Value(false)},
        {"AppControlMessagingDesktopMessage", pl::Value("")},
        {pl::key(appcontrol::kBlockedApplicationsKey), pl::Value(pl::Array{})},
        {pl::key(appcontrol::kBlockedApplicationGroupsKey), pl::Value(pl::Array{})},
        {pl::key(appcontrol::kAllowedApplicationsKey), pl::Value(pl::Array{})},
    };
}

} // namespace tavrel
