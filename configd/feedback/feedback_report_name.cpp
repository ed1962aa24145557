/*
 * Builds the report name from system facts and settings, written as digits at agreed positions in
 * dot-separated labels with the domain at the end. featureFeedback() joins the parts in a fixed
 * order, and the parts that read settings do so under this process's identity. If a settings group
 * is absent, its part is filled with zeros so that the positions after it stay put. The two
 * parsing functions at the end go the other way and turn a first label back into readable
 * versions.
 */
#include "configd/feedback/feedback_report_name.h"

#include "configd/core/caller_identity.h"
#include "foundation/settingsclient/app_control_settings.h"
#include "foundation/settingsclient/common_settings.h"
#include "foundation/settingsclient/update_settings.h"
#include "platform/paths/paths.h"
#include "platform/plist/utf8.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <sys/utsname.h>

namespace tavrel {
namespace {

// The order here decides where a device's two digits stand in the report, so moving or inserting a
// key changes the meaning of the digits after it. Eight devices give 16 digits, which with the two
// scanning flags make the 18 zeros used when there are no device settings.
constexpr std::string_view kDeviceKeys[] = {
    "DevicesFloppyDrive",      "DevicesOpticalDrive", "DevicesRemovableStorage",
    "DevicesEncryptedStorage", "DevicesModem",        "DevicesWireless",
    "DevicesBluetooth",        "DevicesInfrared"};
constexpr std::size_t kIdLength = 32;
// Shorter IDs are not real ones and are reported as zeros.
constexpr std::size_t kShortestReportedId = kIdLength;
// Seven characters of system version and architecture, then the six product version digits that
// parsing reads from offset 7.
constexpr std::size_t kFirstLabelLength = 13;
// The largest number that fits the two hexadecimal digits reserved for it (ff).
constexpr std::size_t kMaxReportedSites = 255;
constexpr int kQuarantinedItemsCount = 123;

// Text that does not fit is cut to 127 characters, as one place in the buffer goes to the
// terminating zero. A formatting error gives an empty string.
template <typename... Arguments> std::string formatted(const char* format, Arguments... arguments) {
    std::array<char, 128> text{};
    const int length = std::snprintf(text.data(), text.size(), format, arguments...);
    return length > 0 ? std::string(text.data()) : std::string();
}

// An object's int value: numbers truncated (and held inside int), texts by their leading
// integer, anything else 0.
int intValueOf(const pl::Value* value) {
    // Callers pass null for an entry that the dictionary lacks.
    if (value == nullptr) {
        return 0;
    }
    if (std::optional<bool> boolean = value->ifBool()) {
        return *boolean ? 1 : 0;
    }
    if (std::optional<std::int64_t> integer = value->ifInteger()) {
        return static_cast<int>(*integer);
    }
    if (std::optional<double> real = value->ifReal()) {
        // NaN has to go first: clamp() would let it through, and converting it to int is
        // undefined. The clamp does the same service for numbers outside int, while 2.9 simply
        // becomes 2.
        if (std::isnan(*real)) {
            return 0;
        }
        return static_cast<int>(std::clamp(*real, double{INT_MIN}, double{INT_MAX}));
    }
    if (const std::string* text = value->ifString()) {
        return intValueOfText(*text);
    }
    return 0;
}

// Characters, not bytes, as the suite counts a text's length.
std::size_t characterCount(std::string_view text) {
    // A character has one byte that is not a continuation byte, so a two-byte "é" counts once.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char byte) { return !pl::isUtf8Continuation(byte); }));
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    // The size test must come first, because equal() reads as many characters of the text as the
    // prefix has.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char left, char right) {
               // tolower() is undefined for negative values other than EOF, which a signed char
               // can hold; hence the casts.
               return std::tolower(static_cast<unsigned char>(left)) ==
                      std::tolower(static_cast<unsigned char>(right));
           });
}

