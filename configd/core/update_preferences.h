// KVQUpdatePreferences: the update settings group (domain "com.tavrel.dzr"): when, where from and
// through which proxy the update service fetches updates. The update-server and proxy credentials
// are not keys of this domain: they are reached through the credential keys (settings_keys.h).
//
// Not for: anything beyond its defaults; the behaviour is KVQGlobalSettings'.
#pragma once

#include "configd/core/global_settings.h"

#include <string_view>

namespace tavrel {

class KVQUpdatePreferences final : public KVQGlobalSettings {
  public:
    static constexpr std::string_view kServiceName = kKVQUpdatePreferencesServiceName;
    static constexpr std::string_view kDomain = "com.tavrel.dzr";
    static constexpr std::string_view kStartNotificationName =
        kKVQUpdatePreferencesDidStartNotification;

    explicit KVQUpdatePreferences(KVQSettingsEnvironment environment);

    pl::Dictionary defaults() override;
    // Server and proxy types are integers: 0 the maker's servers, 1 an HTTP server, 2 a file
    // share; a proxy switch is an integer, not a boolean.
    static pl::Dictionary defaultAutoUpdatePreferences();
    static pl::Dictionary defaultAutoUpdateLoggingPreferences();
};

} // namespace tavrel
