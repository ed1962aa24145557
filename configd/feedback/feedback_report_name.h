// KVQFeedbackReportName: the host name that carries one feature-usage report. Seven labels encode
// the operating-system and product versions, which protection features are on (read from the
// four settings groups) and the live-lookup customer and machine IDs; the feedback domain ends
// the name:
//
//   <system version><product version>.<on-access><application control>.<device control>.
//   <scans><update locations><quarantine>.<customer ID>.<machine ID>.<web protection>.<domain>
//
// Also the class operations that encode single settings, and the decoders of the first label
// for readers of reports.
//
// Not for: deciding when to report or sending (feature_feedback.h).
//
// Threads: reads the groups through their locked read paths; the daemon calls it on its main
// thread.
#pragma once

#include "configd/core/global_settings.h"
#include "configd/feedback/product_version.h"
#include "foundation/systeminfo/system_info.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// The system facts of the first label, asked of the platform unless a test scripts them.
struct KVQFeedbackSystemQueries {
    GQJSystemInfo::GestaltQuery gestalt = sysinfo::gestalt;
    // The kernel's byte order as 1234 or 4321.
    std::function<std::optional<long>()> byteOrder = hostByteOrder;
    // The machine's hardware name (uname).
    std::function<std::optional<std::string>()> machineName = hostMachineName;

    static std::optional<long> hostByteOrder();
    static std::optional<std::string> hostMachineName();
};

class KVQFeedbackReportName {
  public:
    // A missing group (null) makes its pieces all zeros.
    KVQFeedbackReportName(std::shared_ptr<KVQGlobalSettings> commonPreferences,
                          std::shared_ptr<KVQGlobalSettings> deviceControlPreferences,
                          std::shared_ptr<KVQGlobalSettings> appControlPreferences,
                          std::shared_ptr<KVQGlobalSettings> updatePreferences,
                          KVQFeedbackSystemQueries system = {});

    // The whole name, ending in `domain`; the product version comes from the installed-product
    // description.
    std::string featureFeedback(std::string_view domain);

    // The pieces, in the order of the name.
    std::string systemVersion();                                  // "%02li%02li%02li%d"
    std::string productVersionFromPlist(const std::string& path); // "%02d%02d%02d"
    std::string onAccessNimbrelSettings();                        // six digits
    std::string appControlSettings();                             // three digits
    std::string deviceControlSettings();                          // eighteen numbers
    std::string scansSettings();                                  // "110"
    std::string autoUpdateSettings();                             // two digits
    std::string quarantinedItemsCount();                          // "0123"
    std::string customerMachineIds();                             // "<customer ID>.<machine ID>"
    std::string webprotectionSettings();                          // "%d%d%02lx"

    // "N" 0, "C" 1, "M" 2, "D" 3, anything else 0.
    static int disinfectActionToActionValue(std::string_view action);
    // Server type 0 (the maker's servers) 1; 1 (HTTP) 4; 2 (file share) 3 for "smb://" in any
    // case, 2 for "afp://", else 0, and 0 for a URL missing or shorter than 7 characters; any
    // other type 0.
    static int autoUpdateLocationTypeForLocationType(std::int64_t locationType,
                                                     const std::optional<std::string>& serverURL);
    // True when the device policy's "DeviceExemptions" is a non-empty array.
    static bool policyContainExemptions(const pl::Dictionary& policy);

    // Decoders of a 13-character first label: "10.6.8 (64-bit)" from "1006084..." (nullopt
    // unless the major version is at least 10), "9.0.6" from "...090006" (nullopt when all
    // zeros). Any other length gives nullopt.
    static std::optional<std::string> parseOSVersionFromVersions(std::string_view label);
    static std::optional<std::string> parseProductVersionFromVersions(std::string_view label);

  private:
    std::shared_ptr<KVQGlobalSettings> commonPreferences_;
    std::shared_ptr<KVQGlobalSettings> deviceControlPreferences_;
    std::shared_ptr<KVQGlobalSettings> appControlPreferences_;
    std::shared_ptr<KVQGlobalSettings> updatePreferences_;
    const KVQFeedbackSystemQueries system_;
    KVQProductVersionParser productVersionParser_;
};

} // namespace tavrel