// Gives 1 for little-endian and 2 for big-endian byte order on 10.4 and 10.5, and on 10.6 gives 3
// for "i386" and 4 for another machine name. Other versions, and queries without an answer, give
// 0. architectureSuffix() reads these digits back, so change the two together.
int architectureDigit(std::int64_t major, std::int64_t minor,
                      const KVQFeedbackSystemQueries& system) {
    if (major != 10) {
        return 0;
    }
    if (minor == 4 || minor == 5) {
        const std::optional<long> byteOrder = system.byteOrder();
        return !byteOrder ? 0 : *byteOrder == 4321 ? 2 : *byteOrder == 1234 ? 1 : 0;
    }
    if (minor == 6) {
        const std::optional<std::string> machine = system.machineName();
        return !machine ? 0 : *machine == "i386" ? 3 : 4;
    }
    return 0;
}

// The digit has meaning only together with the version: 3 is " (32-bit)" for 10.6 but gives no
// suffix for 10.5.
std::string architectureSuffix(int major, int minor, int digit) {
    if (major == 10 && (minor == 4 || minor == 5)) {
        return digit == 1 ? " Intel" : digit == 2 ? " PPC" : "";
    }
    if (major == 10 && minor == 6) {
        return digit == 3 ? " (32-bit)" : digit == 4 ? " (64-bit)" : "";
    }
    return "";
}

struct DottedVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::string text() const { return formatted("%d.%d.%d", major, minor, patch); }
};

// Three two-digit numbers from `offset` of a first label; nullopt for a label of another length.
std::optional<DottedVersion> dottedVersionAt(std::string_view label, std::size_t offset) {
    // The fixed length keeps the substr() calls in range for both offsets in use, 0 and 7, since
    // the last one ends at 7 + 6 = 13.
    if (label.size() != kFirstLabelLength) {
        return std::nullopt;
    }
    return DottedVersion{intValueOfText(label.substr(offset, 2)),
                         intValueOfText(label.substr(offset + 2, 2)),
                         intValueOfText(label.substr(offset + 4, 2))};
}

} // namespace

// Settled at compile time, so it always has a value, unlike hostMachineName(), which has none when
// uname() fails.
std::optional<long> KVQFeedbackSystemQueries::hostByteOrder() {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return 4321;
#else
    return 1234;
#endif
}

std::optional<std::string> KVQFeedbackSystemQueries::hostMachineName() {
    utsname names{};
    if (::uname(&names) != 0) {
        return std::nullopt;
    }
    return std::string(names.machine);
}

KVQFeedbackReportName::KVQFeedbackReportName(
    std::shared_ptr<KVQGlobalSettings> commonPreferences,
    std::shared_ptr<KVQGlobalSettings> deviceControlPreferences,
    std::shared_ptr<KVQGlobalSettings> appControlPreferences,
    std::shared_ptr<KVQGlobalSettings> updatePreferences, KVQFeedbackSystemQueries system)
    : commonPreferences_(std::move(commonPreferences)),
      deviceControlPreferences_(std::move(deviceControlPreferences)),
      appControlPreferences_(std::move(appControlPreferences)),
      updatePreferences_(std::move(updatePreferences)), system_(std::move(system)) {}

// Parts added without a dot share a label: the system and product versions form the first,
// on-access and application control the second, and scans, updates and the quarantine number the
// fourth. The IDs bring a dot of their own and fill two labels. The domain is appended unchecked,
// so the caller must have validated it.
std::string KVQFeedbackReportName::featureFeedback(std::string_view domain) {
    std::string name = systemVersion();
    name += productVersionFromPlist(paths::resolve(paths::kProductInfo));
    name += "." + onAccessNimbrelSettings() + appControlSettings();
    name += "." + deviceControlSettings();
    name += "." + scansSettings() + autoUpdateSettings() + quarantinedItemsCount();
    name += "." + customerMachineIds();
    name += "." + webprotectionSettings();
    name += ".";
    name += domain;
    return name;
}

std::string KVQFeedbackReportName::systemVersion() {
    const pl::Dictionary version = GQJSystemInfo::systemVersion(system_.gestalt);
    // An entry that does not hold an integer falls back to 10 for the major number and to 0 for
    // the others.
    const std::int64_t major = version.at("Major").integerOr(10);
    const std::int64_t minor = version.at("Minor").integerOr(0);
    const std::int64_t bugFix = version.at("BugFix").integerOr(0);
    // Padding keeps the numbers at two digits, as the parsing expects: 10.6.8 on "i386" becomes
    // "1006083".
    return formatted("%02li%02li%02li%d", static_cast<long>(major), static_cast<long>(minor),
                     static_cast<long>(bugFix), architectureDigit(major, minor, system_));
}

