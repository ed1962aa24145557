// KVQAppControlPreferences: the application-control settings group (domain "com.tavrel.ac").
//
// Not for: anything beyond its defaults; the behaviour is KVQGlobalSettings'.
#pragma once

#include "configd/core/global_settings.h"

#include <string_view>

namespace tavrel {

class KVQAppControlPreferences final : public KVQGlobalSettings {
  public:
    static constexpr std::string_view kServiceName = kKVQAppControlServiceName;
    static constexpr std::string_view kDomain = "com.tavrel.ac";
    static constexpr std::string_view kStartNotificationName =
        kKVQAppPreferencesDidStartNotification;

    explicit KVQAppControlPreferences(KVQSettingsEnvironment environment);

    pl::Dictionary defaults() override;
    static pl::Dictionary defaultAppControlPreferences();
};

} // namespace tavrel
