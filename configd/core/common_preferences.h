// KVQCommonPreferences: the common settings group (domain "com.tavrel.kvq"): on-access scanning,
// logging, messaging, alerts, live lookup and web protection; and the live-lookup customer and
// machine identifiers.
//
// The customer ID comes from the customer file that the update catalogue delivers, else from
// the edition's default; it is 32 lower-case hexadecimal digits or "" when no valid one is
// known. Every stringForKey of "NimbrelCustomerID" brings the stored value up to date first and
// announces a change with the source "com.tavrel.customerid".
//
// Not for: writing the live-lookup configuration file (nqx_configuration.h).
#pragma once

#include "configd/core/global_settings.h"
#include "outside/scankit/live_lookup_file.h"

#include <string>
#include <string_view>

namespace tavrel {

class KVQCommonPreferences final : public KVQGlobalSettings {
  public:
    static constexpr std::string_view kServiceName = kKVQCommonPreferencesServiceName;
    static constexpr std::string_view kDomain = "com.tavrel.kvq";
    static constexpr std::string_view kStartNotificationName =
        kKVQCommonPreferencesDidStartNotification;

    static constexpr std::string_view kCustomerIdKey = "NimbrelCustomerID";
    static constexpr std::string_view kMachineIdKey = "NimbrelMachineID";
    // Edition defaults of the customer ID, used while no customer file exists.
    static constexpr std::string_view kHomeEditionCustomerId = scankit::kHomeEditionCustomerID;
    static constexpr std::string_view kBusinessCustomerId = scankit::kBusinessEditionCustomerID;

    explicit KVQCommonPreferences(KVQSettingsEnvironment environment);

    pl::Dictionary defaults() override;
    static pl::Dictionary defaultOnAccessPreferences();
    static pl::Dictionary defaultOnAccessLoggingPreferences();
    static pl::Dictionary defaultLoggingPreferences();
    static pl::Dictionary defaultMessagingPreferences();
    static pl::Dictionary defaultOnAccessMessagingPreferences();
    static pl::Dictionary defaultGUIMessagingPreferences();
    // Computes the customer ID and makes a new machine ID at each call.
    static pl::Dictionary defaultNimbrelPreferences();
    static pl::Dictionary defaultWebProtectionPreferences();

    static std::string customerID();
    // A new random ID: a UUID without its dashes, in lower case.
    static std::string machineID();
    static bool isHomeEdition();

    std::optional<std::string> stringForKey(const CallerIdentity& caller,
                                            std::string_view key) override;
};

} // namespace tavrel