std::string KVQFeedbackReportName::productVersionFromPlist(const std::string& path) {
    return productVersionDigits(productVersionParser_.productVersionFromPlist(path));
}

std::string KVQFeedbackReportName::onAccessNimbrelSettings() {
    if (!commonPreferences_) {
        return "000000";
    }
    const CallerIdentity self = CallerIdentity::thisProcess();
    KVQGlobalSettings& common = *commonPreferences_;
    namespace keys = commonsettings;
    const bool disinfect = common.boolForKey(self, keys::kEnableDisinfectKey);
    const int action = disinfectActionToActionValue(
        common.stringForKey(self, keys::kNonDisinfectActionKey).value_or(""));
    // The fourth and fifth digits depend on each other. With disinfection on they are 1 and the
    // fallback action; with it off they are the action and 0. For action "D" that is "13" or "30".
    return formatted("%d%d%d%d%d%d", common.boolForKey(self, keys::kAutoLaunchKey),
                     common.boolForKey(self, keys::kInArchivesKey),
                     common.boolForKey(self, keys::kNetworkVolumesKey), disinfect ? 1 : action,
                     disinfect ? action : 0, common.boolForKey(self, keys::kNimbrelEnabledKey));
}

std::string KVQFeedbackReportName::appControlSettings() {
    if (!appControlPreferences_) {
        return "000";
    }
    const CallerIdentity self = CallerIdentity::thisProcess();
    KVQGlobalSettings& appControl = *appControlPreferences_;
    return formatted("%d%d%d", appControl.boolForKey(self, appcontrolsettings::kOnAccessKey),
                     appControl.boolForKey(self, appcontrolsettings::kDetectButDontBlockKey),
                     appControl.boolForKey(self, "OnDemandAndScheduledScanning"));
}

std::string KVQFeedbackReportName::deviceControlSettings() {
    if (!deviceControlPreferences_) {
        return std::string(18, '0');
    }
    const CallerIdentity self = CallerIdentity::thisProcess();
    KVQGlobalSettings& deviceControl = *deviceControlPreferences_;
    std::string settings = formatted("%d%d", deviceControl.boolForKey(self, "ScanningEnabled"),
                                     deviceControl.boolForKey(self, "ScanningAlertOnly"));
    for (std::string_view key : kDeviceKeys) {
        const std::optional<pl::Dictionary> policy = deviceControl.dictionaryForKey(self, key);
        // A device without a policy still takes its two places, or the digits of the devices after
        // it would shift.
        if (!policy) {
            settings += "00";
            continue;
        }
        const auto accessType = policy->find("accessType");
        // An access type of 2 with at least one exemption is written "21"; a policy without an
        // access type starts with 0.
        settings += formatted(
            "%d%d", intValueOf(accessType == policy->end() ? nullptr : &accessType->second),
            policyContainExemptions(*policy) ? 1 : 0);
    }
    return settings;
}

std::string KVQFeedbackReportName::scansSettings() {
    return "110";
}

std::string KVQFeedbackReportName::autoUpdateSettings() {
    if (!updatePreferences_) {
        return "00";
    }
    const CallerIdentity self = CallerIdentity::thisProcess();
    KVQGlobalSettings& update = *updatePreferences_;
    // Both locations go through the same mapping and differ only in the keys that are read.
    const auto locationType = [&](const updatesettings::LocationKeys& keys) {
        return autoUpdateLocationTypeForLocationType(update.integerForKey(self, keys.serverType),
                                                     update.stringForKey(self, keys.serverURL));
    };
    const int primary = locationType(updatesettings::kPrimaryLocation);
    // With the secondary server switched off, its stored type and URL are not read and the digit
    // is 0, the same digit an unrecognised location gets.
    const int secondary = update.boolForKey(self, updatesettings::kSecondaryServerKey)
                              ? locationType(updatesettings::kSecondaryLocation)
                              : 0;
    return formatted("%d%d", primary, secondary);
}

