#include "configd/core/app_control_preferences.h"

#include <string>

namespace tavrel {

KVQAppControlPreferences::KVQAppControlPreferences(KVQSettingsEnvironment environment)
    : KVQGlobalSettings(std::string(kServiceName), std::string(kDomain),
                        std::string(kStartNotificationName), std::move(environment)) {
    registerDefaults();
}

pl::Dictionary KVQAppControlPreferences::defaults() {
    return defaultAppControlPreferences();
}

pl::Dictionary KVQAppControlPreferences::defaultAppControlPreferences() {
    return {
        {"ac:onAccess", pl::Value(false)},
        {"OnDemandAndScheduledScanning", pl::Value(false)},
        {"DetectButDontBlock", pl::Value(false)},
        {"AppControlMessagingSMTPEnabled", pl::Value(false)},
        {"AppControlMessagingDesktopEnabled", pl::Value(false)},
        {"AppControlMessagingDesktopMessage", pl::Value("")},
        {"BlockedApplications", pl::Value(pl::Array{})},
        {"BlockedApplicationGroups", pl::Value(pl::Array{})},
        {"AllowedApplications", pl::Value(pl::Array{})},
    };
}

} // namespace tavrel
