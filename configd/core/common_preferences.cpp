/*
 * Builds the defaults of the common settings group from eight sections and works out the two
 * identifiers among them. The customer ID comes from a trusted file or an edition constant, is
 * checked for its form and is read afresh at each call; the machine ID is random. Reading the
 * customer ID through stringForKey() first compares the stored value with the computed one and
 * rewrites it when they differ, so a read can cause a write and a notification. The helpers at the
 * top turn the raw bytes of the customer file into text that can be checked.
 */
#include "configd/core/common_preferences.h"

#include "foundation/categories/string_extensions.h"
#include "foundation/logger/logger.h"
#include "foundation/settingsclient/common_settings.h"
#include "foundation/systeminfo/home_edition.h"
#include "platform/paths/paths.h"
#include "platform/plist/utf8.h"
#include "platform/trustedfile/trusted_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {
namespace {

// No customer file is near this; a larger one cannot hold a valid ID.
constexpr std::size_t kMaxCustomerFileSize = 64 * 1024;
constexpr std::size_t kCustomerIdLength = 32;

// Joins the sections into one dictionary. insert() keeps an entry that is already there, so if two
// sections held the same key, the earlier section in the list would win.
pl::Dictionary merged(std::initializer_list<pl::Dictionary> sections) {
    pl::Dictionary all;
    for (const pl::Dictionary& section : sections) {
        all.insert(section.begin(), section.end());
    }
    return all;
}

// UTF-16 text with its byte-order mark; characters outside ASCII cannot be part of an ID and
// become '?'.
std::string fromUtf16(std::string_view bytes, bool bigEndian) {
    std::string text;
    // Starts behind the two bytes of the mark and takes whole pairs only, so an odd last byte is
    // dropped. Example: FF FE 41 00 is little-endian, the unit is 0x00 << 8 | 0x41 = 0x41, and the
    // text is "A". A character stored as a surrogate pair becomes two '?'.
    for (std::size_t index = 2; index + 1 < bytes.size(); index += 2) {
        const auto first = static_cast<unsigned char>(bytes[index]);
        const auto second = static_cast<unsigned char>(bytes[index + 1]);
        const unsigned unit = bigEndian ? (first << 8 | second) : (second << 8 | first);
        text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return text;
}

// The customer file as text: nullopt when it is missing, not a trusted regular file
// (platform/trustedfile/trusted_file.h), unreadable or not text in a recognised encoding (UTF-8, or
// UTF-16 with a byte-order mark).
std::optional<std::string> readCustomerFile() {
    // Whoever writes the customer file decides the customer ID: it must be root's.
    const std::string path = paths::resolve(paths::kCustomerIdFile);
    TrustedFileRead read = readTrustedFile(path, kMaxCustomerFileSize);
    if (read.outcome == TrustedFileRead::Outcome::TooLarge) {
        // Text that can never pass as an ID. Unlike nullopt, it keeps customerID() from falling
        // back to the edition's constant, so an oversized file leads to an empty ID.
        return std::string("<too large>");
    }
    if (!read) {
        if (read.outcome != TrustedFileRead::Outcome::Missing) {
            tavrellogger_log(log::Level::Warning,
                             "Ignoring " + path + ": " + describeRefusal(read));
        }
        return std::nullopt;
    }
    std::string bytes(read.bytes.begin(), read.bytes.end());
    // The marks are tested before the UTF-8 check, since neither FF nor FE can occur in valid
    // UTF-8 and such a file would be turned down there.
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        return fromUtf16(bytes, bytes[0] == '\xFE');
    }
    // The UTF-8 mark is not white space to trimmed(), so left in place it would spoil an otherwise
    // valid ID.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.erase(0, 3);
    }
    if (!pl::isValidUtf8(bytes)) {
        return std::nullopt;
    }
    return bytes;
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    // Blank text has no first character to cut from; the empty result then fails the length check
    // in customerID().
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(kWhiteSpace);
    // Both positions are inclusive, hence the + 1: for " ab\n" first is 1 and last is 2, which
    // takes two characters.
    return std::string(text.substr(first, last - first + 1));
}

std::string withoutDashes(std::string_view text) {
    std::string result;
    std::copy_if(text.begin(), text.end(), std::back_inserter(result),
                 [](char character) { return character != '-'; });
    return result;
}

} // namespace

KVQCommonPreferences::KVQCommonPreferences(KVQSettingsEnvironment environment)
    : KVQGlobalSettings(std::string(kServiceName), std::string(kDomain),
                        std::string(kStartNotificationName), std::move(environment)) {
    // Needs this class's defaults(), so it cannot move into the base constructor. It also fixes
    // the machine ID that a later restore writes, until other defaults are registered.
    registerDefaults();
}

pl::Dictionary KVQCommonPreferences::defaults() {
    // Every call reads the customer file again and makes another machine ID, so two results differ
    // in that entry. standardizePreferenceFile() calls this too, but writes only keys that have no
    // stored value, which is why a machine ID once stored stays.
    return merged({defaultOnAccessPreferences(), defaultOnAccessLoggingPreferences(),
                   defaultLoggingPreferences(), defaultMessagingPreferences(),
                   defaultOnAccessMessagingPreferences(), defaultGUIMessagingPreferences(),
                   defaultNimbrelPreferences(), defaultWebProtectionPreferences()});
}

