#include "configd/core/update_preferences.h"

#include <string>

namespace tavrel {

KVQUpdatePreferences::KVQUpdatePreferences(KVQSettingsEnvironment environment)
    : KVQGlobalSettings(std::string(kServiceName), std::string(kDomain),
                        std::string(kStartNotificationName), std::move(environment)) {
    registerDefaults();
}

pl::Dictionary KVQUpdatePreferences::defaults() {
    pl::Dictionary all = defaultAutoUpdatePreferences();
    all.merge(defaultAutoUpdateLoggingPreferences());
    return all;
}

pl::Dictionary KVQUpdatePreferences::defaultAutoUpdatePreferences() {
    return {
        {"UpdateInterval", pl::Value(60)},
        {"UpdateFrequency", pl::Value(1)},
        {"UpdateUnits", pl::Value(1)},
        {"UpdateOnConnection", pl::Value(false)},
        {"PrimaryServerType", pl::Value(0)},
        {"PrimaryServerURL", pl::Value("")},
        {"PrimaryServerProxy", pl::Value(0)},
        {"PrimaryServerProxyURL", pl::Value("")},
        {"PrimaryServerProxyPort", pl::Value(8080)},
        {"SecondaryServer", pl::Value(false)},
        {"SecondaryServerType", pl::Value(0)},
        {"SecondaryServerURL", pl::Value("")},
        {"SecondaryServerProxy", pl::Value(0)},
        {"SecondaryServerProxyURL", pl::Value("")},
        {"SecondaryServerProxyPort", pl::Value(8080)},
    };
}

pl::Dictionary KVQUpdatePreferences::defaultAutoUpdateLoggingPreferences() {
    return {
        {"UpdateLogIntoSyslog", pl::Value(false)},
        {"LastUpdated", pl::Value("")},
    };
}

} // namespace tavrel
