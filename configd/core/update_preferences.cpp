/*
 * Gives the update settings group its names and its default values. The constructor hands the
 * names to KVQGlobalSettings and registers the defaults, which defaults() joins from two static
 * functions, one for schedule and locations and one for logging.
 */
#include "configd/core/update_preferences.h"

#include "foundation/settingsclient/update_settings.h"

#include <string>

namespace tavrel {

KVQUpdatePreferences::KVQUpdatePreferences(KVQSettingsEnvironment environment)
    : KVQGlobalSettings(std::string(kServiceName), std::string(kDomain),
                        std::string(kStartNotificationName), std::move(environment)) {
    // Called here because a virtual call to defaults() from the base constructor would not reach
    // this class.
    registerDefaults();
}

pl::Dictionary KVQUpdatePreferences::defaults() {
    pl::Dictionary all = defaultAutoUpdatePreferences();
    all.merge(defaultAutoUpdateLoggingPreferences());
    return all;
}

namespace {

// A location's server and proxy as a new installation has them; no location is set up.
void addLocationDefaults(const updatesettings::LocationKeys& keys, pl::Dictionary& defaults) {
    // The URLs start as empty strings instead of being left out, so the defaults name every key of
    // a location.
    defaults.emplace(keys.serverType, updatesettings::kDefaultServerType);
    defaults.emplace(keys.serverURL, "");
    defaults.emplace(keys.proxy, updatesettings::kDefaultProxy);
    defaults.emplace(keys.proxyURL, "");
    defaults.emplace(keys.proxyPort, updatesettings::kDefaultProxyPort);
}

} // namespace

pl::Dictionary KVQUpdatePreferences::defaultAutoUpdatePreferences() {
    namespace update = updatesettings;
    pl::Dictionary defaults{
        {pl::key(update::kUpdateIntervalKey), pl::Value(update::kDefaultUpdateInterval)},
        {pl::key(update::kUpdateFrequencyKey), pl::Value(update::kDefaultUpdateFrequency)},
        {pl::key(update::kUpdateUnitsKey), pl::Value(update::kDefaultUpdateUnits)},
        {pl::key(update::kUpdateOnConnectionKey), pl::Value(update::kDefaultUpdateOnConnection)},
        {pl::key(update::kSecondaryServerKey), pl::Value(update::kDefaultSecondaryServer)},
    };
    // Each entry of kLocations adds five keys, so two locations would add ten; a new entry there
    // gets its defaults without a change here.
    for (const update::LocationKeys& location : update::kLocations) {
        addLocationDefaults(location, defaults);
    }
    return defaults;
}

pl::Dictionary KVQUpdatePreferences::defaultAutoUpdateLoggingPreferences() {
    return {
        {pl::key(updatesettings::kUpdateLogIntoSyslogKey),
         pl::Value(updatesettings::kDefaultUpdateLogIntoSyslog)},
        {"LastUpdated", pl::Value("")},
    };
}

} // namespace tavrel