pl::Dictionary KVQCommonPreferences::defaultOnAccessPreferences() {
    namespace common = commonsettings;
    return {
        {pl::key(common::kAutoLaunchKey), pl::Value(common::kDefaultAutoLaunch)},
        {pl::key(common::kFullScanKey), pl::Value(common::kDefaultFullScan)},
        {pl::key(common::kInArchivesKey), pl::Value(common::kDefaultInArchives)},
        {pl::key(common::kNetworkVolumesKey), pl::Value(common::kDefaultNetworkVolumes)},
        {pl::key(common::kEnableDisinfectKey), pl::Value(common::kDefaultEnableDisinfect)},
        {pl::key(common::kNonDisinfectActionKey),
         pl::Value(pl::key(common::kDefaultNonDisinfectAction))},
        {pl::key(common::kNonDisinfectFolderKey),
         pl::Value(pl::key(common::kDefaultInfectedFolder))},
        {pl::key(common::kExcludedItemKey), pl::Value(pl::Array{})},
    };
}

pl::Dictionary KVQCommonPreferences::defaultOnAccessLoggingPreferences() {
    return {{pl::key(commonsettings::kLogIntoSyslogKey),
             pl::Value(commonsettings::kDefaultLogIntoSyslog)}};
}

pl::Dictionary KVQCommonPreferences::defaultLoggingPreferences() {
    return {
        {pl::key(commonsettings::kLogFilePathKey), pl::Value(paths::kProductLog)},
        {"LogFileLimit", pl::Value(0)},
    };
}

pl::Dictionary KVQCommonPreferences::defaultMessagingPreferences() {
    namespace common = commonsettings;
    return {
        {pl::key(common::kEmailForVGKey), pl::Value(common::kDefaultEmailForVG)},
        {pl::key(common::kEmailForGUIKey), pl::Value(common::kDefaultEmailForGUI)},
        {pl::key(common::kEmailNotifTypeKey), pl::Value(pl::key(common::kDefaultEmailNotifType))},
        {pl::key(common::kSMTPServerAddrKey), pl::Value("")},
        {pl::key(common::kSMTPServerPortKey), pl::Value(common::kDefaultSMTPServerPort)},
        {pl::key(common::kEmailRecipientKey), pl::Value("")},
        {pl::key(common::kEmailRecipientListKey), pl::Value(pl::Array{})},
        {pl::key(common::kEmailSenderKey), pl::Value("")},
    };
}

pl::Dictionary KVQCommonPreferences::defaultOnAccessMessagingPreferences() {
    return {
        {"AlertEnabled", pl::Value(true)},
        {pl::key(commonsettings::kAlertTypeKey),
         pl::Value(pl::key(commonsettings::kDefaultAlertType))},
    };
}

pl::Dictionary KVQCommonPreferences::defaultGUIMessagingPreferences() {
    return {{"AlertMessage", pl::Value("")}};
}

pl::Dictionary KVQCommonPreferences::defaultNimbrelPreferences() {
    return {
        {pl::key(commonsettings::kNimbrelEnabledKey),
         pl::Value(commonsettings::kDefaultNimbrelEnabled)},
        {std::string(kCustomerIdKey), pl::Value(customerID())},
        {std::string(kMachineIdKey), pl::Value(machineID())},
    };
}

pl::Dictionary KVQCommonPreferences::defaultWebProtectionPreferences() {
    return {
        {"WebProtectionFilteringEnabled", pl::Value(true)},
        {"WebProtectionScanningEnabled", pl::Value(true)},
        {"WebProtectionApprovedSites", pl::Value(pl::Array{})},
    };
}

// Folds the text to upper case, checks it against one set of digits and answers it in lower case.
// A file that can be read but holds no valid ID gives "", not the edition's constant; the constant
// is used only when readCustomerFile() gives nullopt.
std::string KVQCommonPreferences::customerID() {
    std::string candidate;
    if (std::optional<std::string> text = readCustomerFile()) {
        candidate = trimmed(*text);
        std::transform(candidate.begin(), candidate.end(), candidate.begin(),
                       [](unsigned char character) { return std::toupper(character); });
    } else {
        // The constant is not folded to upper case as the file's text is, so it must already have
        // upper-case digits to pass the check below.
        candidate = withoutDashes(isHomeEdition() ? kHomeEditionCustomerId : kBusinessCustomerId);
    }
    const bool valid = candidate.size() == kCustomerIdLength &&
                       candidate.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    if (!valid) {
        return {};
    }
    std::transform(candidate.begin(), candidate.end(), candidate.begin(),
                   [](unsigned char character) { return std::tolower(character); });
    return candidate;
}

std::string KVQCommonPreferences::machineID() {
    // A UUID has 36 characters, four of them dashes, which leaves 32 digits: the same form as a
    // customer ID.
    std::string id = withoutDashes(NSStringExtensions::stringWithUUID());
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char character) { return std::tolower(character); });
    return id;
}

bool KVQCommonPreferences::isHomeEdition() {
    // Fully qualified on purpose: the bare name would find this member and call itself without
    // end.
    return ::tavrel::isHomeEdition();
}

std::optional<std::string> KVQCommonPreferences::stringForKey(const CallerIdentity& caller,
                                                              std::string_view key) {
    // The refresh goes through the setter that does not check the caller, so it happens for
    // whoever reads. The value comes from customerID() and never from the caller. If it cannot be
    // stored, the read below answers the old value.
    if (key == kCustomerIdKey) {
        const std::string computed = customerID();
        const std::optional<pl::Value> stored =
            objectForKeyOfType(kCustomerIdKey, SettingsValueType::String);
        // A stored value of another type is reported as nullopt, so it is replaced by the string
        // as well.
        if (!stored || *stored->ifString() != computed) {
            setObjectForKeyChangeTypeSender(pl::Value(computed), kCustomerIdKey,
                                            KVQModificationType::Modified, kSourceCustomerId);
        }
    }
    return KVQGlobalSettings::stringForKey(caller, key);
}

} // namespace tavrel
