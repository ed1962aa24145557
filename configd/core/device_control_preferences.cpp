/*
 * Supplies the defaults of the device-control group, put together from scanning, messaging and
 * device sections. The constructor names the group to KVQGlobalSettings and registers the result,
 * after which the base class does the reading, writing and restoring.
 */
#include "configd/core/device_control_preferences.h"

#include <string>

namespace tavrel {

KVQDeviceControlPreferences::KVQDeviceControlPreferences(KVQSettingsEnvironment environment)
    : KVQGlobalSettings(std::string(kServiceName), std::string(kDomain),
                        std::string(kStartNotificationName), std::move(environment)) {
    // Must follow the base constructor, in which defaults() would not yet resolve to this class.
    registerDefaults();
}

pl::Dictionary KVQDeviceControlPreferences::defaults() {
    pl::Dictionary all = defaultScanningPreferences();
    // merge() keeps the entry already present when a key occurs twice; the three sections share no
    // key, so their order does not matter.
    all.merge(defaultMessagingPreferences());
    all.merge(defaultDevicesPreferences());
    return all;
}

pl::Dictionary KVQDeviceControlPreferences::defaultScanningPreferences() {
    return {
        {"ScanningEnabled", pl::Value(false)},
        {"ScanningAlertOnly", pl::Value(false)},
        {"ZRCScanningEnabled", pl::Value(false)},
    };
}

pl::Dictionary KVQDeviceControlPreferences::defaultMessagingPreferences() {
    return {
        {"MessagingSNMPEnabled", pl::Value(false)}, {"MessagingSMTPEnabled", pl::Value(false)},
        {"MessagingSMTPEmailSet", pl::Value("")},   {"MessagingDesktopEnabled", pl::Value(false)},
        {"MessagingDesktopMessage", pl::Value("")},
    };
}

pl::Dictionary KVQDeviceControlPreferences::defaultDevicesPreferences() {
    pl::Dictionary devices;
    for (const char* key : {"DevicesRemovableStorage", "DevicesFloppyDrive", "DevicesOpticalDrive",
                            "DevicesEncryptedStorage", "DevicesModem", "DevicesWireless",
                            "DevicesBluetooth", "DevicesInfrared"}) {
        // An integer, not a boolean: integerForKey() answers 1 and boolForKey() true for a stored
        // 1.
        devices.emplace(key, pl::Value(1));
    }
    return devices;
}

} // namespace tavrel