std::string KVQFeedbackReportName::quarantinedItemsCount() {
    return formatted("%04d", kQuarantinedItemsCount);
}

std::string KVQFeedbackReportName::customerMachineIds() {
    const std::string zeros(kIdLength, '0');
    if (!commonPreferences_) {
        return zeros + "." + zeros;
    }
    const CallerIdentity self = CallerIdentity::thisProcess();
    const auto reported = [&](std::string_view key) {
        const std::string id = commonPreferences_->stringForKey(self, key).value_or("");
        // A missing ID or one of 31 characters becomes 32 zeros, which keeps the label from being
        // empty. A longer ID is not cut, and its characters are not checked here;
        // sendFeatureFeedback() later refuses a name that is not ASCII.
        return characterCount(id) >= kShortestReportedId ? trimmedWhiteSpace(id) : zeros;
    };
    // Read in a statement of its own so that the customer ID is read first; within one expression
    // the order of the two reads would not be fixed.
    const std::string customer = reported("NimbrelCustomerID");
    return customer + "." + reported("NimbrelMachineID");
}

std::string KVQFeedbackReportName::webprotectionSettings() {
    if (!commonPreferences_) {
        return "0000";
    }
    const CallerIdentity self = CallerIdentity::thisProcess();
    KVQGlobalSettings& common = *commonPreferences_;
    // A missing list counts as no sites.
    const std::size_t sites =
        common.arrayForKey(self, "WebProtectionApprovedSites").value_or(pl::Array{}).size();
    // The count is capped before it is printed in hexadecimal: 10 sites give "0a", and 300 are
    // held at 255 and give "ff".
    return formatted("%d%d%02lx", common.boolForKey(self, "WebProtectionFilteringEnabled"),
                     common.boolForKey(self, "WebProtectionScanningEnabled"),
                     static_cast<unsigned long>(std::min(sites, kMaxReportedSites)));
}

int KVQFeedbackReportName::disinfectActionToActionValue(std::string_view action) {
    // An empty or unknown action gives 0, just as "N" does.
    return action == "N" ? 0 : action == "C" ? 1 : action == "M" ? 2 : action == "D" ? 3 : 0;
}

int KVQFeedbackReportName::autoUpdateLocationTypeForLocationType(
    std::int64_t locationType, const std::optional<std::string>& serverURL) {
    switch (locationType) {
    case 0:
        return 1;
    case 1:
        return 4;
    case 2:
        if (!serverURL || characterCount(*serverURL) < 7) {
            return 0;
        }
        if (startsWithIgnoringCase(*serverURL, "smb://")) {
            return 3;
        }
        return serverURL->starts_with("afp://") ? 2 : 0;
    default:
        return 0;
    }
}

bool KVQFeedbackReportName::policyContainExemptions(const pl::Dictionary& policy) {
    const auto exemptions = policy.find("DeviceExemptions");
    if (exemptions == policy.end()) {
        return false;
    }
    // An entry that is not an array counts as no exemptions, as does an empty array.
    const pl::Array* array = exemptions->second.ifArray();
    return array != nullptr && !array->empty();
}

std::optional<std::string>
KVQFeedbackReportName::parseOSVersionFromVersions(std::string_view label) {
    const std::optional<DottedVersion> version = dottedVersionAt(label, 0);
    // A label of the wrong length or a major number below 10 is refused. "1006083090201" passes
    // with 10, 6 and 8.
    if (!version || version->major < 10) {
        return std::nullopt;
    }
    // The architecture digit stands at offset 6, between the two versions. In that same label it
    // is 3, so the result is "10.6.8 (32-bit)".
    const int digit = intValueOfText(label.substr(6, 1));
    return version->text() + architectureSuffix(version->major, version->minor, digit);
}

std::optional<std::string>
KVQFeedbackReportName::parseProductVersionFromVersions(std::string_view label) {
    const std::optional<DottedVersion> version = dottedVersionAt(label, 7);
    // Only three zeros together are refused; "090201" at offset 7 gives "9.2.1", and "090000"
    // still gives "9.0.0".
    if (!version || (version->major == 0 && version->minor == 0 && version->patch == 0)) {
        return std::nullopt;
    }
    return version->text();
}

} // namespace tavrel
