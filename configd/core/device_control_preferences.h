// KVQDeviceControlPreferences: the device-control settings group (domain "com.tavrel.dc"). A device
// key holds the integer 1 until a device-control policy replaces it by a dictionary with
// "accessType" and "DeviceExemptions".
//
// Not for: anything beyond its defaults; the behaviour is KVQGlobalSettings'.
#pragma once

#include "configd/core/global_settings.h"

#include <string_view>

namespace tavrel {

class KVQDeviceControlPreferences final : public KVQGlobalSettings {
  public:
    static constexpr std::string_view kServiceName = kKVQDeviceControlServiceName;
    static constexpr std::string_view kDomain = "com.tavrel.dc";
    static constexpr std::string_view kStartNotificationName =
        kKVQDeviceControlPreferencesDidStartNotification;

    explicit KVQDeviceControlPreferences(KVQSettingsEnvironment environment);

    pl::Dictionary defaults() override;
    static pl::Dictionary defaultScanningPreferences();
    static pl::Dictionary defaultMessagingPreferences();
    static pl::Dictionary defaultDevicesPreferences();
};

} // namespace tavrel
